// The pixels of a row of the screen, read from the X server on the connection the caller
// already draws on (SWT's), so that the server answers only after everything drawn before.
// Loaded by PaintBench, which reads framecast's stamps back from the screen with it.

#include <jni.h>

#include <cstdint>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern "C" JNIEXPORT jboolean JNICALL Java_com_velmora_bench_swt_PaintBench_readScreen(
    JNIEnv *env, jclass, jlong display, jint x, jint y, jbyteArray bgr) {
    Display *connection = reinterpret_cast<Display *>(static_cast<intptr_t>(display));
    const jsize width = env->GetArrayLength(bgr) / 3;
    if (!connection || width <= 0) {
        return JNI_FALSE;
    }
    XImage *image = XGetImage(connection, DefaultRootWindow(connection), x, y,
                              static_cast<unsigned>(width), 1, AllPlanes, ZPixmap);
    if (!image) {
        return JNI_FALSE;
    }
    std::vector<jbyte> bytes(static_cast<size_t>(width) * 3);
    for (jsize i = 0; i < width; ++i) {
        const unsigned long pixel = XGetPixel(image, i, 0);
        bytes[3 * i] = static_cast<jbyte>(pixel & 0xff);
        bytes[3 * i + 1] = static_cast<jbyte>((pixel >> 8) & 0xff);
        bytes[3 * i + 2] = static_cast<jbyte>((pixel >> 16) & 0xff);
    }
    XDestroyImage(image);
    env->SetByteArrayRegion(bgr, 0, static_cast<jsize>(bytes.size()), bytes.data());
    return JNI_TRUE;
}

// Floor of the JNI work the library does for each command, without the library: a native
// thread attaches, looks the view's class and an empty method up afresh, calls it and
// detaches, over and over. Loaded by com.velmora.bench.JniFloor.

#include <jni.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "bench_util.h"

namespace {

const char kViewClass[] = "com/velmora/swt/Framecaster";

// The five steps of one iteration, each timed on its own.
enum Step { kAttach, kFindClass, kGetMethodID, kCall, kDetach, kSteps };

struct Loop {
    JavaVM *jvm;
    jobject view;
    long warmup;
    long iterations;
    std::vector<int64_t> samples[kSteps];
    bool failed = false;
};

// Gives whether every step succeeded; *times receives the clock before each step and
// after the last.
bool once(Loop *loop, int64_t (&times)[kSteps + 1]) {
    JNIEnv *env = nullptr;
    times[kAttach] = bench::nowNs();
    if (loop->jvm->AttachCurrentThread(reinterpret_cast<void **>(&env), nullptr) != JNI_OK) {
        return false;
    }
    times[kFindClass] = bench::nowNs();
    bool called = false;
    jclass viewClass = env->FindClass(kViewClass);
    times[kGetMethodID] = bench::nowNs();
    jmethodID render = viewClass ? env->GetMethodID(viewClass, "render", "()V") : nullptr;
    times[kCall] = bench::nowNs();
    if (render) {
        env->CallVoidMethod(loop->view, render);
        called = !env->ExceptionCheck();
    }
    times[kDetach] = bench::nowNs();
    loop->jvm->DetachCurrentThread();
    times[kSteps] = bench::nowNs();
    return called;
}

void run(Loop *loop) {
    int64_t times[kSteps + 1];
    for (long i = 0; i < loop->warmup; ++i) {
        if (!once(loop, times)) {
            loop->failed = true;
            return;
        }
    }
    for (auto &s : loop->samples) {
        s.reserve(static_cast<size_t>(loop->iterations));
    }
    for (long i = 0; i < loop->iterations; ++i) {
        if (!once(loop, times)) {
            loop->failed = true;
            return;
        }
        for (int step = 0; step < kSteps; ++step) {
            loop->samples[step].push_back(times[step + 1] - times[step]);
        }
    }
}

}  // namespace

// Gives the nanoseconds of each step of each timed iteration, step by step: attach,
// FindClass, GetMethodID, the call, detach; or null (with an exception) on failure.
extern "C" JNIEXPORT jlongArray JNICALL Java_com_velmora_bench_JniFloor_run(JNIEnv *env, jclass,
                                                                            jobject view,
                                                                            jint warmup,
                                                                            jint iterations) {
    Loop loop;
    env->GetJavaVM(&loop.jvm);
    loop.view = env->NewGlobalRef(view);
    loop.warmup = warmup;
    loop.iterations = iterations;
    std::thread(run, &loop).join();
    env->DeleteGlobalRef(loop.view);
    if (loop.failed) {
        jclass error = env->FindClass("java/lang/IllegalStateException");
        if (error) {
            env->ThrowNew(error, "the native thread could not attach or call the view");
        }
        return nullptr;
    }
    const jsize perStep = static_cast<jsize>(loop.samples[0].size());
    jlongArray result = env->NewLongArray(perStep * kSteps);
    static_assert(sizeof(jlong) == sizeof(int64_t), "samples copy as they are");
    for (int step = 0; result && step < kSteps; ++step) {
        env->SetLongArrayRegion(result, step * perStep, perStep,
                                reinterpret_cast<const jlong *>(loop.samples[step].data()));
    }
    return result;
}

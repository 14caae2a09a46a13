/* The machine-dependent JNI types of a 32-bit Windows JVM: the JDK installed here
   ships only the Linux jni_md.h, and its jni.h includes this one instead. */
#ifndef FRAMECASTER_WINDOWS_JNI_MD_H
#define FRAMECASTER_WINDOWS_JNI_MD_H

#define JNIEXPORT __declspec(dllexport)
#define JNIIMPORT __declspec(dllimport)
#define JNICALL __stdcall

typedef long jint;
typedef __int64 jlong;
typedef signed char jbyte;

#endif

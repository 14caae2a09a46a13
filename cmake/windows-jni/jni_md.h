/* The machine-dependent JNI types of a Windows JVM, 32-bit or 64-bit: the JDK installed
   here ships only the Linux jni_md.h, and its jni.h includes this one instead. long is
   32 bits on both; the calling convention counts on 32-bit only. */
#ifndef FRAMECASTER_WINDOWS_JNI_MD_H
#define FRAMECASTER_WINDOWS_JNI_MD_H

#define JNIEXPORT __declspec(dllexport)
#define JNIIMPORT __declspec(dllimport)
#define JNICALL __stdcall

typedef long jint;
typedef __int64 jlong;
typedef signed char jbyte;

#endif

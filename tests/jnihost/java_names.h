// The Java names the host models and the natives its tests call: the SWT widget's, unless
// the build of a host for another view class defines them (tests/jnihost/CMakeLists.txt).
#pragma once

#ifndef JNIHOST_VIEW_CLASS
#define JNIHOST_VIEW_CLASS "com/velmora/swt/Framecaster"
#endif
#ifndef JNIHOST_EXCEPTION_CLASS
#define JNIHOST_EXCEPTION_CLASS "com/velmora/swt/FramecasterException"
#endif
#ifndef JNIHOST_JNI_CLASS
#define JNIHOST_JNI_CLASS com_velmora_swt_Framecaster
#endif
// The native of a method: Java_, the class's JNI name, _, the method.
#define JNIHOST_PASTE(jniClass, method) Java_##jniClass##_##method
#define JNIHOST_NATIVE_NAME(jniClass, method) JNIHOST_PASTE(jniClass, method)
#define JNIHOST_NATIVE(method) JNIHOST_NATIVE_NAME(JNIHOST_JNI_CLASS, method)

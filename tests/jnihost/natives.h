// The library's two natives, called as a JVM would through the in-process host, for the
// tests that build the library's source in.
#pragma once

#include <cstdint>
#include <string>

#include "java_names.h"
#include "jnihost.h"
#include "raw_channel.h"

extern "C" {
JNIEXPORT void JNICALL JNIHOST_NATIVE(init)(JNIEnv *env, jobject object, jint channelId);
JNIEXPORT void JNICALL JNIHOST_NATIVE(unInit)(JNIEnv *env, jobject object);
}

namespace jnihost {

inline Thrown callInit(Host *host, Object *view, int32_t channel) {
    NativeFrame frame = enter_native(host, view);
    JNIHOST_NATIVE(init)(frame.env, frame.self, channel);
    return leave_native(host);
}

inline Thrown callUnInit(Host *host, Object *view) {
    NativeFrame frame = enter_native(host, view);
    JNIHOST_NATIVE(unInit)(frame.env, frame.self);
    return leave_native(host);
}

using rawchannel::freshChannel;
using rawchannel::objectName;

}  // namespace jnihost

// The library's two natives, called as a JVM would through the in-process host, for the
// tests that build the library's source in.
#pragma once

#include <cstdint>
#include <string>

#include <unistd.h>

#include "jnihost.h"

extern "C" {
JNIEXPORT void JNICALL Java_com_velmora_swt_Framecaster_init(JNIEnv *env, jobject object,
                                                             jint channelId);
JNIEXPORT void JNICALL Java_com_velmora_swt_Framecaster_unInit(JNIEnv *env, jobject object);
}

namespace jnihost {

inline Thrown callInit(Host *host, Object *view, int32_t channel) {
    NativeFrame frame = enter_native(host, view);
    Java_com_velmora_swt_Framecaster_init(frame.env, frame.self, channel);
    return leave_native(host);
}

inline Thrown callUnInit(Host *host, Object *view) {
    NativeFrame frame = enter_native(host, view);
    Java_com_velmora_swt_Framecaster_unInit(frame.env, frame.self);
    return leave_native(host);
}

// Unique per process, so that parallel test processes never share a channel.
inline int32_t nextChannel() {
    static int counter = 0;
    return static_cast<int32_t>(getpid() % 1000000) * 1000 + ++counter;
}

// A channel object's name, built without the library's formatting, so that both must agree
// with the documented names.
inline std::string objectName(const char *prefix, int32_t channel) {
    return prefix + std::to_string(channel);
}

}  // namespace jnihost

// Channel numbers no other test uses at the same time: ctest may run tests in parallel,
// each in a process of its own, and a whole run shares one process.
#pragma once

#include <atomic>
#include <cstdint>

#include <unistd.h>

inline int32_t testChannel() {
    static std::atomic<int> next{0};
    return static_cast<int32_t>(getpid()) * 64 + next++ % 64;
}

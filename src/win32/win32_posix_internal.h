// Internals of win32_posix.cpp that its tests reach: the system calls that can fail, routed
// through a table a test may replace to inject failures, and the errno translation.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include "win32.h"

namespace win32_posix {

struct SysCalls {
    int (*openat)(int dirFd, const char *path, int flags, mode_t mode);
    int (*fallocate)(int fd, int mode, off_t offset, off_t length);
    void *(*mmap)(void *addr, size_t length, int prot, int flags, int fd, off_t offset);
    int (*linkat)(int fromDir, const char *from, int toDir, const char *to, int flags);
    int (*flock)(int fd, int operation);
    int (*pthread_create)(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *),
                          void *arg);
};

// The calls in use. Replace entries only while no other thread uses the layer.
extern SysCalls sys;

DWORD errnoToWin32(int err);

}  // namespace win32_posix

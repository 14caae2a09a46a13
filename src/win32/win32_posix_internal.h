// The Win32 kernel-object subset of win32.h over POSIX shared memory, futexes and pthreads,
// split by concern as:
//   posix_objects.cpp   the per-user directories of names, object files, their locks, create,
//                       open and close of objects, the handle table, the sweep of stale names
//   posix_mappings.cpp  sections, their views, and the memory reserved for them
//   posix_events.cpp    events and the futex waits of WaitForSingleObject
//   posix_threads.cpp   CreateThread, and a thread's handle signalled at its end
//   posix_errors.cpp    the table of system calls, errno to Win32, the thread's last error
// This header holds what they share, and what the layer's tests reach: the system calls that
// can fail, routed through a table a test may replace to inject failures, and the errno
// translation.
//
// Names live per effective user, as unprefixed names live per session on Windows: a named
// object is a file in one of the user's two directories of names, built complete before it is
// given its name, and held through a shared flock by every handle to it; the last holder
// removes the name. The directories' places, the file's header byte by byte, and the rules of locking and
// of stale names are in docs/linux.md: a producer that
// does not link the layer follows them, so they are written down once, there.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include <pthread.h>
#include <sys/types.h>

#include "win32.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the object header is little-endian");
// A 32-bit off_t would cut the file of a section past 2 GiB short, and its views would fault;
// SysCalls' types must also agree with the tests that replace its entries.
static_assert(sizeof(off_t) == 8, "build with -D_FILE_OFFSET_BITS=64 (cmake/linux-i386.cmake)");

namespace win32_posix {

// posix_errors.cpp

// One system call that can fail, by name: the call in use, which a test may replace to
// inject a failure, and the system's own, which the test's replacement passes on to and
// resetSysCalls puts back, as SQLite's aSyscall keeps pDefault.
template <typename Fn>
struct SysCall {
    const char *name;
    Fn call;
    const Fn real;

    template <typename... Args>
    auto operator()(Args... args) const {
        return call(args...);
    }
};

struct SysCalls {
    SysCall<int (*)(int dirFd, const char *path, int flags, mode_t mode)> openat;
    SysCall<int (*)(int fd, int mode, off_t offset, off_t length)> fallocate;
    SysCall<void *(*)(void *addr, size_t length, int prot, int flags, int fd, off_t offset)> mmap;
    SysCall<int (*)(int fromDir, const char *from, int toDir, const char *to, int flags)> linkat;
    SysCall<int (*)(int fd, int operation)> flock;
    SysCall<int (*)(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *),
                    void *arg)>
        pthread_create;
};

// The calls in use. Replace entries only while no other thread uses the layer.
extern SysCalls sys;

// Puts the system's own call back in every entry.
void resetSysCalls();

DWORD errnoToWin32(int err);

// Set the thread's last error and return the call's failure value.
HANDLE failHandle(DWORD code);
BOOL failBool(DWORD code);

// posix_objects.cpp

constexpr size_t kHeaderSize = 4096;
constexpr size_t kMaxNameLength = 200;

enum Kind : uint32_t { kKindMapping = 1, kKindEvent = 2, kKindThread = 3 };

// The start of every object file's header page, as docs/linux.md lays it out.
struct Header {
    uint32_t magic;
    uint32_t kind;
    uint64_t size;
    uint32_t state;
    uint32_t waiters;
    uint32_t manualReset;
};
static_assert(offsetof(Header, kind) == 4 && offsetof(Header, size) == 8 &&
                  offsetof(Header, state) == 16 && offsetof(Header, waiters) == 20 &&
                  offsetof(Header, manualReset) == 24,
              "the header layout is shared with producers");

// A descriptor holding the object file and its mapped header page.
struct ObjectFile {
    int fd = -1;
    Header *header = nullptr;
};

// A name in the directory open as dirFd.
struct Name {
    int dirFd = -1;
    const char *name = nullptr;
};

// A directory of names that this process's handles are in: one descriptor however many
// handles refer to it, known by its device and inode, and closed with its last reference.
struct NamesDirectory {
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    uint32_t refs = 0;
    char path[48] = "";  // for messages
    NamesDirectory *next = nullptr;
};

// What a new object file starts as.
struct NewObject {
    Kind kind;
    uint64_t size;
    bool manualReset;
    bool signalled;
};

// What a handle refers to. Handles to one named object each have their own Object, as each
// holds its own lock.
struct Object {
    std::atomic<uint32_t> refs{1};
    Kind kind = kKindMapping;
    DWORD access = 0;  // rights granted: FILE_MAP_* or SYNCHRONIZE | EVENT_MODIFY_STATE
    ObjectFile file;   // mappings and events
    pid_t opener = 0;  // the process that opened the handle; a fork()ed child is not it
    NamesDirectory *dir = nullptr;       // the directory of a named object's name
    char name[kMaxNameLength + 1] = "";  // empty when unnamed
    uint64_t size = 0;                   // a mapping's data size
    LPTHREAD_START_ROUTINE routine = nullptr;
    LPVOID param = nullptr;
    uint32_t finished = 0;  // a thread's futex word: 1 once the thread has ended
    uint32_t waiters = 0;
};

inline uint32_t load32(const uint32_t *p) {
    return __atomic_load_n(p, __ATOMIC_SEQ_CST);
}

inline int64_t monotonicNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void *mapObject(int fd, bool named, size_t length, int prot, off_t offset);
void initHeader(Header *h, const NewObject &fresh);
DWORD createAnonymous(const NewObject &fresh, ObjectFile *out);

// The handle table: each handle holds a reference to its Object, and so does each caller of
// acquire until it calls release. It has 65,536 slots; insertHandle gives NULL when all are
// taken, which callers report as ERROR_NO_SYSTEM_RESOURCES, as Windows does for a process
// whose handle table is full.
HANDLE insertHandle(Object *o);
Object *acquire(HANDLE h, uint32_t kind);
Object *removeHandle(HANDLE h);
void release(Object *o);

// An unnamed object's new handle.
HANDLE publishCreated(Kind kind, ObjectFile file, DWORD access);
// Creates the named object, or opens it where it exists; beside, when not NULL, is a handle
// whose directory the object is made in.
HANDLE createNamedHandle(LPCSTR name, const NewObject &fresh, DWORD access, HANDLE beside);
HANDLE openNamedHandle(LPCSTR name, Kind kind, DWORD access);

// posix_mappings.cpp

int reserve(int fd, off_t length);

// posix_events.cpp

void wake(uint32_t *word, int count, bool shared);

}  // namespace win32_posix

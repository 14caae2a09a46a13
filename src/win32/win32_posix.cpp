// The Win32 kernel-object subset of win32.h over POSIX shared memory, futexes and pthreads.
//
// Names live per effective user, as unprefixed names live per session on Windows: a named
// object NAME is the file /dev/shm/w32o-UID/NAME, mode 0600, in a directory of mode 0700 that the
// first creator makes. Directories and files not owned by the user, or open to anyone else, are
// refused. A file starts with a 4096-byte little-endian header: u32 magic "W32O" at 0, u32 kind
// (1 mapping, 2 event) at 4, u64 data size at 8, u32 event state (the futex word) at 16, u32
// waiter count at 20, u32 manual-reset flag at 24. A mapping's data follows at offset 4096. A
// file is built complete as an O_TMPFILE, its memory reserved, and then linkat()ed to its name:
// a visible name is always complete, and a creator that dies first leaves nothing.
//
// Lifetime: every handle owns a descriptor holding flock(LOCK_SH) on the file. Whoever closes a
// handle and then gets LOCK_EX is the last holder and unlinks the name. A file nobody holds any
// more (its holders died) is stale: the next creator or opener unlinks it.

#include "win32.h"
#include "win32_posix_internal.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <new>

#include <fcntl.h>
#include <signal.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the object header is little-endian");
// A 32-bit off_t would cut the file of a section past 2 GiB short, and its views would fault;
// SysCalls' types must also agree with the tests that replace its entries.
static_assert(sizeof(off_t) == 8, "build with -D_FILE_OFFSET_BITS=64 (cmake/linux-i386.cmake)");

namespace win32_posix {

SysCalls sys = {
    [](const char *path, int flags, mode_t mode) { return ::open(path, flags, mode); },
    ::fallocate,
    ::mmap,
    ::linkat,
    ::flock,
    ::pthread_create,
};

DWORD errnoToWin32(int err) {
    switch (err) {
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
        return ERROR_ACCESS_DENIED;
    case ENOMEM:
    case EFBIG:  // past RLIMIT_FSIZE: the section cannot be committed
        return ERROR_NOT_ENOUGH_MEMORY;
    case EEXIST:
        return ERROR_ALREADY_EXISTS;
    case EINVAL:
        return ERROR_INVALID_PARAMETER;
    case EMFILE:
    case ENFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    case ENOSPC:
        return ERROR_DISK_FULL;
    case ENAMETOOLONG:
        return ERROR_INVALID_NAME;
    case EWOULDBLOCK:
        return ERROR_BUSY;
    default:
        return ERROR_GEN_FAILURE;
    }
}

}  // namespace win32_posix

namespace {

using win32_posix::errnoToWin32;
using win32_posix::sys;

constexpr uint32_t kMagic = 0x4F323357u;
constexpr size_t kHeaderSize = 4096;
constexpr uint64_t kMaxDataSize = uint64_t(INT64_MAX) - kHeaderSize;
constexpr uint64_t kAllocationGranularity = 65536;
constexpr size_t kMaxNameLength = 200;
constexpr size_t kPathMax = 256;
constexpr char kShmDir[] = "/dev/shm/";
// Each retry means a name vanished or appeared under our feet; more in a row means churn.
constexpr int kMaxAttempts = 1000;
// How long an opener waits for a holder of LOCK_EX, and its longest pause between tries.
constexpr int64_t kLockWaitNs = 2000000000;
constexpr long kLockPauseMaxNs = 10000000;
constexpr size_t kMaxHandles = size_t{1} << 16;
constexpr uintptr_t kHandleStride = 4;

enum Kind : uint32_t { kKindMapping = 1, kKindEvent = 2, kKindThread = 3 };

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

thread_local DWORD t_lastError = ERROR_SUCCESS;

HANDLE failHandle(DWORD code) {
    t_lastError = code;
    return nullptr;
}

BOOL failBool(DWORD code) {
    t_lastError = code;
    return FALSE;
}

// A descriptor holding the object file and its mapped header page.
struct ObjectFile {
    int fd = -1;
    Header *header = nullptr;
};

void closeObjectFile(ObjectFile *f) {
    if (f->header)
        munmap(f->header, kHeaderSize);
    if (f->fd >= 0)
        close(f->fd);
    *f = ObjectFile{};
}

DWORD closeWithError(ObjectFile *f, DWORD code) {
    closeObjectFile(f);
    return code;
}

// A mapping keeps its open file description alive, and with it a flock held on that
// description, until the mapping is torn down; when a multi-threaded holder is killed
// that happens only after the process has been reaped, so the name would outlive its
// holder for a while. Mapping through a description of its own keeps the lock tied to
// the descriptor alone, which goes with the process.
void *mapObject(int fd, size_t length, int prot, off_t offset) {
    char path[32];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    int mapFd = sys.open(path, ((prot & PROT_WRITE) ? O_RDWR : O_RDONLY) | O_CLOEXEC, 0);
    if (mapFd < 0)
        return MAP_FAILED;
    void *p = sys.mmap(nullptr, length, prot, MAP_SHARED, mapFd, offset);
    const int err = errno;
    close(mapFd);
    errno = err;
    return p;
}

// The file's header page, or NULL with errno set.
Header *mapHeader(int fd) {
    void *p = mapObject(fd, kHeaderSize, PROT_READ | PROT_WRITE, 0);
    // A replaced mmap may fail with a null result instead of MAP_FAILED.
    return p == MAP_FAILED ? nullptr : static_cast<Header *>(p);
}

uint32_t load32(const uint32_t *p) { return __atomic_load_n(p, __ATOMIC_SEQ_CST); }

uint64_t load64(const uint64_t *p) { return __atomic_load_n(p, __ATOMIC_SEQ_CST); }

int64_t monotonicNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Takes a holder lock without blocking behind a holder of LOCK_EX. That is a last closer or the
// remover of a stale file, done in moments unless it is stopped (a debugger, SIGSTOP, a frozen
// cgroup); Windows never waits here, so after a bounded wait this fails with EWOULDBLOCK.
int lockShared(int fd) {
    const int64_t deadline = monotonicNs() + kLockWaitNs;
    long pauseNs = 20000;
    for (;;) {
        if (sys.flock(fd, LOCK_SH | LOCK_NB) == 0)
            return 0;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return -1;
        if (monotonicNs() >= deadline) {
            errno = EWOULDBLOCK;
            return -1;
        }
        const timespec pause{0, pauseNs};
        nanosleep(&pause, nullptr);
        pauseNs = pauseNs * 2 > kLockPauseMaxNs ? kLockPauseMaxNs : pauseNs * 2;
    }
}

// True when fd's file is still linked and path names it; *st receives fd's status.
bool pathIsFile(const char *path, int fd, struct stat *st) {
    struct stat byPath;
    if (fstat(fd, st) != 0 || st->st_nlink == 0 || stat(path, &byPath) != 0)
        return false;
    return byPath.st_dev == st->st_dev && byPath.st_ino == st->st_ino;
}

// Lets go of a held file; as the last holder, also removes the name.
void releaseFile(ObjectFile *file, const char *path) {
    // LOCK_EX means no other holder is left. A fork()ed child shares its parent's descriptors
    // and so their locks: closing a handle in either of them counts as the last close
    // even while the other still holds it. Windows has no fork to compare with.
    struct stat st;
    if (path && path[0] && sys.flock(file->fd, LOCK_EX | LOCK_NB) == 0 &&
        pathIsFile(path, file->fd, &st))
        unlink(path);
    closeObjectFile(file);
}

DWORD releaseWithError(ObjectFile *file, const char *path, DWORD code) {
    releaseFile(file, path);
    return code;
}

bool ownedByUserOnly(const struct stat &st) {
    return st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

// Builds the effective user's directory of names into dir; a creator makes it on first use.
// One that is not the user's own, or that others may enter, is refused: its owner could read
// and write every object in it.
DWORD userDirectory(bool create, char *dir) {
    snprintf(dir, kPathMax, "%sw32o-%u", kShmDir, unsigned(geteuid()));
    const bool made = create && mkdir(dir, 0700) == 0;
    if (create && !made && errno != EEXIST)
        return errnoToWin32(errno);
    const int fd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno == ELOOP || errno == ENOTDIR ? ERROR_ACCESS_DENIED : errnoToWin32(errno);
    struct stat st;
    DWORD e = ERROR_SUCCESS;
    // The umask may have cleared bits of the new directory's mode.
    if ((made && fchmod(fd, 0700) != 0) || fstat(fd, &st) != 0)
        e = errnoToWin32(errno);
    else if (!ownedByUserOnly(st))
        e = ERROR_ACCESS_DENIED;
    close(fd);
    return e;
}

// Validates a name and builds its file's path and the directory it lives in. Windows accepts
// nearly any name; these are the ones that cannot name a plain file in the directory, with
// every dot-name kept out along with "." and "..".
DWORD namePath(LPCSTR name, bool create, char *dir, char *path) {
    if (!name)
        return ERROR_INVALID_NAME;
    size_t n = strnlen(name, kMaxNameLength + 1);
    if (n == 0 || n > kMaxNameLength || name[0] == '.' || memchr(name, '/', n))
        return ERROR_INVALID_NAME;
    DWORD e = userDirectory(create, dir);
    if (e != ERROR_SUCCESS)
        return e;
    snprintf(path, kPathMax, "%s/%s", dir, name);
    return ERROR_SUCCESS;
}

// Opens the live object at path and takes a holder lock on it. Returns ERROR_FILE_NOT_FOUND
// for a missing name and for a stale one, which it removes.
DWORD openExisting(const char *path, Kind kind, ObjectFile *out) {
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
        ObjectFile f;
        f.fd = sys.open(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0);
        if (f.fd < 0)
            return errno == ELOOP ? ERROR_INVALID_HANDLE : errnoToWin32(errno);
        struct stat st;
        if (fstat(f.fd, &st) != 0)
            return closeWithError(&f, errnoToWin32(errno));
        // Someone else's memory, which they could read and write beside us.
        if (!ownedByUserOnly(st))
            return closeWithError(&f, ERROR_ACCESS_DENIED);
        if (!S_ISREG(st.st_mode) || st.st_size < off_t(kHeaderSize))
            return closeWithError(&f, ERROR_INVALID_HANDLE);
        f.header = mapHeader(f.fd);
        if (!f.header)
            return closeWithError(&f, errnoToWin32(errno));
        if (load32(&f.header->magic) != kMagic)
            return closeWithError(&f, ERROR_INVALID_HANDLE);
        if (sys.flock(f.fd, LOCK_EX | LOCK_NB) == 0) {
            // No holder left: they all died. The lock keeps others from using the file while
            // the name, if still this file's, goes.
            bool stale = pathIsFile(path, f.fd, &st);
            if (stale && unlink(path) != 0)
                return closeWithError(&f, errnoToWin32(errno));
            closeObjectFile(&f);
            if (stale)
                return ERROR_FILE_NOT_FOUND;
            continue;
        }
        if (errno != EWOULDBLOCK)
            return closeWithError(&f, errnoToWin32(errno));
        if (lockShared(f.fd) != 0)
            return closeWithError(&f, errnoToWin32(errno));
        if (!pathIsFile(path, f.fd, &st)) {
            closeObjectFile(&f);
            continue;
        }
        // From here on this is a holder: a real last holder whose close collided with this
        // lock left the name to us.
        if (load32(&f.header->kind) != kind)
            return releaseWithError(&f, path, ERROR_INVALID_HANDLE);
        if (kind == kKindMapping && (st.st_size < off_t(kHeaderSize) ||
                                     uint64_t(st.st_size) - kHeaderSize < load64(&f.header->size)))
            return releaseWithError(&f, path, ERROR_INVALID_HANDLE);
        *out = f;
        return ERROR_SUCCESS;
    }
    return ERROR_FILE_NOT_FOUND;
}

struct NewObject {
    Kind kind;
    uint64_t size;
    bool manualReset;
    bool signalled;
};

void initHeader(Header *h, const NewObject &fresh) {
    h->magic = kMagic;
    h->kind = fresh.kind;
    h->size = fresh.size;
    h->state = fresh.signalled ? 1 : 0;
    h->waiters = 0;
    h->manualReset = fresh.manualReset ? 1 : 0;
}

// Reserves the file's memory now, as Windows charges a section at its creation: tmpfs would
// allocate each page at its first touch, and a touch that a full /dev/shm cannot back raises
// SIGBUS. Past RLIMIT_FSIZE the kernel also sends this thread SIGXFSZ, which would end the
// process: it is held back and taken, so that only the call fails.
int reserve(int fd, off_t length) {
    sigset_t xfsz;
    sigset_t old;
    sigset_t pending;
    sigemptyset(&xfsz);
    sigaddset(&xfsz, SIGXFSZ);
    pthread_sigmask(SIG_BLOCK, &xfsz, &old);
    const bool pendingBefore = sigpending(&pending) == 0 && sigismember(&pending, SIGXFSZ);
    int rc;
    do
        rc = sys.fallocate(fd, 0, 0, length);
    while (rc != 0 && errno == EINTR);
    const int err = errno;
    if (rc != 0 && !pendingBefore && sigpending(&pending) == 0 && sigismember(&pending, SIGXFSZ)) {
        const timespec now{};
        sigtimedwait(&xfsz, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = err;
    return rc;
}

// Builds a complete, held object file in dir that no name leads to: it goes with its last
// descriptor unless linked, so a creator killed at any point leaves nothing behind.
DWORD createUnlinked(const char *dir, const NewObject &fresh, ObjectFile *out) {
    ObjectFile f;
    f.fd = sys.open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (f.fd < 0)
        return errnoToWin32(errno);
    // The umask may have cleared bits of the creation mode.
    if (fchmod(f.fd, 0600) != 0 || reserve(f.fd, off_t(kHeaderSize + fresh.size)) != 0)
        return closeWithError(&f, errnoToWin32(errno));
    f.header = mapHeader(f.fd);
    if (!f.header)
        return closeWithError(&f, errnoToWin32(errno));
    initHeader(f.header, fresh);
    if (lockShared(f.fd) != 0)
        return closeWithError(&f, errnoToWin32(errno));
    *out = f;
    return ERROR_SUCCESS;
}

// Opens the object named by path, or creates it in dir; *existed tells which.
DWORD createNamed(const char *dir, const char *path, const NewObject &fresh, ObjectFile *out,
                  bool *existed) {
    ObjectFile made;
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
        DWORD e = openExisting(path, fresh.kind, out);
        if (e != ERROR_FILE_NOT_FOUND) {
            closeObjectFile(&made);
            *existed = e == ERROR_SUCCESS;
            return e;
        }
        if (fresh.kind == kKindMapping && fresh.size == 0)
            return ERROR_INVALID_PARAMETER;
        if (made.fd < 0) {
            e = createUnlinked(dir, fresh, &made);
            if (e != ERROR_SUCCESS)
                return e;
        }
        // Linking fails with EEXIST when the name exists, whatever it is.
        char fdPath[32];
        snprintf(fdPath, sizeof fdPath, "/proc/self/fd/%d", made.fd);
        if (sys.linkat(AT_FDCWD, fdPath, AT_FDCWD, path, AT_SYMLINK_FOLLOW) == 0) {
            *out = made;
            *existed = false;
            return ERROR_SUCCESS;
        }
        if (errno != EEXIST)
            return closeWithError(&made, errnoToWin32(errno));
    }
    return closeWithError(&made, ERROR_GEN_FAILURE);
}

// What a handle refers to. Handles to one named object each have their own Object, as each
// holds its own lock.
struct Object {
    std::atomic<uint32_t> refs{1};
    Kind kind = kKindMapping;
    DWORD access = 0;          // rights granted: FILE_MAP_* or SYNCHRONIZE | EVENT_MODIFY_STATE
    ObjectFile file;           // mappings and events
    char path[kPathMax] = "";  // the name's file; empty when unnamed
    uint64_t size = 0;         // a mapping's data size
    LPTHREAD_START_ROUTINE routine = nullptr;
    LPVOID param = nullptr;
    uint32_t finished = 0;     // a thread's futex word: 1 once the thread has ended
    uint32_t waiters = 0;
};

void destroy(Object *o) {
    releaseFile(&o->file, o->path);
    delete o;
}

void release(Object *o) {
    if (o->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
        destroy(o);
}

// Handles are never inherited (there is no CreateProcess here), so security attributes and
// inherit flags are ignored. Handle values are (slot + 1) * 4, so NULL, INVALID_HANDLE_VALUE and
// most garbage never name a slot, and anything that does is checked against the table first.
struct HandleTable {
    std::mutex mutex;
    Object *slots[kMaxHandles] = {};
    uint32_t used = 0;
    uint32_t freeSlots[kMaxHandles] = {};
    uint32_t freeCount = 0;
};
HandleTable g_handles;

HANDLE insertHandle(Object *o) {
    std::lock_guard<std::mutex> lock(g_handles.mutex);
    uint32_t slot;
    if (g_handles.freeCount > 0)
        slot = g_handles.freeSlots[--g_handles.freeCount];
    else if (g_handles.used < kMaxHandles)
        slot = g_handles.used++;
    else
        return nullptr;
    g_handles.slots[slot] = o;
    return reinterpret_cast<HANDLE>((uintptr_t(slot) + 1) * kHandleStride);
}

bool handleSlot(HANDLE h, uint32_t *slot) {
    uintptr_t v = reinterpret_cast<uintptr_t>(h);
    if (v == 0 || v % kHandleStride != 0 || v / kHandleStride > g_handles.used)
        return false;
    *slot = uint32_t(v / kHandleStride - 1);
    return g_handles.slots[*slot] != nullptr;
}

// The object behind h with a reference taken, or NULL when h is not a handle of that kind
// (kind 0: any kind).
Object *acquire(HANDLE h, uint32_t kind) {
    std::lock_guard<std::mutex> lock(g_handles.mutex);
    uint32_t slot;
    if (!handleSlot(h, &slot))
        return nullptr;
    Object *o = g_handles.slots[slot];
    if (kind != 0 && o->kind != kind)
        return nullptr;
    o->refs.fetch_add(1, std::memory_order_relaxed);
    return o;
}

// Takes h out of the table; the caller inherits the table's reference.
Object *removeHandle(HANDLE h) {
    std::lock_guard<std::mutex> lock(g_handles.mutex);
    uint32_t slot;
    if (!handleSlot(h, &slot))
        return nullptr;
    Object *o = g_handles.slots[slot];
    g_handles.slots[slot] = nullptr;
    g_handles.freeSlots[g_handles.freeCount++] = slot;
    return o;
}

// A new handle to an opened object file (path NULL: unnamed). On failure the file is released
// as a closing handle would.
HANDLE publish(Kind kind, ObjectFile file, const char *path, DWORD access) {
    Object *o = new (std::nothrow) Object;
    if (!o) {
        releaseFile(&file, path);
        return failHandle(ERROR_NOT_ENOUGH_MEMORY);
    }
    o->kind = kind;
    o->access = access;
    o->file = file;
    if (path)
        snprintf(o->path, kPathMax, "%s", path);
    if (kind == kKindMapping)
        o->size = load64(&file.header->size);
    HANDLE h = insertHandle(o);
    if (!h) {
        release(o);
        return failHandle(ERROR_NOT_ENOUGH_MEMORY);
    }
    return h;
}

// Creators report whether the name already existed, as on Windows.
HANDLE publishCreated(Kind kind, ObjectFile file, const char *path, DWORD access, bool existed) {
    HANDLE h = publish(kind, file, path, access);
    if (h)
        t_lastError = existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS;
    return h;
}

// Creates the named object, or opens it when the name exists, as the Create* calls do.
HANDLE createNamedHandle(LPCSTR name, const NewObject &fresh, DWORD access) {
    char dir[kPathMax];
    char path[kPathMax];
    DWORD e = namePath(name, true, dir, path);
    if (e != ERROR_SUCCESS)
        return failHandle(e);
    ObjectFile file;
    bool existed = false;
    e = createNamed(dir, path, fresh, &file, &existed);
    if (e != ERROR_SUCCESS)
        return failHandle(e);
    return publishCreated(fresh.kind, file, path, access, existed);
}

HANDLE openNamedHandle(LPCSTR name, Kind kind, DWORD access) {
    char dir[kPathMax];
    char path[kPathMax];
    DWORD e = namePath(name, false, dir, path);
    if (e != ERROR_SUCCESS)
        return failHandle(e);
    ObjectFile file;
    e = openExisting(path, kind, &file);
    if (e != ERROR_SUCCESS)
        return failHandle(e);
    return publish(kind, file, path, access);
}

struct View {
    void *base;
    size_t length;
};

std::mutex &viewsMutex() {
    static std::mutex m;
    return m;
}

// Views by the address MapViewOfFile returned. Never destroyed: detached threads may still
// unmap while the process exits.
std::map<uintptr_t, View> &views() {
    static auto *v = new std::map<uintptr_t, View>;
    return *v;
}

long futex(uint32_t *word, int op, uint32_t value, const timespec *timeout) {
    return syscall(SYS_futex, word, op, value, timeout, nullptr, 0);
}

void wake(uint32_t *word, int count, bool shared) {
    if (futex(word, FUTEX_WAKE | (shared ? 0 : FUTEX_PRIVATE_FLAG), uint32_t(count), nullptr) < 0)
        abort();
}

// Reads the signal in *word, and for an auto-reset word takes it.
bool takeSignal(uint32_t *word, bool consume) {
    uint32_t v = __atomic_load_n(word, __ATOMIC_SEQ_CST);
    if (!consume)
        return v != 0;
    while (v != 0)
        if (__atomic_compare_exchange_n(word, &v, 0, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
            return true;
    return false;
}

// Blocks in the kernel until *word is signalled or ms pass. *waiters is raised first so that
// a setter who sees it zero knows nobody can be asleep on the word.
DWORD waitForWord(uint32_t *word, uint32_t *waiters, bool consume, bool shared, DWORD ms) {
    if (takeSignal(word, consume))
        return WAIT_OBJECT_0;
    if (ms == 0)
        return WAIT_TIMEOUT;
    const int64_t deadline = monotonicNs() + int64_t(ms) * 1000000;
    const int op = FUTEX_WAIT | (shared ? 0 : FUTEX_PRIVATE_FLAG);
    DWORD result = WAIT_TIMEOUT;
    __atomic_add_fetch(waiters, 1, __ATOMIC_SEQ_CST);
    for (;;) {
        if (takeSignal(word, consume)) {
            result = WAIT_OBJECT_0;
            break;
        }
        timespec relative{};
        const timespec *timeout = nullptr;
        if (ms != INFINITE) {
            int64_t left = deadline - monotonicNs();
            if (left <= 0)
                break;
            relative.tv_sec = time_t(left / 1000000000);
            relative.tv_nsec = long(left % 1000000000);
            timeout = &relative;
        }
        if (futex(word, op, 0, timeout) != 0 && errno != EAGAIN && errno != EINTR &&
            errno != ETIMEDOUT)
            abort();
    }
    __atomic_sub_fetch(waiters, 1, __ATOMIC_SEQ_CST);
    return result;
}

void endThread(void *arg) {
    Object *t = static_cast<Object *>(arg);
    __atomic_store_n(&t->finished, 1, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&t->waiters, __ATOMIC_SEQ_CST) != 0)
        wake(&t->finished, INT_MAX, false);
    release(t);
}

// Windows signals a thread's handle once the thread has ended. The destructor of a thread-
// specific value runs after the thread's C++ thread_local destructors (glibc), so waiters find
// those done too.
struct ThreadEndHook {
    pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_key_t key{};
    bool ready = false;
};
ThreadEndHook g_threadEnd;

void makeThreadEndHook() {
    g_threadEnd.ready = pthread_key_create(&g_threadEnd.key, endThread) == 0;
}

void *threadMain(void *arg) {
    // Without a key (the process ran out of them) the handle is signalled as the routine
    // returns, before the thread's thread_local destructors have run.
    const bool hooked = g_threadEnd.ready && pthread_setspecific(g_threadEnd.key, arg) == 0;
    Object *t = static_cast<Object *>(arg);
    t->routine(t->param);
    if (!hooked)
        endThread(t);
    return nullptr;
}

// Unique within the process only; Windows thread ids are unique system-wide.
DWORD nextThreadId() {
    static std::atomic<DWORD> next{0};
    DWORD id;
    do
        id = next.fetch_add(1) + 1;
    while (id == 0);
    return id;
}

}  // namespace

HANDLE CreateFileMappingA(HANDLE hFile, LPSECURITY_ATTRIBUTES, DWORD flProtect,
                          DWORD dwMaximumSizeHigh, DWORD dwMaximumSizeLow, LPCSTR lpName) {
    // Only sections backed by the paging file: there are no Win32 file handles here to map.
    if (hFile != INVALID_HANDLE_VALUE)
        return failHandle(ERROR_INVALID_PARAMETER);
    if (flProtect != PAGE_READWRITE && flProtect != PAGE_READONLY)
        return failHandle(ERROR_INVALID_PARAMETER);
    const uint64_t size = (uint64_t(dwMaximumSizeHigh) << 32) | dwMaximumSizeLow;
    if (size > kMaxDataSize)
        return failHandle(ERROR_INVALID_PARAMETER);
    const NewObject fresh{kKindMapping, size, false, false};
    // PAGE_READONLY limits this handle only; Windows would limit every handle to the section.
    const DWORD access = flProtect == PAGE_READWRITE ? FILE_MAP_ALL_ACCESS : FILE_MAP_READ;
    ObjectFile file;
    if (!lpName) {
        // An unnamed section: an object file whose name goes at once, shared through handles.
        if (size == 0)
            return failHandle(ERROR_INVALID_PARAMETER);
        char dir[kPathMax];
        DWORD e = userDirectory(true, dir);
        if (e == ERROR_SUCCESS)
            e = createUnlinked(dir, fresh, &file);
        if (e != ERROR_SUCCESS)
            return failHandle(e);
        return publishCreated(kKindMapping, file, nullptr, access, false);
    }
    return createNamedHandle(lpName, fresh, access);
}

HANDLE OpenFileMappingA(DWORD dwDesiredAccess, BOOL, LPCSTR lpName) {
    return openNamedHandle(lpName, kKindMapping, dwDesiredAccess);
}

LPVOID MapViewOfFile(HANDLE hFileMappingObject, DWORD dwDesiredAccess, DWORD dwFileOffsetHigh,
                     DWORD dwFileOffsetLow, SIZE_T dwNumberOfBytesToMap) {
    Object *o = acquire(hFileMappingObject, kKindMapping);
    if (!o)
        return failHandle(ERROR_INVALID_HANDLE);
    const bool write = (dwDesiredAccess & FILE_MAP_WRITE) != 0;
    const bool read = write || (dwDesiredAccess & FILE_MAP_READ) != 0;
    const uint64_t offset = (uint64_t(dwFileOffsetHigh) << 32) | dwFileOffsetLow;
    DWORD refusal = ERROR_SUCCESS;
    if (!read || (dwDesiredAccess & ~FILE_MAP_ALL_ACCESS) != 0)
        refusal = ERROR_INVALID_PARAMETER;
    else if (offset % kAllocationGranularity != 0)
        refusal = ERROR_MAPPED_ALIGNMENT;
    if (refusal != ERROR_SUCCESS) {
        release(o);
        return failHandle(refusal);
    }
    const DWORD granted = o->access;
    const uint64_t size = o->size;
    const int fd = o->file.fd;
    const bool allowed = (granted & (write ? FILE_MAP_WRITE : (FILE_MAP_READ | FILE_MAP_WRITE)));
    // Windows refuses views past the section's end; mapping them would fault on touch.
    const uint64_t bytes = dwNumberOfBytesToMap ? dwNumberOfBytesToMap : size - offset;
    if (!allowed || offset >= size || bytes > size - offset) {
        release(o);
        return failHandle(ERROR_ACCESS_DENIED);
    }
    const uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
    const uint64_t fileOffset = kHeaderSize + offset;
    const uint64_t skip = fileOffset % page;
    // The rest of a section of 4 GiB or more does not fit a 32-bit address space.
    if (bytes > uint64_t(SIZE_MAX) - skip) {
        release(o);
        return failHandle(ERROR_NOT_ENOUGH_MEMORY);
    }
    void *base = mapObject(fd, size_t(bytes + skip), write ? PROT_READ | PROT_WRITE : PROT_READ,
                           off_t(fileOffset - skip));
    const int err = errno;
    release(o);
    if (base == MAP_FAILED)
        return failHandle(errnoToWin32(err));
    char *view = static_cast<char *>(base) + skip;
    std::lock_guard<std::mutex> lock(viewsMutex());
    views()[reinterpret_cast<uintptr_t>(view)] = View{base, size_t(bytes + skip)};
    return view;
}

BOOL UnmapViewOfFile(LPCVOID lpBaseAddress) {
    View v;
    {
        std::lock_guard<std::mutex> lock(viewsMutex());
        auto it = views().find(reinterpret_cast<uintptr_t>(lpBaseAddress));
        if (it == views().end())
            return failBool(ERROR_INVALID_ADDRESS);
        v = it->second;
        views().erase(it);
    }
    if (munmap(v.base, v.length) != 0)
        abort();
    return TRUE;
}

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCSTR lpName) {
    const NewObject fresh{kKindEvent, 0, bManualReset != 0, bInitialState != 0};
    ObjectFile file;
    if (!lpName) {
        void *p = sys.mmap(nullptr, kHeaderSize, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            return failHandle(errnoToWin32(errno));
        file.header = static_cast<Header *>(p);
        initHeader(file.header, fresh);
        return publishCreated(kKindEvent, file, nullptr, EVENT_ALL_ACCESS, false);
    }
    return createNamedHandle(lpName, fresh, EVENT_ALL_ACCESS);
}

HANDLE OpenEventA(DWORD dwDesiredAccess, BOOL, LPCSTR lpName) {
    return openNamedHandle(lpName, kKindEvent, dwDesiredAccess);
}

BOOL SetEvent(HANDLE hEvent) {
    Object *o = acquire(hEvent, kKindEvent);
    if (!o)
        return failBool(ERROR_INVALID_HANDLE);
    if (!(o->access & EVENT_MODIFY_STATE)) {
        release(o);
        return failBool(ERROR_ACCESS_DENIED);
    }
    Header *h = o->file.header;
    // Unlike Windows, a set is not handed to a blocked waiter: it only sets the word, which the
    // woken waiter takes once it runs, so a second set before then is absorbed. Two sets with
    // a waiter blocked release it once and leave the event reset, where Windows releases it
    // and leaves the event set. Handing a set over would need to know which waiters are alive
    // (one killed while blocked would take the set with it), and the waiter count is only a
    // hint. For the channel's command event: a quit and a producer's command given while the
    // worker sleeps may wake it once, not twice. While it is busy, two sets count as one here
    // and on Windows alike.
    __atomic_store_n(&h->state, 1, __ATOMIC_SEQ_CST);
    if (load32(&h->waiters) != 0)
        wake(&h->state, load32(&h->manualReset) ? INT_MAX : 1, o->file.fd >= 0);
    release(o);
    return TRUE;
}

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T dwStackSize,
                    LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter, DWORD dwCreationFlags, LPDWORD lpThreadId) {
    if (!lpStartAddress || dwCreationFlags != 0)
        return failHandle(ERROR_INVALID_PARAMETER);
    pthread_once(&g_threadEnd.once, makeThreadEndHook);
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        return failHandle(ERROR_NOT_ENOUGH_MEMORY);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // Windows reserves at least its default stack and treats a smaller size as a commit hint.
    size_t defaultStack = 0;
    pthread_attr_getstacksize(&attr, &defaultStack);
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    if (dwStackSize > defaultStack &&
        pthread_attr_setstacksize(&attr, (dwStackSize + page - 1) / page * page) != 0) {
        pthread_attr_destroy(&attr);
        return failHandle(ERROR_INVALID_PARAMETER);
    }
    Object *t = new (std::nothrow) Object;
    if (!t) {
        pthread_attr_destroy(&attr);
        return failHandle(ERROR_NOT_ENOUGH_MEMORY);
    }
    t->kind = kKindThread;
    t->access = SYNCHRONIZE;
    t->routine = lpStartAddress;
    t->param = lpParameter;
    t->refs.store(2);  // the handle's and the running thread's
    HANDLE h = insertHandle(t);
    if (!h) {
        pthread_attr_destroy(&attr);
        delete t;
        return failHandle(ERROR_NOT_ENOUGH_MEMORY);
    }
    pthread_t thread;
    const int rc = sys.pthread_create(&thread, &attr, threadMain, t);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        Object *o = removeHandle(h);
        if (o)
            release(o);
        release(t);
        return failHandle(ERROR_NOT_ENOUGH_MEMORY);
    }
    if (lpThreadId)
        *lpThreadId = nextThreadId();
    return h;
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    Object *o = acquire(hHandle, 0);
    if (!o || o->kind == kKindMapping) {
        if (o)
            release(o);
        t_lastError = ERROR_INVALID_HANDLE;
        return WAIT_FAILED;
    }
    DWORD result;
    if (!(o->access & SYNCHRONIZE)) {
        t_lastError = ERROR_ACCESS_DENIED;
        result = WAIT_FAILED;
    } else if (o->kind == kKindThread) {
        result = waitForWord(&o->finished, &o->waiters, false, false, dwMilliseconds);
    } else {
        Header *h = o->file.header;
        result = waitForWord(&h->state, &h->waiters, load32(&h->manualReset) == 0, o->file.fd >= 0,
                             dwMilliseconds);
    }
    release(o);
    return result;
}

BOOL CloseHandle(HANDLE hObject) {
    Object *o = removeHandle(hObject);
    if (!o)
        return failBool(ERROR_INVALID_HANDLE);
    release(o);
    return TRUE;
}

DWORD GetLastError() { return t_lastError; }

void SetLastError(DWORD dwErrCode) { t_lastError = dwErrCode; }

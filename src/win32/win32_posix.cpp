// The Win32 kernel-object subset of win32.h over POSIX shared memory, futexes and pthreads.
//
// Names live per effective user, as unprefixed names live per session on Windows: a named
// object NAME is the file NAME, mode 0600, in the user's directory of names, mode 0700. That is
// /run/user/UID/w32o when the user's runtime directory /run/user/UID exists (made by the system
// at login, where nobody else can create anything), else /dev/shm/w32o-UID; the first creator
// makes it. Directories and files not owned by the user, or open to anyone else, are refused,
// and every call on a name is made relative to the directory's checked descriptor. A file
// starts with a 4096-byte little-endian header: u32 magic "W32O" at 0, u32 kind (1 mapping,
// 2 event) at 4, u64 data size at 8, u32 event state (the futex word) at 16, u32 waiter count
// at 20, u32 manual-reset flag at 24. A mapping's data follows at offset 4096. A file is built
// complete as an O_TMPFILE, its memory reserved, and then linkat()ed to its name: a visible
// name is always complete, and a creator that dies first leaves nothing. Unnamed sections are
// memfd files, in no directory at all.
//
// Lifetime: every handle owns a descriptor holding flock(LOCK_SH) on the file. Whoever closes a
// handle and then gets LOCK_EX is the last holder and unlinks the name. A file nobody holds any
// more (its holders died) is stale: the next creator or opener of its name unlinks it, and
// mapping calls sweep a few other names of the directory for stale files as they go.

#include "win32.h"
#include "win32_posix_internal.h"

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>

#include <dirent.h>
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
    [](int dirFd, const char *path, int flags, mode_t mode) {
        return ::openat(dirFd, path, flags, mode);
    },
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
    case EOPNOTSUPP:  // no O_TMPFILE on the file system, or no /proc to reach descriptors by
        return ERROR_NOT_SUPPORTED;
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
// Each retry means a name vanished or appeared under our feet; more in a row means churn.
constexpr int kMaxAttempts = 1000;
// How long an opener waits for a holder of LOCK_EX, and its longest pause between tries.
constexpr int64_t kLockWaitNs = 2000000000;
constexpr long kLockPauseMaxNs = 10000000;
constexpr size_t kMaxHandles = size_t{1} << 16;
constexpr uintptr_t kHandleStride = 4;
// Names of the directory that one mapping call looks at for stale files.
constexpr int kSweepBatch = 8;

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

void closeFd(int *fd) {
    if (*fd >= 0)
        close(*fd);
    *fd = -1;
}

// A descriptor holding the object file and its mapped header page.
struct ObjectFile {
    int fd = -1;
    Header *header = nullptr;
};

void closeObjectFile(ObjectFile *f) {
    if (f->header)
        munmap(f->header, kHeaderSize);
    closeFd(&f->fd);
    *f = ObjectFile{};
}

DWORD closeWithError(ObjectFile *f, DWORD code) {
    closeObjectFile(f);
    return code;
}

// The calling thread's name for its descriptor fd. /proc/self would name the process's
// table, which is another one in a thread that unshared its table, and is gone once the
// main thread has ended.
void descriptorPath(int fd, char (&path)[48]) {
    snprintf(path, sizeof path, "/proc/thread-self/fd/%d", fd);
}

// A new open file description of fd's file. Our own descriptor missing from /proc means that
// /proc is not mounted, or shows another pid namespace: said as such, not as a missing name.
int reopen(int fd, int flags) {
    char path[48];
    descriptorPath(fd, path);
    const int copy = sys.openat(AT_FDCWD, path, flags | O_CLOEXEC, 0);
    if (copy < 0 && (errno == ENOENT || errno == ENOTDIR))
        errno = EOPNOTSUPP;
    return copy;
}

// A named object's mapping keeps its open file description alive, and with it a flock held
// on that description, until the mapping is torn down; when a multi-threaded holder is killed
// that happens only after the process has been reaped, so the name would outlive its holder
// for a while. Mapping through a description of its own keeps the lock tied to the
// descriptor alone, which goes with the process. An unnamed file has no name to keep alive.
void *mapObject(int fd, bool named, size_t length, int prot, off_t offset) {
    if (!named)
        return sys.mmap(nullptr, length, prot, MAP_SHARED, fd, offset);
    const int mapFd = reopen(fd, (prot & PROT_WRITE) ? O_RDWR : O_RDONLY);
    if (mapFd < 0)
        return MAP_FAILED;
    void *p = sys.mmap(nullptr, length, prot, MAP_SHARED, mapFd, offset);
    const int err = errno;
    close(mapFd);
    errno = err;
    return p;
}

// The file's header page, or NULL with errno set.
Header *mapHeader(int fd, bool named) {
    void *p = mapObject(fd, named, kHeaderSize, PROT_READ | PROT_WRITE, 0);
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

// A name in the directory open as dirFd.
struct Name {
    int dirFd = -1;
    const char *name = nullptr;
};

// True when fd's file is still linked and the name leads to it; *st receives fd's status.
bool nameIsFile(const Name &n, int fd, struct stat *st) {
    struct stat byName;
    if (fstat(fd, st) != 0 || st->st_nlink == 0 ||
        fstatat(n.dirFd, n.name, &byName, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    return byName.st_dev == st->st_dev && byName.st_ino == st->st_ino;
}

// Lets go of a held file; as the last holder of a named one, also removes the name.
void releaseFile(ObjectFile *file, const Name &n) {
    // LOCK_EX means no other holder is left. A fork()ed child shares its parent's descriptors
    // and so their locks: closing a handle in either of them counts as the last close
    // even while the other still holds it. Windows has no fork to compare with.
    struct stat st;
    if (n.name && sys.flock(file->fd, LOCK_EX | LOCK_NB) == 0 && nameIsFile(n, file->fd, &st))
        unlinkat(n.dirFd, n.name, 0);
    closeObjectFile(file);
}

DWORD releaseWithError(ObjectFile *file, const Name &n, DWORD code) {
    releaseFile(file, n);
    return code;
}

bool ownedByUserOnly(const struct stat &st) {
    return st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

// The directory that holds the user's directory of names, open in *fd, and the entry there.
// The user's runtime directory is chosen by its existence alone, so every process of the user
// agrees, whatever its environment. /dev/shm must be safe from renames by others: writable by
// them only when sticky and root's.
DWORD namesParent(int *fd, char (&entry)[32]) {
    const uid_t uid = geteuid();
    char runtime[48];
    snprintf(runtime, sizeof runtime, "/run/user/%u", unsigned(uid));
    struct stat st;
    *fd = open(runtime, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (*fd >= 0 && fstat(*fd, &st) == 0 && st.st_uid == uid && (st.st_mode & 022) == 0) {
        snprintf(entry, sizeof entry, "w32o");
        return ERROR_SUCCESS;
    }
    closeFd(fd);
    *fd = open("/dev/shm", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (*fd < 0)
        return errnoToWin32(errno);
    if (fstat(*fd, &st) != 0) {
        const DWORD e = errnoToWin32(errno);
        closeFd(fd);
        return e;
    }
    const bool othersWrite = (st.st_mode & 022) != 0;
    const bool safe = st.st_uid == 0 ? !othersWrite || (st.st_mode & S_ISVTX)
                                     : st.st_uid == uid && !othersWrite;
    if (!safe) {
        closeFd(fd);
        return ERROR_ACCESS_DENIED;
    }
    snprintf(entry, sizeof entry, "w32o-%u", unsigned(uid));
    return ERROR_SUCCESS;
}

// Closes fd and fails with err.
int closeFailing(int fd, int err) {
    close(fd);
    errno = err;
    return -1;
}

// Opens the directory entry as the user's own directory, or fails with errno set; EACCES when
// it is not theirs.
int openOwnDirectory(int parent, const char *entry) {
    int fd = openat(parent, entry, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd < 0 && errno == EACCES && fstatat(parent, entry, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(st.st_mode) && st.st_uid == geteuid()) {
        // The user's own, left without read or search for its owner (a first use under a
        // umask such as 0477): nobody else can have changed it, so it is mended.
        if (fchmodat(parent, entry, 0700, 0) != 0)
            return -1;
        fd = openat(parent, entry, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
        // A symbolic link, a file or a FIFO that someone planted under the name.
        if (errno == ELOOP || errno == ENOTDIR)
            errno = EACCES;
        return -1;
    }
    if (fstat(fd, &st) != 0)
        return closeFailing(fd, errno);
    // Another user's directory, planted under the name before the user's first use.
    if (st.st_uid != geteuid())
        return closeFailing(fd, EACCES);
    // The umask may have cleared bits of the new directory's mode, or the user changed it:
    // its mode is the user's to set again, and the objects in it are checked one by one.
    if ((st.st_mode & 07777) != 0700 && fchmod(fd, 0700) != 0)
        return closeFailing(fd, errno);
    return fd;
}

// Opens the effective user's directory of names into *fd; a creator makes it on first use.
// One that is not the user's own is refused: its owner could read and write every object in
// it.
DWORD userDirectory(bool create, int *fd) {
    int parent = -1;
    char entry[32];
    DWORD e = namesParent(&parent, entry);
    if (e != ERROR_SUCCESS)
        return e;
    if (create && mkdirat(parent, entry, 0700) != 0 && errno != EEXIST)
        e = errnoToWin32(errno);
    if (e == ERROR_SUCCESS) {
        *fd = openOwnDirectory(parent, entry);
        if (*fd < 0)
            e = errnoToWin32(errno);
    }
    close(parent);
    return e;
}

// Validates a name and opens the directory it lives in. Windows accepts nearly any name;
// these are the ones that cannot name a plain file in the directory, with every dot-name kept
// out along with "." and "..".
DWORD nameDirectory(LPCSTR name, bool create, int *dirFd) {
    if (!name)
        return ERROR_INVALID_NAME;
    size_t n = strnlen(name, kMaxNameLength + 1);
    if (n == 0 || n > kMaxNameLength || name[0] == '.' || memchr(name, '/', n))
        return ERROR_INVALID_NAME;
    return userDirectory(create, dirFd);
}

// Opens the live object of the name and takes a holder lock on it. Returns
// ERROR_FILE_NOT_FOUND for a missing name and for a stale one, which it removes.
DWORD openExisting(const Name &n, Kind kind, ObjectFile *out) {
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
        ObjectFile f;
        f.fd = sys.openat(n.dirFd, n.name, O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0);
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
        f.header = mapHeader(f.fd, true);
        if (!f.header)
            return closeWithError(&f, errnoToWin32(errno));
        if (load32(&f.header->magic) != kMagic)
            return closeWithError(&f, ERROR_INVALID_HANDLE);
        if (sys.flock(f.fd, LOCK_EX | LOCK_NB) == 0) {
            // No holder left: they all died. The lock keeps others from using the file while
            // the name, if still this file's, goes.
            bool stale = nameIsFile(n, f.fd, &st);
            if (stale && unlinkat(n.dirFd, n.name, 0) != 0)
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
        if (!nameIsFile(n, f.fd, &st)) {
            closeObjectFile(&f);
            continue;
        }
        // From here on this is a holder: a real last holder whose close collided with this
        // lock left the name to us.
        if (load32(&f.header->kind) != kind)
            return releaseWithError(&f, n, ERROR_INVALID_HANDLE);
        if (kind == kKindMapping && (st.st_size < off_t(kHeaderSize) ||
                                     uint64_t(st.st_size) - kHeaderSize < load64(&f.header->size)))
            return releaseWithError(&f, n, ERROR_INVALID_HANDLE);
        *out = f;
        return ERROR_SUCCESS;
    }
    return ERROR_FILE_NOT_FOUND;
}

// Removes the name when it leads to an object file of ours that nobody holds, as an opener
// of that name would; anything else is left alone.
void removeIfStale(int dirFd, const char *name) {
    const Name n{dirFd, name};
    int fd = sys.openat(dirFd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0);
    if (fd < 0)
        return;
    struct stat st;
    uint32_t magic = 0;
    if (fstat(fd, &st) == 0 && ownedByUserOnly(st) && S_ISREG(st.st_mode) &&
        st.st_size >= off_t(kHeaderSize) && pread(fd, &magic, sizeof magic, 0) == 4 &&
        magic == kMagic && sys.flock(fd, LOCK_EX | LOCK_NB) == 0 && nameIsFile(n, fd, &st))
        unlinkat(dirFd, name, 0);
    close(fd);
}

// A holder killed while its name never recurs would keep its memory for good: each mapping
// call looks at the next few names of the directory, going round it over successive calls.
void sweepStale(int dirFd, const char *skip) {
    static std::mutex mutex;
    static long cursor = 0;
    std::lock_guard<std::mutex> lock(mutex);
    const int listFd = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0)
        return;
    DIR *dir = fdopendir(listFd);
    if (!dir) {
        close(listFd);
        return;
    }
    // The place where the last call stopped, in this directory or in another one; at the
    // end the look goes on from the start, once.
    seekdir(dir, cursor);
    bool wrapped = cursor == 0;
    for (int seen = 0; seen < kSweepBatch;) {
        const dirent *e = readdir(dir);
        if (!e && wrapped) {
            cursor = 0;
            closedir(dir);
            return;
        }
        if (!e) {
            rewinddir(dir);
            wrapped = true;
            continue;
        }
        if (e->d_name[0] == '.' || strcmp(e->d_name, skip) == 0)
            continue;
        ++seen;
        removeIfStale(dirFd, e->d_name);
    }
    cursor = telldir(dir);
    closedir(dir);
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

// Reads a small file whole into buf as a string; false when it cannot be read.
bool readSmallFile(const char *path, char *buf, size_t size) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    size_t used = 0;
    for (ssize_t n; used + 1 < size && (n = read(fd, buf + used, size - 1 - used)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        used += size_t(n);
    }
    close(fd);
    buf[used] = '\0';
    return used > 0;
}

// A byte count read from a cgroup file; "max" and unreadable files count as no limit.
uint64_t cgroupValue(const char *dir, const char *file) {
    char path[kPathMax + 64];
    char text[64];
    snprintf(path, sizeof path, "%s/%s", dir, file);
    if (!readSmallFile(path, text, sizeof text))
        return UINT64_MAX;
    char *end = nullptr;
    const unsigned long long v = strtoull(text, &end, 10);
    return end == text ? UINT64_MAX : uint64_t(v);
}

// Page cache the cgroup can drop to make room: its file pages, active and inactive.
uint64_t reclaimableBytes(const char *dir, bool v1) {
    char path[kPathMax + 64];
    char stat[8192];
    snprintf(path, sizeof path, "%s/memory.stat", dir);
    if (!readSmallFile(path, stat, sizeof stat))
        return 0;
    const char *keys[] = {v1 ? "total_inactive_file " : "inactive_file ",
                          v1 ? "total_active_file " : "active_file "};
    uint64_t total = 0;
    for (const char *line = stat; *line;) {
        for (const char *key : keys)
            if (strncmp(line, key, strlen(key)) == 0)
                total += strtoull(line + strlen(key), nullptr, 10);
        const char *next = strchr(line, '\n');
        if (!next)
            break;
        line = next + 1;
    }
    return total;
}

// The path of this process's memory cgroup within its hierarchy, from /proc/self/cgroup:
// cgroup v1's memory controller when it has one, else the v2 group.
bool memoryCgroupPath(char (&path)[kPathMax], bool *v1) {
    char cgroups[4096];
    if (!readSmallFile("/proc/self/cgroup", cgroups, sizeof cgroups))
        return false;
    bool found = false;
    char *lines = nullptr;
    for (char *line = strtok_r(cgroups, "\n", &lines); line; line = strtok_r(nullptr, "\n", &lines)) {
        char *controllers = strchr(line, ':');
        char *where = controllers ? strchr(controllers + 1, ':') : nullptr;
        if (!where)
            continue;
        *where++ = '\0';
        ++controllers;
        if (!found && strncmp(line, "0:", 2) == 0 && *controllers == '\0') {
            snprintf(path, sizeof path, "%s", where);
            *v1 = false;
            found = true;
        }
        char *names = nullptr;
        for (char *c = strtok_r(controllers, ",", &names); c; c = strtok_r(nullptr, ",", &names))
            if (strcmp(c, "memory") == 0) {
                snprintf(path, sizeof path, "%s", where);
                *v1 = true;
                return true;
            }
    }
    return found;
}

// Where this process's memory cgroup is mounted: its directory, and the length of the
// mount point, above which the hierarchy is not visible.
bool memoryCgroup(char (&dir)[kPathMax * 2], size_t *topLength, bool *v1) {
    char path[kPathMax];
    if (!memoryCgroupPath(path, v1))
        return false;
    FILE *mounts = fopen("/proc/self/mountinfo", "re");
    if (!mounts)
        return false;
    bool found = false;
    char line[4096];
    while (!found && fgets(line, sizeof line, mounts)) {
        char root[kPathMax];
        char point[kPathMax];
        char type[32];
        char options[512];
        const char *dash = strstr(line, " - ");
        if (!dash || sscanf(line, "%*s %*s %*s %255s %255s", root, point) != 2 ||
            sscanf(dash, " - %31s %*s %511s", type, options) != 2)
            continue;
        const bool match = *v1 ? strcmp(type, "cgroup") == 0 &&
                                     (strncmp(options, "memory", 6) == 0 || strstr(options, ",memory"))
                               : strcmp(type, "cgroup2") == 0;
        const size_t rootLength = strcmp(root, "/") == 0 ? 0 : strlen(root);
        if (!match || strncmp(path, root, rootLength) != 0)
            continue;
        snprintf(dir, sizeof dir, "%s%s", point, path + rootLength);
        *topLength = strlen(point);
        found = true;
    }
    fclose(mounts);
    return found;
}

// What the memory cgroups of this process can still take before their limits: the least,
// over the cgroup and its ancestors, of limit less use plus the page cache it could drop.
// UINT64_MAX when no limit applies or none can be read.
uint64_t cgroupHeadroom() {
    char dir[kPathMax * 2];
    size_t top = 0;
    bool v1 = false;
    if (!memoryCgroup(dir, &top, &v1))
        return UINT64_MAX;
    uint64_t headroom = UINT64_MAX;
    for (;;) {
        const uint64_t limit = cgroupValue(dir, v1 ? "memory.limit_in_bytes" : "memory.max");
        const uint64_t use = cgroupValue(dir, v1 ? "memory.usage_in_bytes" : "memory.current");
        // cgroup v1 writes its "no limit" as a huge page-aligned number.
        if (limit < (uint64_t(1) << 62) && use != UINT64_MAX) {
            const uint64_t room = (limit > use ? limit - use : 0) + reclaimableBytes(dir, v1);
            headroom = room < headroom ? room : headroom;
        }
        char *slash = strrchr(dir, '/');
        if (!slash || size_t(slash - dir) < top)
            break;
        *slash = '\0';
    }
    return headroom;
}

// Reserves the file's memory now, as Windows charges a section at its creation: tmpfs would
// allocate each page at its first touch, and a touch that a full /dev/shm cannot back raises
// SIGBUS. Past RLIMIT_FSIZE the kernel also sends this thread SIGXFSZ, which would end the
// process: it is held back and taken, so that only the call fails. Under a memory cgroup the
// kernel would answer a reservation past its limit with the OOM killer, of the caller or of a
// bystander: one that plainly does not fit fails first.
int reserve(int fd, off_t length) {
    if (uint64_t(length) > kHeaderSize && uint64_t(length) > cgroupHeadroom()) {
        errno = ENOMEM;
        return -1;
    }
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

// Makes the rest of a complete, held object file whose descriptor is f->fd.
DWORD buildObject(ObjectFile *f, bool named, const NewObject &fresh) {
    if (reserve(f->fd, off_t(kHeaderSize + fresh.size)) != 0)
        return closeWithError(f, errnoToWin32(errno));
    f->header = mapHeader(f->fd, named);
    if (!f->header)
        return closeWithError(f, errnoToWin32(errno));
    initHeader(f->header, fresh);
    if (lockShared(f->fd) != 0)
        return closeWithError(f, errnoToWin32(errno));
    return ERROR_SUCCESS;
}

// Builds a complete, held object file in the directory that no name leads to: it goes with
// its last descriptor unless linked, so a creator killed at any point leaves nothing behind.
DWORD createUnlinked(int dirFd, const NewObject &fresh, ObjectFile *out) {
    ObjectFile f;
    f.fd = sys.openat(dirFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (f.fd < 0) {
        // A kernel without O_TMPFILE takes it for a directory open.
        return errnoToWin32(errno == EISDIR ? EOPNOTSUPP : errno);
    }
    // The umask may have cleared bits of the creation mode.
    if (fchmod(f.fd, 0600) != 0)
        return closeWithError(&f, errnoToWin32(errno));
    const DWORD e = buildObject(&f, true, fresh);
    if (e == ERROR_SUCCESS)
        *out = f;
    return e;
}

// An unnamed section: a memory file in no directory, shared through its handles only.
DWORD createAnonymous(const NewObject &fresh, ObjectFile *out) {
    ObjectFile f;
    f.fd = int(syscall(SYS_memfd_create, "w32o-section", unsigned(MFD_CLOEXEC)));
    if (f.fd < 0)
        return errnoToWin32(errno);
    const DWORD e = buildObject(&f, false, fresh);
    if (e == ERROR_SUCCESS)
        *out = f;
    return e;
}

// Opens the object of the name, or creates it in the directory; *existed tells which.
DWORD createNamed(const Name &n, const NewObject &fresh, ObjectFile *out, bool *existed) {
    ObjectFile made;
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
        DWORD e = openExisting(n, fresh.kind, out);
        if (e != ERROR_FILE_NOT_FOUND) {
            closeObjectFile(&made);
            *existed = e == ERROR_SUCCESS;
            return e;
        }
        if (fresh.kind == kKindMapping && fresh.size == 0)
            return ERROR_INVALID_PARAMETER;
        if (made.fd < 0) {
            e = createUnlinked(n.dirFd, fresh, &made);
            if (e != ERROR_SUCCESS)
                return e;
        }
        // Linking fails with EEXIST when the name exists, whatever it is.
        char fdPath[48];
        descriptorPath(made.fd, fdPath);
        if (sys.linkat(AT_FDCWD, fdPath, n.dirFd, n.name, AT_SYMLINK_FOLLOW) == 0) {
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
    int dirFd = -1;            // the directory of a named object's name
    char name[kMaxNameLength + 1] = "";  // empty when unnamed
    uint64_t size = 0;         // a mapping's data size
    LPTHREAD_START_ROUTINE routine = nullptr;
    LPVOID param = nullptr;
    uint32_t finished = 0;     // a thread's futex word: 1 once the thread has ended
    uint32_t waiters = 0;
};

Name nameOf(const Object *o) { return Name{o->dirFd, o->name[0] ? o->name : nullptr}; }

void destroy(Object *o) {
    releaseFile(&o->file, nameOf(o));
    closeFd(&o->dirFd);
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

// A new handle to an opened object file (n.name NULL: unnamed); it takes over n's directory
// descriptor. On failure the file is released as a closing handle would.
HANDLE publish(Kind kind, ObjectFile file, Name n, DWORD access) {
    Object *o = new (std::nothrow) Object;
    if (!o) {
        releaseFile(&file, n);
        closeFd(&n.dirFd);
        return failHandle(ERROR_NOT_ENOUGH_MEMORY);
    }
    o->kind = kind;
    o->access = access;
    o->file = file;
    o->dirFd = n.dirFd;
    if (n.name)
        snprintf(o->name, sizeof o->name, "%s", n.name);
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
HANDLE publishCreated(Kind kind, ObjectFile file, Name n, DWORD access, bool existed) {
    HANDLE h = publish(kind, file, n, access);
    if (h)
        t_lastError = existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS;
    return h;
}

// Creates the named object, or opens it when the name exists, as the Create* calls do.
HANDLE createNamedHandle(LPCSTR name, const NewObject &fresh, DWORD access) {
    int dirFd = -1;
    DWORD e = nameDirectory(name, true, &dirFd);
    if (e != ERROR_SUCCESS)
        return failHandle(e);
    if (fresh.kind == kKindMapping)
        sweepStale(dirFd, name);
    const Name n{dirFd, name};
    ObjectFile file;
    bool existed = false;
    e = createNamed(n, fresh, &file, &existed);
    if (e != ERROR_SUCCESS) {
        close(dirFd);
        return failHandle(e);
    }
    return publishCreated(fresh.kind, file, n, access, existed);
}

HANDLE openNamedHandle(LPCSTR name, Kind kind, DWORD access) {
    int dirFd = -1;
    DWORD e = nameDirectory(name, false, &dirFd);
    if (e != ERROR_SUCCESS)
        return failHandle(e);
    if (kind == kKindMapping)
        sweepStale(dirFd, name);
    const Name n{dirFd, name};
    ObjectFile file;
    e = openExisting(n, kind, &file);
    if (e != ERROR_SUCCESS) {
        close(dirFd);
        return failHandle(e);
    }
    return publish(kind, file, n, access);
}

// A view MapViewOfFile returned, in a list of them all. A list, not a std::map: its node is
// allocated without exceptions before the view is mapped, so a view is never left unrecorded.
struct View {
    const void *address;  // what MapViewOfFile returned
    void *base;           // the page-aligned start of the mapping
    size_t length;
    View *next;
};

struct ViewList {
    std::mutex mutex;
    View *first = nullptr;
};

// Never destroyed: detached threads may still unmap while the process exits.
ViewList &views() {
    static auto *v = new ViewList;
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

void endThread(Object *t) {
    __atomic_store_n(&t->finished, 1, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&t->waiters, __ATOMIC_SEQ_CST) != 0)
        wake(&t->finished, INT_MAX, false);
    release(t);
}

// Windows signals a thread's handle once the thread has ended. thread_local objects are
// destroyed in the reverse order of their construction, so this one, made first thing in the
// thread, goes after every other the routine made: waiters find those done too. Unlike a
// pthread key it needs no resource the process may have run out of, and it also sees a
// routine that ends the thread with pthread_exit.
struct ThreadEnd {
    Object *thread = nullptr;
    ~ThreadEnd() {
        if (thread)
            endThread(thread);
    }
};
thread_local ThreadEnd t_threadEnd;

void *threadMain(void *arg) {
    Object *t = static_cast<Object *>(arg);
    t_threadEnd.thread = t;
    t->routine(t->param);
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
        if (size == 0)
            return failHandle(ERROR_INVALID_PARAMETER);
        const DWORD e = createAnonymous(fresh, &file);
        if (e != ERROR_SUCCESS)
            return failHandle(e);
        return publishCreated(kKindMapping, file, Name{}, access, false);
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
    View *record = new (std::nothrow) View;
    void *base = record ? mapObject(fd, o->name[0] != '\0', size_t(bytes + skip),
                                    write ? PROT_READ | PROT_WRITE : PROT_READ,
                                    off_t(fileOffset - skip))
                        : MAP_FAILED;
    const int err = record ? errno : ENOMEM;
    release(o);
    if (base == MAP_FAILED) {
        delete record;
        return failHandle(errnoToWin32(err));
    }
    char *view = static_cast<char *>(base) + skip;
    *record = View{view, base, size_t(bytes + skip), nullptr};
    ViewList &list = views();
    std::lock_guard<std::mutex> lock(list.mutex);
    record->next = list.first;
    list.first = record;
    return view;
}

BOOL UnmapViewOfFile(LPCVOID lpBaseAddress) {
    View *v = nullptr;
    {
        ViewList &list = views();
        std::lock_guard<std::mutex> lock(list.mutex);
        View **link = &list.first;
        while (*link && (*link)->address != lpBaseAddress)
            link = &(*link)->next;
        if (!*link)
            return failBool(ERROR_INVALID_ADDRESS);
        v = *link;
        *link = v->next;
    }
    if (munmap(v->base, v->length) != 0)
        abort();
    delete v;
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
        return publishCreated(kKindEvent, file, Name{}, EVENT_ALL_ACCESS, false);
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

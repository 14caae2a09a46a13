// Objects and their files: the per-user directory of names, the object files with their
// header and holder locks, create, open and close of named objects, the sweep of stale names,
// and the handle table.
//
// A named object NAME is the file NAME, mode 0600, in the user's directory of names, mode 0700.
// Directories and files not owned by the user, or open to anyone else, are refused, and every
// call on a name is made relative to the directory's checked descriptor. A file is built
// complete as an O_TMPFILE, its memory reserved, and then linkat()ed to its name: a visible
// name is always complete, and a creator that dies first leaves nothing. Unnamed sections are
// memfd files, in no directory at all.
//
// Lifetime: every handle owns a descriptor holding flock(LOCK_SH) on the file. Whoever closes a
// handle and then gets LOCK_EX is the last holder and unlinks the name. A file nobody holds any
// more (its holders died) is stale: the next creator or opener of its name unlinks it, and
// mapping calls sweep a few other names of the directory for stale files as they go.
//
// fork(): a child shares its parent's open file descriptions, and with them their locks. So
// the child's copies of the locked descriptors are replaced, as it starts, by descriptions of
// their own that hold nothing, and only the process that opened a handle lets go of its lock
// or removes the name: a child that closes a parent's handle only closes descriptors, and a
// child keeps no name alive once the process that opened it has ended.

#include "win32_posix_internal.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace win32_posix {

namespace {

constexpr uint32_t kMagic = 0x4F323357u;
// Each retry means a name vanished or appeared under our feet; more in a row means churn.
constexpr int kMaxAttempts = 1000;
// How long an opener waits for a holder of LOCK_EX, and its longest pause between tries.
constexpr int64_t kLockWaitNs = 2000000000;
constexpr long kLockPauseMaxNs = 10000000;
constexpr size_t kMaxHandles = size_t{1} << 16;
constexpr uintptr_t kHandleStride = 4;
// Names of the directory that one mapping call looks at for stale files.
constexpr int kSweepBatch = 8;

void closeFd(int *fd) {
    if (*fd >= 0)
        close(*fd);
    *fd = -1;
}

// The descriptors of object files, which may hold a lock, marked by number: a fork()ed child
// replaces its copies of them (dropInheritedLocks). A number is marked from its open until just
// before its close, so a marked number is always an object file's descriptor. fs.nr_open's
// default keeps descriptors below 2^20; one past that is not marked, and a child would share
// its lock as before.
constexpr int kMarkedFds = 1 << 20;
std::atomic<uint32_t> g_objectFds[kMarkedFds / 32];

void markObjectFd(int fd) {
    if (fd >= 0 && fd < kMarkedFds)
        g_objectFds[fd / 32].fetch_or(uint32_t{1} << (fd % 32));
}

void closeObjectFd(int *fd) {
    if (*fd >= 0 && *fd < kMarkedFds)
        g_objectFds[*fd / 32].fetch_and(~(uint32_t{1} << (*fd % 32)));
    closeFd(fd);
}

void closeObjectFile(ObjectFile *f) {
    if (f->header)
        munmap(f->header, kHeaderSize);
    closeObjectFd(&f->fd);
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

// The file's header page, or NULL with errno set.
Header *mapHeader(int fd, bool named) {
    void *p = mapObject(fd, named, kHeaderSize, PROT_READ | PROT_WRITE, 0);
    // A replaced mmap may fail with a null result instead of MAP_FAILED.
    return p == MAP_FAILED ? nullptr : static_cast<Header *>(p);
}

uint64_t load64(const uint64_t *p) {
    return __atomic_load_n(p, __ATOMIC_SEQ_CST);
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
    // LOCK_EX means no other holder is left. Converting drops the shared lock when it fails,
    // which is no loss here: the descriptor closes next.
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

}  // namespace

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

namespace {

// True when uid is not mapped in this process's user namespace: the kernel then shows the
// overflow uid (nobody) in its place, and the real owner cannot be told.
bool ownerUnmapped(uid_t uid) {
    FILE *map = fopen("/proc/self/uid_map", "re");
    if (!map)
        return false;
    bool mapped = false;
    unsigned long inside = 0;
    unsigned long outside = 0;
    unsigned long count = 0;
    while (!mapped && fscanf(map, "%lu %lu %lu", &inside, &outside, &count) == 3)
        mapped = uid >= inside && uid - inside < count;
    fclose(map);
    return !mapped;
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
    const bool safe =
        st.st_uid == 0 ? !othersWrite || (st.st_mode & S_ISVTX) : st.st_uid == uid && !othersWrite;
    if (!safe) {
        closeFd(fd);
        return ownerUnmapped(st.st_uid) ? ERROR_NONE_MAPPED : ERROR_ACCESS_DENIED;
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
        markObjectFd(f.fd);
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
    markObjectFd(fd);
    struct stat st;
    uint32_t magic = 0;
    if (fstat(fd, &st) == 0 && ownedByUserOnly(st) && S_ISREG(st.st_mode) &&
        st.st_size >= off_t(kHeaderSize) && pread(fd, &magic, sizeof magic, 0) == 4 &&
        magic == kMagic && sys.flock(fd, LOCK_EX | LOCK_NB) == 0 && nameIsFile(n, fd, &st))
        unlinkat(dirFd, name, 0);
    closeObjectFd(&fd);
}

// A holder killed while its name never recurs would keep its memory for good: each mapping
// call looks at the next few names of the directory, going round it over successive calls.
std::mutex g_sweepMutex;

void sweepStale(int dirFd, const char *skip) {
    static long cursor = 0;
    std::lock_guard<std::mutex> lock(g_sweepMutex);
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
    markObjectFd(f.fd);
    // The umask may have cleared bits of the creation mode.
    if (fchmod(f.fd, 0600) != 0)
        return closeWithError(&f, errnoToWin32(errno));
    const DWORD e = buildObject(&f, true, fresh);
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

}  // namespace

void initHeader(Header *h, const NewObject &fresh) {
    h->magic = kMagic;
    h->kind = fresh.kind;
    h->size = fresh.size;
    h->state = fresh.signalled ? 1 : 0;
    h->waiters = 0;
    h->manualReset = fresh.manualReset ? 1 : 0;
}

// An unnamed section: a memory file in no directory, shared through its handles only.
DWORD createAnonymous(const NewObject &fresh, ObjectFile *out) {
    ObjectFile f;
    f.fd = int(syscall(SYS_memfd_create, "w32o-section", unsigned(MFD_CLOEXEC)));
    if (f.fd < 0)
        return errnoToWin32(errno);
    markObjectFd(f.fd);
    const DWORD e = buildObject(&f, false, fresh);
    if (e == ERROR_SUCCESS)
        *out = f;
    return e;
}

namespace {

Name nameOf(const Object *o) {
    return Name{o->dirFd, o->name[0] ? o->name : nullptr};
}

void destroy(Object *o) {
    // In another process than the opener (a fork()ed child) the lock, if any is left, is the
    // opener's: converting it would take it from the opener or, failing, drop it.
    if (o->opener == getpid())
        releaseFile(&o->file, nameOf(o));
    else
        closeObjectFile(&o->file);
    closeFd(&o->dirFd);
    delete o;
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

// The path of fd in the calling thread's table, written without snprintf: this runs in a
// fork()ed child, where only async-signal-safe calls may be made.
void descriptorPathInChild(int fd, char (&path)[48]) {
    static const char prefix[] = "/proc/thread-self/fd/";
    char digits[12];
    int n = 0;
    do
        digits[n++] = char('0' + fd % 10);
    while ((fd /= 10) > 0);
    size_t at = sizeof prefix - 1;
    memcpy(path, prefix, at);
    while (n > 0)
        path[at++] = digits[--n];
    path[at] = '\0';
}

// In a fork()ed child, before it runs anything else: every object file's descriptor becomes a
// description of its own of the same file, holding no lock, so that the lock stays the
// opener's alone. A file that cannot be opened again gets /dev/null in its place: the child
// then cannot map it, but holds nothing either.
void dropInheritedLocks() {
    for (size_t word = 0; word < kMarkedFds / 32; ++word) {
        for (uint32_t bits = g_objectFds[word].load(std::memory_order_relaxed); bits != 0;
             bits &= bits - 1) {
            const int fd = int(word * 32) + __builtin_ctz(bits);
            const int flags = fcntl(fd, F_GETFL);
            if (flags < 0)
                continue;
            char path[48];
            descriptorPathInChild(fd, path);
            int copy = open(path, (flags & O_ACCMODE) | O_CLOEXEC);
            if (copy < 0)
                copy = open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (copy < 0)
                continue;
            dup3(copy, fd, O_CLOEXEC);
            close(copy);
        }
    }
}

// The layer's locks are held across fork(), so that the child never inherits one taken by a
// thread that the child does not have.
void lockForFork() {
    g_sweepMutex.lock();
    g_handles.mutex.lock();
}

void unlockInParent() {
    g_handles.mutex.unlock();
    g_sweepMutex.unlock();
}

void unlockInChild() {
    unlockInParent();
    dropInheritedLocks();
}

[[maybe_unused]] const int g_forkHandlers =
    pthread_atfork(lockForFork, unlockInParent, unlockInChild);

bool handleSlot(HANDLE h, uint32_t *slot) {
    uintptr_t v = reinterpret_cast<uintptr_t>(h);
    if (v == 0 || v % kHandleStride != 0 || v / kHandleStride > g_handles.used)
        return false;
    *slot = uint32_t(v / kHandleStride - 1);
    return g_handles.slots[*slot] != nullptr;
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
    o->opener = getpid();
    o->dirFd = n.dirFd;
    if (n.name)
        snprintf(o->name, sizeof o->name, "%s", n.name);
    if (kind == kKindMapping)
        o->size = load64(&file.header->size);
    HANDLE h = insertHandle(o);
    if (!h) {
        release(o);
        return failHandle(ERROR_NO_SYSTEM_RESOURCES);
    }
    return h;
}

}  // namespace

void release(Object *o) {
    if (o->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
        destroy(o);
}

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

// Creators report whether the name already existed, as on Windows.
HANDLE publishCreated(Kind kind, ObjectFile file, Name n, DWORD access, bool existed) {
    HANDLE h = publish(kind, file, n, access);
    if (h)
        SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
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

}  // namespace win32_posix

using namespace win32_posix;

BOOL CloseHandle(HANDLE hObject) {
    Object *o = removeHandle(hObject);
    if (!o)
        return failBool(ERROR_INVALID_HANDLE);
    release(o);
    return TRUE;
}

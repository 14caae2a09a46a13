// Objects and their files: the per-user directories of names, the object files with their
// header and holder locks, create, open and close of named objects, the sweep of stale names,
// and the handle table.
//
// A named object NAME is the file NAME, mode 0600, in one of the user's two directories of
// names, mode 0700: the runtime directory's or /dev/shm's. Every call looks in both, and a
// creator makes the object in the first only when neither has it. Directories and files not
// owned by the user, or open to anyone else, are refused, and every call on a name is made
// relative to the directory's checked descriptor, of which a process keeps one for all the
// handles in that directory. A file is built complete as an O_TMPFILE, its memory reserved,
// and then linkat()ed to its name: a visible name is always complete, and a creator that dies
// first leaves nothing. Unnamed sections are memfd files, in no directory at all.
//
// Lifetime: every handle owns a descriptor holding flock(LOCK_SH) on the file. Whoever closes a
// handle and then gets LOCK_EX is the last holder and unlinks the name. A file nobody holds any
// more (its holders died) is stale: the next creator or opener of its name unlinks it, and
// mapping calls sweep a few other names of each directory for stale files as they go.
//
// fork(): a child shares its parent's open file descriptions, and with them their locks. So
// the child's copies of the locked descriptors are replaced, as it starts, by descriptions of
// their own that hold nothing, and only the process that opened a handle lets go of its lock
// or removes the name: a child that closes a parent's handle only closes descriptors, and a
// child keeps no name alive once the process that opened it has ended.

#include "win32_posix_internal.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <mutex>
#include <new>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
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

struct DirectoryCache {
    std::mutex mutex;
    NamesDirectory *first = nullptr;
};
DirectoryCache g_directories;

// The shared record of the directory open as fd, which it takes over (closing fd when the
// process already has the directory open); NULL with errno set.
NamesDirectory *shareDirectory(int fd, const char *path) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        closeFailing(fd, errno);
        return nullptr;
    }
    std::unique_lock<std::mutex> lock(g_directories.mutex);
    for (NamesDirectory *d = g_directories.first; d; d = d->next) {
        if (d->dev == st.st_dev && d->ino == st.st_ino) {
            ++d->refs;
            lock.unlock();
            close(fd);
            return d;
        }
    }
    auto *d = new (std::nothrow) NamesDirectory;
    if (!d) {
        lock.unlock();
        closeFailing(fd, ENOMEM);
        return nullptr;
    }
    d->fd = fd;
    d->dev = st.st_dev;
    d->ino = st.st_ino;
    d->refs = 1;
    snprintf(d->path, sizeof d->path, "%s", path);
    d->next = g_directories.first;
    g_directories.first = d;
    return d;
}

void retainDirectory(NamesDirectory *d) {
    std::lock_guard<std::mutex> lock(g_directories.mutex);
    ++d->refs;
}

void releaseDirectory(NamesDirectory *d) {
    {
        std::lock_guard<std::mutex> lock(g_directories.mutex);
        if (--d->refs > 0)
            return;
        NamesDirectory **link = &g_directories.first;
        while (*link != d)
            link = &(*link)->next;
        *link = d->next;
    }
    close(d->fd);
    delete d;
}

// One directory of names as a call sees it. Only a missing entry (ENOENT, ENOTDIR) on the way
// to it is absence; a place refused as not the user's alone holds nothing of theirs; any other
// failure leaves it unknown whether the name is there.
enum class PlaceState { Usable, Absent, Refused, Unknown };

struct Place {
    PlaceState state = PlaceState::Absent;
    NamesDirectory *dir = nullptr;  // Usable: a reference held for the call
    DWORD error = ERROR_SUCCESS;    // Refused, Unknown: the failure of a call that needs it
    char path[48] = "";
    char why[96] = "";        // Absent, Refused, Unknown: for the lookup's text
    bool passedOver = false;  // no directory of the user's can be there: the other stands in
    bool found = false;
};

void placeFailed(Place *p, const char *what, int err) {
    const bool absent = err == ENOENT || err == ENOTDIR;
    p->state = absent ? PlaceState::Absent : PlaceState::Unknown;
    p->error = absent ? ERROR_FILE_NOT_FOUND : errnoToWin32(err);
    if (err == ENOENT)
        snprintf(p->why, sizeof p->why, "%s does not exist", what);
    else if (err == ENOTDIR)
        snprintf(p->why, sizeof p->why, "%s is not a directory", what);
    else
        snprintf(p->why, sizeof p->why, "%s: %s", what, strerror(err));
}

void placeRefused(Place *p, const char *why, const char *what) {
    p->state = PlaceState::Refused;
    p->error = ERROR_ACCESS_DENIED;
    snprintf(p->why, sizeof p->why, "%s %s", why, what);
}

// Opens the user's directory of names in parent as entry, making it first when create.
void openPlace(Place *p, int parent, const char *entry, bool create) {
    if (create && mkdirat(parent, entry, 0700) != 0 && errno != EEXIST) {
        placeFailed(p, p->path, errno);
        return;
    }
    const int fd = openOwnDirectory(parent, entry);
    if (fd < 0 && errno == EACCES) {
        placeRefused(p, "not the user's own", "directory");
        return;
    }
    if (fd < 0) {
        placeFailed(p, p->path, errno);
        return;
    }
    p->dir = shareDirectory(fd, p->path);
    if (!p->dir) {
        placeFailed(p, p->path, errno);
        return;
    }
    p->state = PlaceState::Usable;
}

// The user's runtime directory, which the system makes at login and where nobody else can
// create anything, when it is theirs alone: /run/user/UID/w32o.
void runtimePlace(Place *p, bool create) {
    const unsigned uid = unsigned(geteuid());
    char runtime[32];
    snprintf(runtime, sizeof runtime, "/run/user/%u", uid);
    snprintf(p->path, sizeof p->path, "%s/w32o", runtime);
    const int parent = open(runtime, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (parent < 0) {
        placeFailed(p, runtime, errno);
        p->passedOver = p->state == PlaceState::Absent;
        return;
    }
    struct stat st;
    if (fstat(parent, &st) != 0) {
        placeFailed(p, runtime, errno);
    } else if (st.st_uid != uid || (st.st_mode & 022) != 0) {
        // Not the user's runtime directory: /dev/shm stands in for it.
        placeRefused(p, st.st_uid != uid ? "another user owns" : "others may write to", runtime);
        p->passedOver = true;
    } else {
        openPlace(p, parent, "w32o", create);
    }
    close(parent);
}

// /dev/shm/w32o-UID. /dev/shm must be safe from renames by others: writable by them only when
// sticky and root's.
void sharedPlace(Place *p, bool create) {
    const uid_t uid = geteuid();
    snprintf(p->path, sizeof p->path, "/dev/shm/w32o-%u", unsigned(uid));
    const int parent = open("/dev/shm", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) {
        placeFailed(p, "/dev/shm", errno);
        return;
    }
    struct stat st;
    if (fstat(parent, &st) != 0) {
        placeFailed(p, "/dev/shm", errno);
    } else {
        const bool othersWrite = (st.st_mode & 022) != 0;
        const bool safe = st.st_uid == 0 ? !othersWrite || (st.st_mode & S_ISVTX)
                                         : st.st_uid == uid && !othersWrite;
        if (safe) {
            openPlace(p, parent, p->path + strlen("/dev/shm/"), create);
        } else if (ownerUnmapped(st.st_uid)) {
            placeRefused(p, "this user namespace cannot tell the owner of", "/dev/shm");
            p->error = ERROR_NONE_MAPPED;
        } else {
            placeRefused(p, "others may rename entries in", "/dev/shm");
        }
    }
    close(parent);
}

// Where one call looks for a name, in order: where a create makes it (the target) first.
struct Search {
    Place places[3];
    int count = 0;
    int target = -1;
    DWORD targetError = ERROR_SUCCESS;  // why there is no target
};

// The places of the user's directories of names. A creator makes its object in the runtime
// directory when it is usable, in /dev/shm when the runtime directory is absent or not the
// user's alone, and nowhere when it cannot tell; beside, when given, is the target instead.
// Each process of the user looks in every place it can see, so they meet wherever the object
// is, as long as both of them can see it.
void findPlaces(Search *s, bool create, NamesDirectory *beside) {
    Place runtime;
    runtimePlace(&runtime, create && !beside);
    const bool sharedFirst = runtime.passedOver;
    Place shared;
    sharedPlace(&shared, create && !beside && sharedFirst);
    if (beside) {
        Place &b = s->places[s->count++];
        retainDirectory(beside);
        b.dir = beside;
        b.state = PlaceState::Usable;
        snprintf(b.path, sizeof b.path, "%s", beside->path);
        s->target = 0;
    }
    s->places[s->count++] = sharedFirst ? shared : runtime;
    s->places[s->count++] = sharedFirst ? runtime : shared;
    if (beside)
        return;
    if (s->places[0].state == PlaceState::Usable)
        s->target = 0;
    else
        s->targetError = s->places[0].error;
}

void dropPlaces(Search *s) {
    for (int i = 0; i < s->count; ++i)
        if (s->places[i].dir)
            releaseDirectory(s->places[i].dir);
}

// A place a name can be looked in that has not been looked in already as another place: the
// runtime directory can be the directory beside.
bool searchable(const Search &s, int i) {
    if (s.places[i].state != PlaceState::Usable)
        return false;
    for (int j = 0; j < i; ++j)
        if (s.places[j].dir == s.places[i].dir)
            return false;
    return true;
}

thread_local char t_lookup[640];

// Writes what the search saw into the thread's lookup text.
void noteLookup(const Search &s, const char *name) {
    int used = snprintf(t_lookup, sizeof t_lookup, "%s:", name);
    const char *separator = " ";
    for (int i = 0; i < s.count; ++i) {
        const Place &p = s.places[i];
        if (p.state == PlaceState::Usable && !searchable(s, i))
            continue;
        if (used < 0 || size_t(used) >= sizeof t_lookup)
            return;
        char *at = t_lookup + used;
        const size_t room = sizeof t_lookup - size_t(used);
        int n = 0;
        if (p.found)
            n = snprintf(at, room, "%sin %s", separator, p.path);
        else if (p.state == PlaceState::Usable)
            n = snprintf(at, room, "%snot in %s", separator, p.path);
        else if (p.state == PlaceState::Absent)
            n = snprintf(at, room, "%s%s", separator, p.why);
        else if (p.state == PlaceState::Refused)
            n = snprintf(at, room, "%s%s not used: %s", separator, p.path, p.why);
        else
            n = snprintf(at, room, "%scannot look in %s: %s", separator, p.path, p.why);
        used += n;
        separator = "; ";
    }
}

// Validates a name. Windows accepts nearly any name; these are the ones that cannot name a
// plain file in the directory, with every dot-name kept out along with "." and "..".
bool validName(LPCSTR name) {
    if (!name)
        return false;
    size_t n = strnlen(name, kMaxNameLength + 1);
    return n > 0 && n <= kMaxNameLength && name[0] != '.' && !memchr(name, '/', n);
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

// Where the sweep of one directory stopped, kept for the two directories in use.
struct SweepCursor {
    dev_t dev = 0;
    ino_t ino = 0;
    long position = 0;
};

// A holder killed while its name never recurs would keep its memory for good: each mapping
// call looks at the next few names of a directory, going round it over successive calls.
std::mutex g_sweepMutex;

void sweepStale(const NamesDirectory &dir, const char *skip) {
    static SweepCursor cursors[2];
    std::lock_guard<std::mutex> lock(g_sweepMutex);
    // The directory swept last keeps cursors[1]; a new one takes the place of the older.
    if (cursors[1].dev != dir.dev || cursors[1].ino != dir.ino) {
        std::swap(cursors[0], cursors[1]);
        if (cursors[1].dev != dir.dev || cursors[1].ino != dir.ino)
            cursors[1] = SweepCursor{dir.dev, dir.ino, 0};
    }
    SweepCursor *cursor = &cursors[1];
    const int listFd = openat(dir.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0)
        return;
    DIR *d = fdopendir(listFd);
    if (!d) {
        close(listFd);
        return;
    }
    // At the end the look goes on from the start, once.
    seekdir(d, cursor->position);
    bool wrapped = cursor->position == 0;
    for (int seen = 0; seen < kSweepBatch;) {
        const dirent *e = readdir(d);
        if (!e && wrapped) {
            cursor->position = 0;
            closedir(d);
            return;
        }
        if (!e) {
            rewinddir(d);
            wrapped = true;
            continue;
        }
        if (e->d_name[0] == '.' || strcmp(e->d_name, skip) == 0)
            continue;
        ++seen;
        removeIfStale(dir.fd, e->d_name);
    }
    cursor->position = telldir(d);
    closedir(d);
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

// Opens the object of the name in the first place that has it, into *out, with *where its
// place. ERROR_FILE_NOT_FOUND when no place has it.
DWORD openInPlaces(Search *s, const char *name, Kind kind, int skip, ObjectFile *out, int *where) {
    for (int i = 0; i < s->count; ++i) {
        if (i == skip || !searchable(*s, i))
            continue;
        Place &p = s->places[i];
        const DWORD e = openExisting(Name{p.dir->fd, name}, kind, out);
        if (e != ERROR_FILE_NOT_FOUND) {
            p.found = true;
            *where = i;
            return e;
        }
    }
    return ERROR_FILE_NOT_FOUND;
}

// Why the name is in no place: a place that cannot be looked in might hold it.
DWORD notFound(const Search &s) {
    for (int i = 0; i < s.count; ++i)
        if (s.places[i].state == PlaceState::Unknown)
            return s.places[i].error;
    return s.target < 0 ? s.targetError : ERROR_FILE_NOT_FOUND;
}

// Opens the object of the name wherever it is, or creates it in the target place; *existed
// tells which. Every place is looked in first, so that one name never has two objects.
DWORD createNamed(Search *s, const char *name, const NewObject &fresh, ObjectFile *out, int *where,
                  bool *existed) {
    ObjectFile made;
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
        DWORD e = openInPlaces(s, name, fresh.kind, -1, out, where);
        if (e == ERROR_FILE_NOT_FOUND)
            e = notFound(*s);
        if (e != ERROR_FILE_NOT_FOUND || s->target < 0) {
            closeObjectFile(&made);
            *existed = e == ERROR_SUCCESS;
            return e;
        }
        if (fresh.kind == kKindMapping && fresh.size == 0)
            return ERROR_INVALID_PARAMETER;
        const Name n{s->places[s->target].dir->fd, name};
        if (made.fd < 0) {
            e = createUnlinked(n.dirFd, fresh, &made);
            if (e != ERROR_SUCCESS)
                return e;
        }
        // Linking fails with EEXIST when the name exists, whatever it is.
        char fdPath[48];
        descriptorPath(made.fd, fdPath);
        if (sys.linkat(AT_FDCWD, fdPath, n.dirFd, n.name, AT_SYMLINK_FOLLOW) == 0) {
            // A creator in another place may have looked in ours just before we linked: when
            // its object is there now, ours goes as a closing handle's would, and we use that.
            for (int i = 0; i < s->count; ++i) {
                ObjectFile theirs;
                if (i == s->target || !searchable(*s, i) ||
                    openExisting(Name{s->places[i].dir->fd, name}, fresh.kind, &theirs) !=
                        ERROR_SUCCESS)
                    continue;
                releaseFile(&made, n);
                s->places[i].found = true;
                *where = i;
                *out = theirs;
                *existed = true;
                return ERROR_SUCCESS;
            }
            s->places[s->target].found = true;
            *where = s->target;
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
    return o->dir ? Name{o->dir->fd, o->name} : Name{};
}

void destroy(Object *o) {
    // In another process than the opener (a fork()ed child) the lock, if any is left, is the
    // opener's: converting it would take it from the opener or, failing, drop it.
    if (o->opener == getpid())
        releaseFile(&o->file, nameOf(o));
    else
        closeObjectFile(&o->file);
    if (o->dir)
        releaseDirectory(o->dir);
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
    g_directories.mutex.lock();
    g_handles.mutex.lock();
}

void unlockInParent() {
    g_handles.mutex.unlock();
    g_directories.mutex.unlock();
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

// A new handle to an opened object file; a named one's (dir given) takes a reference to its
// directory. On failure the file is released as a closing handle would.
HANDLE publish(Kind kind, ObjectFile file, NamesDirectory *dir, const char *name, DWORD access) {
    Object *o = new (std::nothrow) Object;
    if (!o) {
        releaseFile(&file, dir ? Name{dir->fd, name} : Name{});
        return failHandle(ERROR_NOT_ENOUGH_MEMORY);
    }
    o->kind = kind;
    o->access = access;
    o->file = file;
    o->opener = getpid();
    if (dir) {
        retainDirectory(dir);
        o->dir = dir;
        snprintf(o->name, sizeof o->name, "%s", name);
    }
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

HANDLE publishCreated(Kind kind, ObjectFile file, DWORD access) {
    HANDLE h = publish(kind, file, nullptr, nullptr, access);
    if (h)
        SetLastError(ERROR_SUCCESS);
    return h;
}

namespace {

// Makes the call's search of the places, with the directory of beside's object as the target
// when beside is a named handle; false when beside is no handle at all.
bool startSearch(Search *s, bool create, HANDLE beside) {
    NamesDirectory *besideDir = nullptr;
    if (beside) {
        Object *o = acquire(beside, 0);
        if (!o)
            return false;
        besideDir = o->dir;
        if (besideDir)
            retainDirectory(besideDir);
        release(o);
    }
    findPlaces(s, create, besideDir);
    if (besideDir)
        releaseDirectory(besideDir);
    return true;
}

void sweepPlaces(const Search &s, const char *name) {
    for (int i = 0; i < s.count; ++i)
        if (searchable(s, i))
            sweepStale(*s.places[i].dir, name);
}

}  // namespace

// Creates the named object, or opens it when the name exists, as the Create* calls do; they
// report whether the name already existed, as on Windows.
HANDLE createNamedHandle(LPCSTR name, const NewObject &fresh, DWORD access, HANDLE beside) {
    if (!validName(name))
        return failHandle(ERROR_INVALID_NAME);
    Search s;
    if (!startSearch(&s, true, beside))
        return failHandle(ERROR_INVALID_HANDLE);
    if (fresh.kind == kKindMapping)
        sweepPlaces(s, name);
    ObjectFile file;
    int where = -1;
    bool existed = false;
    const DWORD e = createNamed(&s, name, fresh, &file, &where, &existed);
    noteLookup(s, name);
    HANDLE h = e == ERROR_SUCCESS ? publish(fresh.kind, file, s.places[where].dir, name, access)
                                  : failHandle(e);
    if (h)
        SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    dropPlaces(&s);
    return h;
}

HANDLE openNamedHandle(LPCSTR name, Kind kind, DWORD access) {
    if (!validName(name))
        return failHandle(ERROR_INVALID_NAME);
    Search s;
    startSearch(&s, false, nullptr);
    if (kind == kKindMapping)
        sweepPlaces(s, name);
    ObjectFile file;
    int where = -1;
    DWORD e = openInPlaces(&s, name, kind, -1, &file, &where);
    if (e == ERROR_FILE_NOT_FOUND)
        e = notFound(s);
    noteLookup(s, name);
    HANDLE h =
        e == ERROR_SUCCESS ? publish(kind, file, s.places[where].dir, name, access) : failHandle(e);
    dropPlaces(&s);
    return h;
}

namespace {

// This process's holders of the file: its handles to it. A fork()ed child's copies of its
// parent's handles hold no lock.
DWORD ownHolders(const struct stat &st) {
    const pid_t self = getpid();
    DWORD count = 0;
    std::lock_guard<std::mutex> lock(g_handles.mutex);
    for (uint32_t slot = 0; slot < g_handles.used; ++slot) {
        const Object *o = g_handles.slots[slot];
        struct stat mine;
        if (o && o->opener == self && o->name[0] != '\0' && o->file.fd >= 0 &&
            fstat(o->file.fd, &mine) == 0 && mine.st_dev == st.st_dev && mine.st_ino == st.st_ino)
            ++count;
    }
    return count;
}

// The processes other than this one that hold the file, as the kernel lists their flocks
// with the file's device and inode. The list is made a page at a time while locks come and
// go, so one pass can miss a line or read one twice: each pass counts distinct processes,
// and the most of a few passes is taken.
DWORD otherHolderProcesses(const struct stat &st, DWORD *count) {
    char wanted[64];
    snprintf(wanted, sizeof wanted, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
             static_cast<unsigned long long>(st.st_ino));
    const pid_t self = getpid();
    DWORD most = 0;
    for (int pass = 0; pass < 3; ++pass) {
        FILE *locks = fopen("/proc/locks", "re");
        if (!locks)
            return errnoToWin32(errno);
        pid_t seen[64];
        DWORD distinct = 0;
        char line[256];
        while (fgets(line, sizeof line, locks)) {
            // "N: FLOCK ADVISORY READ PID MAJ:MIN:INODE 0 EOF"; a waiter's line has "->".
            char type[16], device[64];
            int pid = 0;
            if (strstr(line, "->") != nullptr ||
                sscanf(line, "%*s %15s %*s %*s %d %63s", type, &pid, device) != 3 ||
                strcmp(type, "FLOCK") != 0 || strcmp(device, wanted) != 0 || pid == self)
                continue;
            const DWORD known = std::min<DWORD>(distinct, DWORD(std::size(seen)));
            if (std::find(seen, seen + known, pid_t(pid)) != seen + known)
                continue;
            if (distinct < std::size(seen))
                seen[distinct] = pid;
            ++distinct;
        }
        fclose(locks);
        most = distinct > most ? distinct : most;
    }
    *count = most;
    return ERROR_SUCCESS;
}

// The holders of a file: each handle's descriptor holds one shared flock. This process's
// handles are counted each; another process counts once, however many it holds.
DWORD countFlockHolders(const struct stat &st, DWORD *count) {
    DWORD others = 0;
    const DWORD e = otherHolderProcesses(st, &others);
    if (e != ERROR_SUCCESS)
        return e;
    *count = ownHolders(st) + others;
    return ERROR_SUCCESS;
}

}  // namespace

}  // namespace win32_posix

using namespace win32_posix;

const char *lastNameLookup() {
    return t_lookup;
}

DWORD listObjectNames(LPCSTR prefix, ObjectNameVisitor visit, void *context) {
    if (!prefix || !visit)
        return ERROR_INVALID_PARAMETER;
    // Every place a producer would look in, as a name may be in either.
    Search search;
    startSearch(&search, false, nullptr);
    const size_t length = strlen(prefix);
    DWORD e = ERROR_SUCCESS;
    bool going = true;
    for (int i = 0; i < search.count && going; ++i) {
        if (!searchable(search, i))
            continue;
        // A descriptor of its own: a dup would share the position that readdir moves.
        const int fd = openat(search.places[i].dir->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR *dir = fd >= 0 ? fdopendir(fd) : nullptr;
        if (!dir) {
            e = errnoToWin32(errno);
            if (fd >= 0)
                close(fd);
            break;
        }
        while (const dirent *entry = readdir(dir)) {
            if (strncmp(entry->d_name, prefix, length) == 0 && !visit(entry->d_name, context)) {
                going = false;
                break;
            }
        }
        closedir(dir);
    }
    dropPlaces(&search);
    return e;
}

DWORD objectNamesDirectory(char *path, size_t size) {
    if (!path || size == 0)
        return ERROR_INVALID_PARAMETER;
    Search search;
    findPlaces(&search, false, nullptr);
    // A place missing only its directory of names is where a create makes that directory.
    const Place &first = search.places[0];
    DWORD e = first.state == PlaceState::Usable || first.state == PlaceState::Absent ? ERROR_SUCCESS
                                                                                     : first.error;
    if (e == ERROR_SUCCESS && snprintf(path, size, "%s", first.path) >= int(size))
        e = ERROR_INSUFFICIENT_BUFFER;
    dropPlaces(&search);
    return e;
}

DWORD countObjectHandles(HANDLE hObject, DWORD *count) {
    if (!count)
        return ERROR_INVALID_PARAMETER;
    Object *o = acquire(hObject, 0);
    if (!o)
        return ERROR_INVALID_HANDLE;
    DWORD e = ERROR_INVALID_HANDLE;
    struct stat st;
    if (o->name[0] != '\0' && o->file.fd >= 0)
        e = fstat(o->file.fd, &st) == 0 ? countFlockHolders(st, count) : errnoToWin32(errno);
    release(o);
    return e;
}

namespace {

// One place's look at a name, with no lock taken: ERROR_FILE_NOT_FOUND when the name is not
// there or its holders all died.
DWORD peekInPlace(int dirFd, LPCSTR name, Kind kind, void *data, DWORD size, DWORD *holders) {
    const int fd = sys.openat(dirFd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return ERROR_FILE_NOT_FOUND;
        return errno == ELOOP ? ERROR_INVALID_HANDLE : errnoToWin32(errno);
    }
    Header header{};
    struct stat st;
    DWORD e = ERROR_SUCCESS;
    if (fstat(fd, &st) != 0)
        e = errnoToWin32(errno);
    else if (!ownedByUserOnly(st))
        e = ERROR_ACCESS_DENIED;
    else if (!S_ISREG(st.st_mode) || st.st_size < off_t(kHeaderSize) + off_t(size) ||
             pread(fd, &header, sizeof header, 0) != ssize_t(sizeof header) ||
             header.magic != kMagic || header.kind != kind || header.size < size ||
             (size > 0 && pread(fd, data, size, off_t(kHeaderSize)) != ssize_t(size)))
        e = ERROR_INVALID_HANDLE;
    else
        e = countFlockHolders(st, holders);
    close(fd);
    return e == ERROR_SUCCESS && *holders == 0 ? ERROR_FILE_NOT_FOUND : e;
}

}  // namespace

DWORD peekNamedObject(LPCSTR name, void *data, DWORD size, DWORD *holders) {
    if (!holders || (size > 0 && !data))
        return ERROR_INVALID_PARAMETER;
    if (!validName(name))
        return ERROR_INVALID_NAME;
    const Kind kind = size > 0 ? kKindMapping : kKindEvent;
    Search s;
    startSearch(&s, false, nullptr);
    DWORD e = ERROR_FILE_NOT_FOUND;
    for (int i = 0; i < s.count && e == ERROR_FILE_NOT_FOUND; ++i)
        if (searchable(s, i))
            e = peekInPlace(s.places[i].dir->fd, name, kind, data, size, holders);
    dropPlaces(&s);
    return e;
}

BOOL CloseHandle(HANDLE hObject) {
    Object *o = removeHandle(hObject);
    if (!o)
        return failBool(ERROR_INVALID_HANDLE);
    release(o);
    return TRUE;
}

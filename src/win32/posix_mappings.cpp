// Mappings: sections, the memory reserved for them, and their views.

#include "win32_posix_internal.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

namespace win32_posix {

namespace {

constexpr uint64_t kMaxDataSize = uint64_t(INT64_MAX) - kHeaderSize;
constexpr uint64_t kAllocationGranularity = 65536;
// Paths of cgroup files are at most this long; a cgroup whose files' paths do not fit cannot
// be checked (as if it had no limit), and neither can one whose mount or path in
// /proc/self/mountinfo or /proc/self/cgroup does not fit.
constexpr size_t kPathMax = PATH_MAX;
// The longest name of a cgroup file read below, with its slash.
constexpr size_t kLongestFile = sizeof "/memory.limit_in_bytes";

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
    char path[kPathMax + kLongestFile];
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
    char path[kPathMax + kLongestFile];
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

// The lines of a file one by one, each whole however long it is.
struct Lines {
    FILE *file;
    char *line = nullptr;
    size_t capacity = 0;

    explicit Lines(const char *path) : file(fopen(path, "re")) {}
    ~Lines() {
        free(line);
        if (file)
            fclose(file);
    }
    Lines(const Lines &) = delete;
    Lines &operator=(const Lines &) = delete;

    char *next() {
        if (!file || getline(&line, &capacity, file) < 0)
            return nullptr;
        line[strcspn(line, "\n")] = '\0';
        return line;
    }
};

// Copies a text into out; false when it does not fit.
bool copyFitting(const char *text, char (&out)[kPathMax]) {
    return size_t(snprintf(out, sizeof out, "%s", text)) < sizeof out;
}

// The path of this process's memory cgroup within its hierarchy, from /proc/self/cgroup:
// cgroup v1's memory controller when it has one, else the v2 group.
bool memoryCgroupPath(char (&path)[kPathMax], bool *v1) {
    Lines cgroups("/proc/self/cgroup");
    bool found = false;
    for (char *line; (line = cgroups.next()) != nullptr;) {
        char *controllers = strchr(line, ':');
        char *where = controllers ? strchr(controllers + 1, ':') : nullptr;
        if (!where)
            continue;
        *where++ = '\0';
        ++controllers;
        if (!found && strncmp(line, "0:", 2) == 0 && *controllers == '\0') {
            found = copyFitting(where, path);
            *v1 = false;
            if (!found)
                return false;
        }
        char *names = nullptr;
        for (char *c = strtok_r(controllers, ",", &names); c; c = strtok_r(nullptr, ",", &names))
            if (strcmp(c, "memory") == 0) {
                *v1 = true;
                return copyFitting(where, path);
            }
    }
    return found;
}

// The next space-separated field of a mountinfo line, its octal escapes (\040 for a space)
// undone, into out; false when there is none or it does not fit.
bool mountField(char **line, char (&out)[kPathMax]) {
    char *p = *line + strspn(*line, " ");
    if (*p == '\0')
        return false;
    size_t used = 0;
    for (; *p != '\0' && *p != ' '; ++p) {
        if (used + 1 >= sizeof out)
            return false;
        if (p[0] == '\\' && p[1] >= '0' && p[1] <= '3' && p[2] >= '0' && p[2] <= '7' &&
            p[3] >= '0' && p[3] <= '7') {
            out[used++] = char((p[1] - '0') * 64 + (p[2] - '0') * 8 + (p[3] - '0'));
            p += 3;
        } else {
            out[used++] = *p;
        }
    }
    out[used] = '\0';
    *line = p;
    return true;
}

// Moves past count space-separated fields; false when the line has fewer.
bool skipFields(char **line, int count) {
    for (char *p = *line; count > 0; --count) {
        p += strspn(p, " ");
        if (*p == '\0')
            return false;
        p += strcspn(p, " ");
        *line = p;
    }
    return true;
}

// Where this process's memory cgroup is mounted: its directory, and the length of the
// mount point, above which the hierarchy is not visible.
bool memoryCgroup(char (&dir)[kPathMax], size_t *topLength, bool *v1) {
    char path[kPathMax];
    if (!memoryCgroupPath(path, v1))
        return false;
    Lines mounts("/proc/self/mountinfo");
    for (char *line; (line = mounts.next()) != nullptr;) {
        // ID PARENT MAJOR:MINOR ROOT POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPEROPTIONS
        char *dash = strstr(line, " - ");
        if (!dash)
            continue;
        *dash = '\0';
        char *rest = dash + 3;
        char root[kPathMax];
        char point[kPathMax];
        char type[kPathMax];
        char options[kPathMax];
        if (!skipFields(&line, 3) || !mountField(&line, root) || !mountField(&line, point) ||
            !mountField(&rest, type) || !skipFields(&rest, 1) || !mountField(&rest, options))
            continue;
        const bool match =
            *v1 ? strcmp(type, "cgroup") == 0 &&
                      (strncmp(options, "memory", 6) == 0 || strstr(options, ",memory"))
                : strcmp(type, "cgroup2") == 0;
        const size_t rootLength = strcmp(root, "/") == 0 ? 0 : strlen(root);
        if (!match || strncmp(path, root, rootLength) != 0)
            continue;
        const size_t length = size_t(snprintf(dir, sizeof dir, "%s%s", point, path + rootLength));
        *topLength = strlen(point);
        return length + kLongestFile <= sizeof dir;
    }
    return false;
}

// What the memory cgroups of this process can still take before their limits: the least,
// over the cgroup and its ancestors, of limit less use plus the page cache it could drop.
// UINT64_MAX when no limit applies or none can be read.
uint64_t cgroupHeadroom() {
    char dir[kPathMax];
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

}  // namespace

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

}  // namespace win32_posix

using namespace win32_posix;

namespace {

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

// Held across fork(), so that a child never inherits it taken by a thread it does not have.
[[maybe_unused]] const int g_forkHandlers = pthread_atfork(
    [] { views().mutex.lock(); }, [] { views().mutex.unlock(); }, [] { views().mutex.unlock(); });

HANDLE createMapping(HANDLE beside, DWORD flProtect, DWORD dwMaximumSizeHigh,
                     DWORD dwMaximumSizeLow, LPCSTR lpName) {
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
        return publishCreated(kKindMapping, file, access);
    }
    return createNamedHandle(lpName, fresh, access, beside);
}

}  // namespace

HANDLE CreateFileMappingA(HANDLE hFile, LPSECURITY_ATTRIBUTES, DWORD flProtect,
                          DWORD dwMaximumSizeHigh, DWORD dwMaximumSizeLow, LPCSTR lpName) {
    // Only sections backed by the paging file: there are no Win32 file handles here to map.
    if (hFile != INVALID_HANDLE_VALUE)
        return failHandle(ERROR_INVALID_PARAMETER);
    return createMapping(nullptr, flProtect, dwMaximumSizeHigh, dwMaximumSizeLow, lpName);
}

HANDLE createFileMappingBeside(HANDLE beside, DWORD flProtect, DWORD dwMaximumSizeHigh,
                               DWORD dwMaximumSizeLow, LPCSTR lpName) {
    return createMapping(beside, flProtect, dwMaximumSizeHigh, dwMaximumSizeLow, lpName);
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
    void *base =
        record ? mapObject(fd, o->name[0] != '\0', size_t(bytes + skip),
                           write ? PROT_READ | PROT_WRITE : PROT_READ, off_t(fileOffset - skip))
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

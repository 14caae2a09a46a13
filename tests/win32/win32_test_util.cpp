#include "win32_test_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "raw_channel.h"

namespace w32test {

std::string shmDir() {
    return rawchannel::objectDirectory();
}

std::string shmPath(const std::string &name) {
    return shmDir() + "/" + name;
}

bool shmExists(const std::string &name) {
    return access(shmPath(name).c_str(), F_OK) == 0;
}

namespace {

bool readAt(const std::string &name, off_t offset, void *out, size_t n) {
    int fd = open(shmPath(name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = pread(fd, out, n, offset) == ssize_t(n);
    close(fd);
    return ok;
}

}  // namespace

uint32_t readU32(const std::string &name, off_t offset) {
    unsigned char b[4] = {};
    EXPECT_TRUE(readAt(name, offset, b, sizeof b)) << name;
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

uint64_t readU64(const std::string &name, off_t offset) {
    return uint64_t(readU32(name, offset)) | uint64_t(readU32(name, offset + 4)) << 32;
}

int plantObject(const std::string &name, uint32_t kind, uint64_t dataSize, mode_t mode) {
    return plantObjectIn(shmDir(), name, kind, dataSize, mode);
}

int plantObjectIn(const std::string &dir, const std::string &name, uint32_t kind, uint64_t dataSize,
                  mode_t mode) {
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return -1;
    // Made under a dot-name, which sweeps pass over, and named once held: a sweep by another
    // process would otherwise take the file, complete but not yet locked, for a stale one.
    const std::string building = dir + "/." + name;
    int fd = open(building.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    unsigned char header[32] = {};
    const uint64_t fields[] = {kMagic, kind, dataSize};
    const int offsets[] = {0, 4, 8};
    const int widths[] = {4, 4, 8};
    for (int f = 0; f < 3; ++f)
        for (int b = 0; b < widths[f]; ++b)
            header[offsets[f] + b] = (unsigned char)(fields[f] >> (8 * b));
    bool ok = pwrite(fd, header, sizeof header, 0) == ssize_t(sizeof header) &&
              ftruncate(fd, off_t(kHeaderSize + dataSize)) == 0 && fchmod(fd, mode) == 0 &&
              flock(fd, LOCK_SH) == 0 && link(building.c_str(), (dir + "/" + name).c_str()) == 0;
    unlink(building.c_str());
    if (!ok) {
        close(fd);
        return -1;
    }
    return fd;
}

std::vector<std::string> listDir(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

uint64_t usedBytes(const std::string &path) {
    struct statvfs st {};
    EXPECT_EQ(statvfs(path.c_str(), &st), 0) << path;
    return uint64_t(st.f_blocks - st.f_bfree) * st.f_frsize;
}

PrivateRun inPrivateShm(size_t sizeKb, const std::function<void()> &body) {
    constexpr int kUnavailable = 77;
    if (geteuid() != 0)
        return PrivateRun::Unavailable;
    const std::string options = "size=" + std::to_string(sizeKb) + "k,mode=1777";
    // The child prints its failures: nothing of the parent's may be pending to print twice.
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = spawn([&] {
        if (unshare(CLONE_NEWNS | CLONE_NEWPID) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
            return kUnavailable;
        // Runtime directories hidden, so that the names live in this /dev/shm.
        struct stat st {};
        if (stat("/run/user", &st) == 0 &&
            mount("tmpfs", "/run/user", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
            return kUnavailable;
        // The body runs as the first process of a pid namespace of its own: whatever it
        // leaves running dies with it.
        const pid_t init = fork();
        if (init == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            body();
            fflush(stdout);
            fflush(stderr);
            _exit(::testing::Test::HasFailure() ? 1 : 0);
        }
        const int status = init < 0 ? 0 : reap(init);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
    });
    const int status = reap(pid);
    if (exitedWith(status, kUnavailable))
        return PrivateRun::Unavailable;
    return exitedWith(status, 0) ? PrivateRun::Passed : PrivateRun::Failed;
}

void PrintTo(PrivateRun run, std::ostream *os) {
    *os << (run == PrivateRun::Passed   ? "passed"
            : run == PrivateRun::Failed ? "failed (the child's failures are printed above)"
                                        : "unavailable");
}

int64_t monotonicMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int openFdCount() {
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        return -1;
    int n = 0;
    while (readdir(d))
        ++n;
    closedir(d);
    return n;
}

pid_t spawn(const std::function<int()> &body) {
    pid_t pid = fork();
    if (pid == 0) {
        alarm(30);
        _exit(body());
    }
    return pid;
}

int reap(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

bool exitedWith(int status, int code) {
    return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

Pipe makePipe() {
    int fds[2] = {-1, -1};
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    return Pipe{fds[0], fds[1]};
}

void closePipe(Pipe *p) {
    if (p->readFd >= 0)
        close(p->readFd);
    if (p->writeFd >= 0)
        close(p->writeFd);
    *p = Pipe{};
}

bool signalPipe(const Pipe &p) {
    char c = 1;
    return write(p.writeFd, &c, 1) == 1;
}

bool awaitPipe(const Pipe &p) {
    pollfd pfd{p.readFd, POLLIN, 0};
    char c;
    return poll(&pfd, 1, kSafetyMs) == 1 && read(p.readFd, &c, 1) == 1;
}

std::string Win32Test::name(const char *tag, size_t padTo) {
    static std::atomic<int> counter{0};
    std::string n =
        "w32t-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + "-" + tag;
    if (n.size() < padTo)
        n.append(padTo - n.size(), 'x');
    names_.push_back(n);
    return n;
}

void Win32Test::TearDown() {
    for (const std::string &n : names_)
        unlink(shmPath(n).c_str());
}

namespace {

HANDLE createMapping(const char *name) {
    return CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 65536, name);
}

HANDLE openMapping(const char *name) {
    return OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name);
}

void expectMappingShared(HANDLE a, HANDLE b) {
    static unsigned stamp = 0x5eed0000;
    ++stamp;
    auto *va = static_cast<unsigned *>(MapViewOfFile(a, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    auto *vb = static_cast<unsigned *>(MapViewOfFile(b, FILE_MAP_READ, 0, 0, 0));
    ASSERT_NE(va, nullptr);
    ASSERT_NE(vb, nullptr);
    va[100] = stamp;
    EXPECT_EQ(vb[100], stamp);
    UnmapViewOfFile(va);
    UnmapViewOfFile(vb);
}

HANDLE createEvent(const char *name) {
    return CreateEventA(nullptr, FALSE, FALSE, name);
}

HANDLE openEvent(const char *name) {
    return OpenEventA(EVENT_ALL_ACCESS, FALSE, name);
}

void expectEventShared(HANDLE a, HANDLE b) {
    ASSERT_EQ(WaitForSingleObject(b, 0), WAIT_TIMEOUT);
    ASSERT_TRUE(SetEvent(a));
    EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);
}

}  // namespace

const KindOps kMappingOps{"Mapping", 1, 65536, createMapping, openMapping, expectMappingShared};
const KindOps kEventOps{"Event", 2, 0, createEvent, openEvent, expectEventShared};

const KindOps &otherKind(const KindOps &ops) {
    return &ops == &kMappingOps ? kEventOps : kMappingOps;
}

void PrintTo(const KindOps *ops, std::ostream *os) {
    *os << ops->label;
}

}  // namespace w32test

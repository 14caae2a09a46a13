// Failing system calls, injected through the layer's call table, and the errno translation.
#include "win32_posix_internal.h"
#include "win32_test_util.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace w32test;
using win32_posix::sys;

namespace {

TEST(ErrnoTranslationTest, MapsErrnoToWin32Codes) {
    const struct {
        int err;
        DWORD code;
    } cases[] = {
        {ENOENT, ERROR_FILE_NOT_FOUND},
        {EACCES, ERROR_ACCESS_DENIED},
        {EPERM, ERROR_ACCESS_DENIED},
        {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
        {EFBIG, ERROR_NOT_ENOUGH_MEMORY},
        {EWOULDBLOCK, ERROR_BUSY},
        {EEXIST, ERROR_ALREADY_EXISTS},
        {EINVAL, ERROR_INVALID_PARAMETER},
        {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
        {ENFILE, ERROR_TOO_MANY_OPEN_FILES},
        {ENOSPC, ERROR_DISK_FULL},
        {ENAMETOOLONG, ERROR_INVALID_NAME},
        {EOPNOTSUPP, ERROR_NOT_SUPPORTED},
        {EROFS, ERROR_WRITE_PROTECT},
        {EIO, ERROR_GEN_FAILURE},
        {ENOLCK, ERROR_GEN_FAILURE},
        {0, ERROR_GEN_FAILURE},
    };
    for (const auto &c : cases)
        EXPECT_EQ(win32_posix::errnoToWin32(c.err), c.code) << strerror(c.err);
}

// CreateFile fails opens that create a file, OpenFile those that open one; None fails nothing.
enum class Call { None, CreateFile, OpenFile, Fallocate, Mmap, Linkat, Flock, PthreadCreate };

// The fakes fail the selected call with g_errno and pass everything else to the real calls.
Call g_failing;
int g_errno;
// Run once, right after the next shared lock that a handle takes.
std::function<void()> g_afterSharedLock;

int fakeOpenat(int dirFd, const char *path, int flags, mode_t mode) {
    const bool creates = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE;
    if (g_failing == (creates ? Call::CreateFile : Call::OpenFile)) {
        errno = g_errno;
        return -1;
    }
    return sys.openat.real(dirFd, path, flags, mode);
}

int fakeFallocate(int fd, int mode, off_t offset, off_t length) {
    if (g_failing == Call::Fallocate) {
        errno = g_errno;
        return -1;
    }
    return sys.fallocate.real(fd, mode, offset, length);
}

void *fakeMmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset) {
    if (g_failing == Call::Mmap) {
        errno = g_errno;
        return MAP_FAILED;
    }
    return sys.mmap.real(addr, length, prot, flags, fd, offset);
}

int fakeLinkat(int fromDir, const char *from, int toDir, const char *to, int flags) {
    if (g_failing == Call::Linkat) {
        errno = g_errno;
        return -1;
    }
    return sys.linkat.real(fromDir, from, toDir, to, flags);
}

int fakeFlock(int fd, int operation) {
    if (g_failing == Call::Flock) {
        errno = g_errno;
        return -1;
    }
    const int rc = sys.flock.real(fd, operation);
    if (rc == 0 && (operation & ~LOCK_NB) == LOCK_SH && g_afterSharedLock) {
        std::function<void()> hook = std::move(g_afterSharedLock);
        g_afterSharedLock = nullptr;
        hook();
    }
    return rc;
}

int fakePthreadCreate(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *),
                      void *arg) {
    if (g_failing == Call::PthreadCreate)
        return g_errno;
    return sys.pthread_create.real(thread, attr, start, arg);
}

class FaultTest : public Win32Test {
protected:
    void TearDown() override {
        win32_posix::resetSysCalls();
        g_afterSharedLock = nullptr;
        Win32Test::TearDown();
    }
    // Routes the calls through the fakes, failing call with err.
    void inject(Call call, int err) {
        g_failing = call;
        g_errno = err;
        sys.openat.call = fakeOpenat;
        sys.fallocate.call = fakeFallocate;
        sys.mmap.call = fakeMmap;
        sys.linkat.call = fakeLinkat;
        sys.flock.call = fakeFlock;
        sys.pthread_create.call = fakePthreadCreate;
    }
    void restore() { win32_posix::resetSysCalls(); }
};

struct Fault {
    const char *label;
    Call call;
    int err;
    DWORD code;
};

// A failure while creating a fresh object leaves no descriptor and no name.
TEST_F(FaultTest, AFailedCreationLeavesNothingBehind) {
    const Fault faults[] = {
        {"open", Call::CreateFile, EMFILE, ERROR_TOO_MANY_OPEN_FILES},
        {"fallocate full", Call::Fallocate, ENOSPC, ERROR_DISK_FULL},
        {"fallocate over a limit", Call::Fallocate, EFBIG, ERROR_NOT_ENOUGH_MEMORY},
        {"mmap", Call::Mmap, ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
        {"flock", Call::Flock, ENOLCK, ERROR_GEN_FAILURE},
        {"linkat", Call::Linkat, EPERM, ERROR_ACCESS_DENIED},
        // FUSE and old kernels: no O_TMPFILE, said as such rather than as a generic failure.
        {"O_TMPFILE unsupported", Call::CreateFile, EOPNOTSUPP, ERROR_NOT_SUPPORTED},
        {"O_TMPFILE unknown", Call::CreateFile, EISDIR, ERROR_NOT_SUPPORTED},
    };
    for (const KindOps *kind : {&kMappingOps, &kEventOps}) {
        for (const Fault &f : faults) {
            SCOPED_TRACE(testing::Message() << kind->label << " " << f.label);
            const std::string n = name("fresh");
            const int fds = openFdCount();
            inject(f.call, f.err);
            SetLastError(ERROR_SUCCESS);
            EXPECT_EQ(kind->create(n.c_str()), nullptr);
            EXPECT_EQ(GetLastError(), f.code);
            restore();
            EXPECT_EQ(openFdCount(), fds);
            EXPECT_FALSE(shmExists(n));
            HANDLE h = kind->create(n.c_str());
            ASSERT_NE(h, nullptr);
            EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
            EXPECT_TRUE(CloseHandle(h));
        }
    }
}

// A failure while opening an existing object leaves no descriptor and, in particular, no
// holder lock: the name still goes with the real holder's last handle.
TEST_F(FaultTest, AFailedOpenLeavesNoHolderBehind) {
    const Fault faults[] = {
        {"open", Call::OpenFile, EACCES, ERROR_ACCESS_DENIED},
        {"mmap", Call::Mmap, ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
        {"flock", Call::Flock, ENOLCK, ERROR_GEN_FAILURE},
    };
    for (const KindOps *kind : {&kMappingOps, &kEventOps}) {
        for (const Fault &f : faults) {
            for (bool viaCreate : {false, true}) {
                SCOPED_TRACE(testing::Message()
                             << kind->label << " " << f.label << (viaCreate ? " create" : " open"));
                const std::string n = name("existing");
                HANDLE holder = kind->create(n.c_str());
                ASSERT_NE(holder, nullptr);
                const int fds = openFdCount();
                inject(f.call, f.err);
                SetLastError(ERROR_SUCCESS);
                EXPECT_EQ(viaCreate ? kind->create(n.c_str()) : kind->open(n.c_str()), nullptr);
                EXPECT_EQ(GetLastError(), f.code);
                restore();
                EXPECT_EQ(openFdCount(), fds);
                EXPECT_TRUE(shmExists(n));
                EXPECT_TRUE(CloseHandle(holder));
                EXPECT_FALSE(shmExists(n));
            }
        }
    }
}

TEST_F(FaultTest, AFailedViewMapReportsTheError) {
    HANDLE h = kMappingOps.create(name("view").c_str());
    ASSERT_NE(h, nullptr);
    inject(Call::Mmap, ENOMEM);
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    restore();
    void *v = MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, 0);
    EXPECT_NE(v, nullptr);
    EXPECT_TRUE(UnmapViewOfFile(v));
    EXPECT_TRUE(CloseHandle(h));
}

std::atomic<bool> g_ran{false};

DWORD WINAPI markRan(LPVOID) {
    g_ran = true;
    return 0;
}

TEST_F(FaultTest, AFailedThreadStartReportsNotEnoughMemory) {
    g_ran = false;  // a repeated run starts afresh
    inject(Call::PthreadCreate, EAGAIN);
    SetLastError(ERROR_SUCCESS);
    DWORD id = 0;
    EXPECT_EQ(CreateThread(nullptr, 0, markRan, nullptr, 0, &id), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(id, 0u);
    restore();
    EXPECT_FALSE(g_ran.load());
    HANDLE t = CreateThread(nullptr, 0, markRan, nullptr, 0, nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(g_ran.load());
    EXPECT_TRUE(CloseHandle(t));
}

// The line of /proc/self/maps that maps address.
std::string mapsLineOf(const void *address) {
    std::ifstream maps("/proc/self/maps");
    const uintptr_t at = reinterpret_cast<uintptr_t>(address);
    for (std::string line; std::getline(maps, line);) {
        unsigned long long start = 0, end = 0;
        if (sscanf(line.c_str(), "%llx-%llx", &start, &end) == 2 && start <= at && at < end)
            return line;
    }
    return "";
}

// An unnamed mapping is shared through its handle only: its file is in no directory.
DWORD WINAPI doNothing(LPVOID) {
    return 0;
}

// A process whose 65,536 handles are all taken fails every call that makes one with
// ERROR_NO_SYSTEM_RESOURCES, as Windows does when a process's handle table is full, and leaves
// no name or descriptor behind; a closed handle makes room again.
TEST_F(FaultTest, AFullHandleTableIsSaidAsSuchAndLeavesNothing) {
    const std::string existing = name("existing");
    const std::string fresh = name("fresh");
    HANDLE held = kEventOps.create(existing.c_str());
    ASSERT_NE(held, nullptr);
    std::vector<HANDLE> fillers;
    for (;;) {
        auto *o = new win32_posix::Object;
        o->kind = win32_posix::kKindThread;
        HANDLE h = win32_posix::insertHandle(o);
        if (!h) {
            delete o;
            break;
        }
        fillers.push_back(h);
    }
    EXPECT_GT(fillers.size(), 65000u);
    const int fdsBefore = openFdCount();
    const struct {
        const char *what;
        std::function<HANDLE()> make;
    } calls[] = {
        {"an unnamed event", [] { return CreateEventA(nullptr, FALSE, FALSE, nullptr); }},
        {"a new named event", [&] { return kEventOps.create(fresh.c_str()); }},
        {"an existing event", [&] { return kEventOps.open(existing.c_str()); }},
        {"an unnamed mapping",
         [] {
             return CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096,
                                       nullptr);
         }},
        {"a new named mapping", [&] { return kMappingOps.create(fresh.c_str()); }},
        {"a thread", [] { return CreateThread(nullptr, 0, doNothing, nullptr, 0, nullptr); }},
    };
    for (const auto &c : calls) {
        SCOPED_TRACE(c.what);
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(c.make(), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_NO_SYSTEM_RESOURCES);
        EXPECT_FALSE(shmExists(fresh));
        EXPECT_EQ(openFdCount(), fdsBefore);
    }
    win32_posix::release(win32_posix::removeHandle(fillers.back()));
    fillers.pop_back();
    HANDLE room = kEventOps.create(fresh.c_str());
    EXPECT_NE(room, nullptr);
    EXPECT_TRUE(room && CloseHandle(room));
    for (HANDLE h : fillers)
        win32_posix::release(win32_posix::removeHandle(h));
    EXPECT_TRUE(CloseHandle(held));
}

TEST_F(FaultTest, AnUnnamedMappingHasNoFileName) {
    SetLastError(ERROR_ALREADY_EXISTS);
    HANDLE h = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 65536, nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    auto *a = static_cast<int *>(MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    auto *b = static_cast<int *>(MapViewOfFile(h, FILE_MAP_READ, 0, 0, 0));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    const std::string line = mapsLineOf(a);
    EXPECT_NE(line.find("/memfd:"), std::string::npos) << line;
    EXPECT_EQ(line.find(shmDir()), std::string::npos) << line;
    a[7] = 99;
    EXPECT_EQ(b[7], 99);
    EXPECT_TRUE(UnmapViewOfFile(a));
    EXPECT_TRUE(UnmapViewOfFile(b));
    EXPECT_TRUE(CloseHandle(h));
}

// A handle whose open fails after it took its shared lock was a holder for that moment: if the
// real last holder closed meanwhile, its exclusive try met that lock and left the name, so
// the failing open must remove it as a closing handle would.
TEST_F(FaultTest, AnOpenFailingAfterItsLockRemovesANameItWasLastToHold) {
    const struct {
        const char *what;
        const KindOps *holder;
        const KindOps *opener;
        bool truncate;
    } cases[] = {
        {"mapping opened as an event", &kMappingOps, &kEventOps, false},
        {"event opened as a mapping", &kEventOps, &kMappingOps, false},
        {"mapping shorter than its size", &kMappingOps, &kMappingOps, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string n = name("collide");
        HANDLE holder = c.holder->create(n.c_str());
        ASSERT_NE(holder, nullptr);
        if (c.truncate) {
            ASSERT_EQ(truncate(shmPath(n).c_str(), off_t(kHeaderSize + 100)), 0);
        }
        inject(Call::None, 0);
        bool closed = false;
        g_afterSharedLock = [&] { closed = CloseHandle(holder); };
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(c.opener->open(n.c_str()), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        restore();
        EXPECT_TRUE(closed);
        EXPECT_FALSE(shmExists(n)) << "the name outlived every handle";
    }
}

int64_t threadCpuNs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Stops its process once it holds the exclusive lock of a last close, before the name goes.
int stopOnExclusiveLock(int fd, int operation) {
    const int rc = sys.flock.real(fd, operation);
    if (rc == 0 && operation == (LOCK_EX | LOCK_NB))
        raise(SIGSTOP);
    return rc;
}

// A last closer stopped between its exclusive lock and its removal of the name (a debugger,
// SIGSTOP, a frozen cgroup) holds that lock until it runs again. Openers and creators give up
// after a bounded wait instead of hanging with it; once it runs, the name is free.
TEST_F(FaultTest, AStoppedLastCloserHoldsNobodyUpForLong) {
    const std::string n = name("stopped");
    Pipe created = makePipe();
    pid_t child = spawn([&] {
        // Stopped, the child must stay stopped until the test continues it. In a process
        // group of its own, whose parent is in the session, the group is never orphaned,
        // so the kernel never hangs it up and continues it early (SIGHUP, SIGCONT); and a
        // background job's terminal stops are ignored.
        setpgid(0, 0);
        signal(SIGTTOU, SIG_IGN);
        signal(SIGTTIN, SIG_IGN);
        HANDLE h = kEventOps.create(n.c_str());
        if (!h || !signalPipe(created))
            return 1;
        sys.flock.call = stopOnExclusiveLock;
        return CloseHandle(h) ? 0 : 2;
    });
    ASSERT_TRUE(awaitPipe(created));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, WUNTRACED), child);
    ASSERT_TRUE(WIFSTOPPED(status)) << status;
    ASSERT_EQ(WSTOPSIG(status), SIGSTOP) << "stopped elsewhere than at the lock";
    std::atomic<bool> done{false};
    HANDLE opened = nullptr, createdAgain = nullptr;
    DWORD openError = 0, createError = 0;
    int64_t cpuNs = 0;
    std::thread opener([&] {
        const int64_t cpuBefore = threadCpuNs();
        opened = kEventOps.open(n.c_str());
        openError = GetLastError();
        createdAgain = kEventOps.create(n.c_str());
        createError = GetLastError();
        cpuNs = threadCpuNs() - cpuBefore;
        done = true;
    });
    const int64_t deadline = monotonicMs() + int64_t(3) * kSafetyMs;
    while (!done && monotonicMs() < deadline)
        usleep(10000);
    EXPECT_TRUE(done.load()) << "the open waits for the stopped closer";
    kill(child, SIGCONT);
    opener.join();
    EXPECT_TRUE(exitedWith(reap(child), 0));
    EXPECT_EQ(opened, nullptr);
    EXPECT_EQ(openError, ERROR_BUSY);
    EXPECT_EQ(createdAgain, nullptr);
    EXPECT_EQ(createError, ERROR_BUSY);
    // Two waits of 2 s each: a loop that retried without sleeping would spend them running.
    EXPECT_LT(cpuNs, int64_t(400) * 1000000) << "the waits spun instead of sleeping";
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(kEventOps.open(n.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    HANDLE fresh = kEventOps.create(n.c_str());
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_TRUE(CloseHandle(fresh));
    closePipe(&created);
}

}  // namespace

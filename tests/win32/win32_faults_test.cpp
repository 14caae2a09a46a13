// Failing system calls, injected through the layer's call table, and the errno translation.
#include "win32_posix_internal.h"
#include "win32_test_util.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

using namespace w32test;
using win32_posix::sys;

namespace {

TEST(ErrnoTranslationTest, MapsErrnoToWin32Codes) {
    const struct {
        int err;
        DWORD code;
    } cases[] = {
        {ENOENT, ERROR_FILE_NOT_FOUND},       {EACCES, ERROR_ACCESS_DENIED},
        {EPERM, ERROR_ACCESS_DENIED},         {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
        {EEXIST, ERROR_ALREADY_EXISTS},       {EINVAL, ERROR_INVALID_PARAMETER},
        {EMFILE, ERROR_TOO_MANY_OPEN_FILES},  {ENFILE, ERROR_TOO_MANY_OPEN_FILES},
        {ENOSPC, ERROR_DISK_FULL},            {ENAMETOOLONG, ERROR_INVALID_NAME},
        {EIO, ERROR_GEN_FAILURE},             {ENOLCK, ERROR_GEN_FAILURE},
        {0, ERROR_GEN_FAILURE},
    };
    for (const auto &c : cases)
        EXPECT_EQ(win32_posix::errnoToWin32(c.err), c.code) << strerror(c.err);
}

// CreateFile fails opens that create a file, OpenFile those that open one; None only records.
enum class Call { None, CreateFile, OpenFile, Ftruncate, Mmap, Link, Flock, PthreadCreate };

// The fakes fail the selected call with g_errno and pass everything else to the real calls,
// recording the files created so a test can check none is left.
win32_posix::SysCalls g_real;
Call g_failing;
int g_errno;
std::vector<std::string> g_created;

int fakeOpen(const char *path, int flags, mode_t mode) {
    if (flags & O_CREAT)
        g_created.push_back(path);
    if (g_failing == ((flags & O_CREAT) ? Call::CreateFile : Call::OpenFile)) {
        errno = g_errno;
        return -1;
    }
    return g_real.open(path, flags, mode);
}

int fakeFtruncate(int fd, off_t length) {
    if (g_failing == Call::Ftruncate) {
        errno = g_errno;
        return -1;
    }
    return g_real.ftruncate(fd, length);
}

void *fakeMmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset) {
    if (g_failing == Call::Mmap) {
        errno = g_errno;
        return MAP_FAILED;
    }
    return g_real.mmap(addr, length, prot, flags, fd, offset);
}

int fakeLink(const char *from, const char *to) {
    if (g_failing == Call::Link) {
        errno = g_errno;
        return -1;
    }
    return g_real.link(from, to);
}

int fakeFlock(int fd, int operation) {
    if (g_failing == Call::Flock) {
        errno = g_errno;
        return -1;
    }
    return g_real.flock(fd, operation);
}

int fakePthreadCreate(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *),
                      void *arg) {
    if (g_failing == Call::PthreadCreate)
        return g_errno;
    return g_real.pthread_create(thread, attr, start, arg);
}

class FaultTest : public Win32Test {
protected:
    void SetUp() override {
        g_real = sys;
        g_created.clear();
    }
    void TearDown() override {
        sys = g_real;
        Win32Test::TearDown();
    }
    // Routes the calls through the fakes, failing call with err.
    void inject(Call call, int err) {
        g_failing = call;
        g_errno = err;
        sys = win32_posix::SysCalls{fakeOpen,  fakeFtruncate, fakeMmap,
                                    fakeLink,  fakeFlock,     fakePthreadCreate};
    }
    void restore() { sys = g_real; }
    void expectNoCreatedFileLeft() {
        for (const std::string &path : g_created)
            EXPECT_NE(access(path.c_str(), F_OK), 0) << path;
    }
};

struct Fault {
    const char *label;
    Call call;
    int err;
    DWORD code;
};

// A failure while creating a fresh object leaves no descriptor, name or temporary file.
TEST_F(FaultTest, AFailedCreationLeavesNothingBehind) {
    const Fault faults[] = {
        {"open", Call::CreateFile, EMFILE, ERROR_TOO_MANY_OPEN_FILES},
        {"ftruncate", Call::Ftruncate, ENOSPC, ERROR_DISK_FULL},
        {"mmap", Call::Mmap, ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
        {"flock", Call::Flock, ENOLCK, ERROR_GEN_FAILURE},
        {"link", Call::Link, EPERM, ERROR_ACCESS_DENIED},
    };
    for (const KindOps *kind : {&kMappingOps, &kEventOps}) {
        for (const Fault &f : faults) {
            SCOPED_TRACE(testing::Message() << kind->label << " " << f.label);
            const std::string n = name("fresh");
            const int fds = openFdCount();
            g_created.clear();
            inject(f.call, f.err);
            SetLastError(ERROR_SUCCESS);
            EXPECT_EQ(kind->create(n.c_str()), nullptr);
            EXPECT_EQ(GetLastError(), f.code);
            restore();
            EXPECT_EQ(openFdCount(), fds);
            EXPECT_FALSE(shmExists(n));
            expectNoCreatedFileLeft();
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
                SCOPED_TRACE(testing::Message() << kind->label << " " << f.label
                                                << (viaCreate ? " create" : " open"));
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

// An unnamed mapping is shared through its handle only: no file stays visible in /dev/shm.
TEST_F(FaultTest, AnUnnamedMappingLeavesNoFile) {
    inject(Call::None, 0);
    SetLastError(ERROR_ALREADY_EXISTS);
    HANDLE h = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 65536, nullptr);
    restore();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_FALSE(g_created.empty());
    expectNoCreatedFileLeft();
    auto *a = static_cast<int *>(MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    auto *b = static_cast<int *>(MapViewOfFile(h, FILE_MAP_READ, 0, 0, 0));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    a[7] = 99;
    EXPECT_EQ(b[7], 99);
    EXPECT_TRUE(UnmapViewOfFile(a));
    EXPECT_TRUE(UnmapViewOfFile(b));
    EXPECT_TRUE(CloseHandle(h));
}

}  // namespace

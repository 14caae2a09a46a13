// fork(): a child shares its parent's descriptors and their locks. What the child does with the
// parent's handles never takes the parent's hold or name, and the child keeps no name alive
// once the process that opened it has ended.
#include "win32_test_util.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

using namespace w32test;

namespace {

// Whether some description holds a lock on the name's file: a new one cannot take LOCK_EX.
bool held(const std::string &name) {
    const int fd = open(shmPath(name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool locked = flock(fd, LOCK_EX | LOCK_NB) != 0;
    close(fd);
    return locked;
}

// The pid a process wrote into the pipe; false when none came within kSafetyMs.
bool readPid(const Pipe &p, pid_t *pid) {
    pollfd pfd{p.readFd, POLLIN, 0};
    return poll(&pfd, 1, kSafetyMs) == 1 &&
           read(p.readFd, pid, sizeof *pid) == ssize_t(sizeof *pid);
}

class ForkTest : public Win32Test, public ::testing::WithParamInterface<const KindOps *> {};

// A child that closes the handles it inherited leaves the parent holding the object under its
// name, whether the parent is its only holder or another process holds it too (whose close
// would then have found itself the last).
TEST_P(ForkTest, AChildsCloseLeavesTheParentsHoldAndName) {
    const KindOps &kind = *GetParam();
    const struct {
        const char *what;
        bool anotherHolder;
        bool bare;
    } cases[] = {
        {"parent and child alone", false, false},
        {"another process holds it too", true, false},
        {"a bare fork, alone", false, true},
        {"a bare fork, another process holds it too", true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const bool anotherHolder = c.anotherHolder;
        const std::string n = name("forked");
        HANDLE h = kind.create(n.c_str());
        ASSERT_NE(h, nullptr);
        Pipe opened = makePipe();
        Pipe done = makePipe();
        pid_t other = -1;
        if (anotherHolder) {
            other = spawn([&] {
                HANDLE mine = kind.open(n.c_str());
                if (!mine || !signalPipe(opened) || !awaitPipe(done))
                    return 1;
                return CloseHandle(mine) ? 0 : 2;
            });
            ASSERT_TRUE(awaitPipe(opened));
        }
        // fork() lets the layer replace the child's descriptors; a bare fork system call does
        // not, and the child's close must leave the shared lock alone by itself.
        const pid_t child = c.bare ? pid_t(syscall(SYS_fork)) : fork();
        if (child == 0)
            _exit(CloseHandle(h) ? 0 : 1);
        EXPECT_TRUE(exitedWith(reap(child), 0));
        EXPECT_TRUE(shmExists(n));
        EXPECT_TRUE(held(n));
        if (anotherHolder) {
            ASSERT_TRUE(signalPipe(done));
            EXPECT_TRUE(exitedWith(reap(other), 0));
            EXPECT_TRUE(shmExists(n)) << "the other holder's close took the name";
            EXPECT_TRUE(held(n)) << "the parent's lock was dropped";
        }
        HANDLE again = kind.open(n.c_str());
        ASSERT_NE(again, nullptr);
        kind.expectShared(h, again);
        EXPECT_TRUE(CloseHandle(again));
        EXPECT_TRUE(CloseHandle(h));
        EXPECT_FALSE(shmExists(n));
        closePipe(&opened);
        closePipe(&done);
    }
}

// A holder killed while a child it forked lives on: the child, which only inherited the
// handle, keeps nothing, so the name is created afresh; one that opened a handle of its own
// holds the object as any holder does.
TEST_P(ForkTest, AChildKeepsOnlyWhatItOpenedItselfOnceTheOpenerHasEnded) {
    const KindOps &kind = *GetParam();
    const PrivateRun run = inPrivateShm(8192, [&] {
        for (const bool ownHandle : {false, true}) {
            SCOPED_TRACE(ownHandle ? "the child opened its own handle" : "the child inherited");
            const std::string n = name("orphaned");
            Pipe ready = makePipe();
            const pid_t opener = spawn([&] {
                HANDLE h = kind.create(n.c_str());
                if (!h)
                    return 1;
                const pid_t helper = fork();
                if (helper == 0) {
                    alarm(30);
                    if (ownHandle && !kind.open(n.c_str()))
                        _exit(1);
                    const pid_t self = getpid();
                    if (write(ready.writeFd, &self, sizeof self) != ssize_t(sizeof self))
                        _exit(1);
                    for (;;)
                        pause();
                }
                for (;;)
                    pause();
            });
            pid_t helper = -1;
            ASSERT_TRUE(readPid(ready, &helper));
            kill(opener, SIGKILL);
            reap(opener);
            EXPECT_EQ(kill(helper, 0), 0) << "the helper has ended";
            SetLastError(ERROR_GEN_FAILURE);
            HANDLE h = kind.create(n.c_str());
            ASSERT_NE(h, nullptr);
            EXPECT_EQ(GetLastError(), ownHandle ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
            EXPECT_TRUE(CloseHandle(h));
            // The body runs as its pid namespace's first process: orphans are its children.
            kill(helper, SIGKILL);
            reap(helper);
            closePipe(&ready);
        }
    });
    if (run == PrivateRun::Unavailable)
        GTEST_SKIP() << "needs root and mount and pid namespaces of its own";
    EXPECT_EQ(run, PrivateRun::Passed);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ForkTest, ::testing::Values(&kMappingOps, &kEventOps),
                         [](const ::testing::TestParamInfo<const KindOps *> &info) {
                             return std::string(info.param->label);
                         });

}  // namespace

// What odd threads, other users, swapped directories, limits and killed holders do to the
// layer. Each runs in mount and pid namespaces of its own, over a /dev/shm of its own.
#include "win32_posix_internal.h"
#include "win32_test_util.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace w32test;

namespace {

constexpr uid_t kOtherUser = 65534;
constexpr size_t kShmKb = 8192;  // the private /dev/shm of most tests

void runPrivate(size_t sizeKb, const std::function<void()> &body) {
    const PrivateRun run = inPrivateShm(sizeKb, body);
    if (run == PrivateRun::Unavailable)
        GTEST_SKIP() << "needs root and mount and pid namespaces of its own";
    EXPECT_EQ(run, PrivateRun::Passed);
}

HANDLE createMapping(const std::string &name, uint64_t size) {
    return CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, DWORD(size >> 32),
                              DWORD(size), name.empty() ? nullptr : name.c_str());
}

// Runs body in a child that has become kOtherUser; true when it returned 0.
bool asOtherUser(const std::function<int()> &body) {
    return exitedWith(reap(spawn([&] {
                          if (setgid(kOtherUser) != 0 || setuid(kOtherUser) != 0)
                              return 10;
                          return body();
                      })),
                      0);
}

// Writes through a fresh view of h and reads the mark back through the name, as another
// handle; false at the first step that fails.
bool usable(HANDLE h, const std::string &name, unsigned char mark) {
    auto *v = static_cast<unsigned char *>(MapViewOfFile(h, FILE_MAP_WRITE, 0, 0, 0));
    if (!v)
        return false;
    memset(v, mark, 4096);
    bool ok = true;
    if (!name.empty()) {
        HANDLE again = OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str());
        auto *w = again ? static_cast<unsigned char *>(MapViewOfFile(again, FILE_MAP_READ, 0, 0, 0))
                        : nullptr;
        ok = w && w[4095] == mark;
        if (w)
            UnmapViewOfFile(w);
        if (again)
            CloseHandle(again);
    }
    UnmapViewOfFile(v);
    return ok;
}

bool fileIsAll(int fd, size_t size, unsigned char byte) {
    std::vector<unsigned char> bytes(size);
    if (pread(fd, bytes.data(), size, 0) != ssize_t(size))
        return false;
    for (unsigned char b : bytes)
        if (b != byte)
            return false;
    return true;
}

class HostileTest : public Win32Test {};

// A thread with a descriptor table of its own reaches its own descriptors: not the file that
// has the same number in the process's table, which the section's header and frames would
// overwrite.
TEST_F(HostileTest, AThreadWithADescriptorTableOfItsOwnUsesItsOwnFiles) {
    runPrivate(kShmKb, [&] {
        constexpr size_t kBystanderSize = 16384;
        const std::string named = name("own-table");
        const int bystander = open("/dev/shm/bystander", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(bystander, 0);
        const std::vector<unsigned char> pattern(kBystanderSize, 0xAB);
        ASSERT_EQ(pwrite(bystander, pattern.data(), kBystanderSize, 0), ssize_t(kBystanderSize));
        std::string failure;
        std::thread worker([&] {
            // In this thread's table the bystander's number is free again: the layer's next
            // descriptor takes it, while the process's table still has the bystander there.
            if (unshare(CLONE_FILES) != 0 || close(bystander) != 0) {
                failure = "unshare";
                return;
            }
            for (const std::string &n : {std::string(), named}) {
                HANDLE h = createMapping(n, 65536);
                if (!h || !usable(h, n, 0xCD))
                    failure += (n.empty() ? " unnamed" : " named");
                if (h)
                    CloseHandle(h);
            }
        });
        worker.join();
        EXPECT_EQ(failure, "");
        EXPECT_TRUE(fileIsAll(bystander, kBystanderSize, 0xAB)) << "the bystander was written";
        struct stat st {};
        ASSERT_EQ(fstat(bystander, &st), 0);
        EXPECT_EQ(st.st_nlink, 1u) << "the bystander got a second name";
        EXPECT_EQ(listDir(shmDir()), std::vector<std::string>{});
        close(bystander);
    });
}

// Once the main thread has ended (pthread_exit in main) the process lives on in its other
// threads, and so do its objects.
TEST_F(HostileTest, ObjectsWorkAfterTheMainThreadHasEnded) {
    runPrivate(kShmKb, [&] {
        const std::string mapping = name("orphan-map");
        const std::string event = name("orphan-event");
        const pid_t child = spawn([&] {
            pthread_t worker;
            auto work = [](void *arg) -> void * {
                auto *names = static_cast<std::string *>(arg);
                usleep(50000);  // the main thread has ended by now
                HANDLE m = createMapping(names[0], 65536);
                HANDLE u = createMapping("", 65536);
                HANDLE e = CreateEventA(nullptr, FALSE, FALSE, names[1].c_str());
                HANDLE o = OpenEventA(EVENT_ALL_ACCESS, FALSE, names[1].c_str());
                const bool ok = m && usable(m, names[0], 0x5A) && u && usable(u, "", 0x5B) && e &&
                                o && SetEvent(o) && WaitForSingleObject(e, 0) == WAIT_OBJECT_0;
                _exit(ok ? 0 : 1);
            };
            static std::string names[2];
            names[0] = mapping;
            names[1] = event;
            if (pthread_create(&worker, nullptr, work, names) != 0)
                return 2;
            // What pthread_exit does in the end, without unwinding through the test's frames.
            syscall(SYS_exit, 0);
            return 3;
        });
        EXPECT_TRUE(exitedWith(reap(child), 0));
    });
}

// A first use under a umask that takes the owner's own rights leaves the user's directory
// usable, and a directory of the user's with a wrong mode is mended, not a lock-out for good.
TEST_F(HostileTest, NoModeOfTheUsersOwnDirectoryLocksThemOut) {
    runPrivate(kShmKb, [&] {
        const std::string n = name("umask");
        const struct {
            const char *what;
            mode_t umaskAtFirstUse;  // the directory made by the layer under this umask
            int madeWith;            // or by the user with this mode, when not -1
        } cases[] = {
            {"umask 0777", 0777, -1}, {"umask 0477", 0477, -1}, {"mode 0000", 022, 0000},
            {"mode 0300", 022, 0300}, {"mode 0755", 022, 0755},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.what);
            const bool ok = asOtherUser([&] {
                const std::string dir = shmDir();
                if (c.madeWith >= 0 &&
                    (mkdir(dir.c_str(), 0700) != 0 || chmod(dir.c_str(), mode_t(c.madeWith)) != 0))
                    return 1;
                umask(c.umaskAtFirstUse);
                HANDLE first = kEventOps.create(n.c_str());
                umask(022);
                HANDLE later = kMappingOps.create((n + "-later").c_str());
                HANDLE opened = first ? kEventOps.open(n.c_str()) : nullptr;
                struct stat st {};
                const bool good = first && later && opened && stat(dir.c_str(), &st) == 0 &&
                                  (st.st_mode & 07777) == 0700;
                for (HANDLE h : {first, later, opened})
                    if (h)
                        CloseHandle(h);
                return good ? 0 : 2;
            });
            EXPECT_TRUE(ok);
            ASSERT_EQ(
                system(("rm -rf " + std::string("/dev/shm/w32o-") + std::to_string(kOtherUser))
                           .c_str()),
                0);
        }
    });
}

// Another user who takes the name of one's directory in /dev/shm first denies no unnamed
// section, and none at all to a user with a runtime directory (/run/user/UID), which nobody
// else can create in; without one, named objects are refused rather than put where the other
// user could reach them.
TEST_F(HostileTest, AnEntryPlantedByAnotherUserDeniesOnlyWhatItMust) {
    runPrivate(kShmKb, [&] {
        const std::string dir = "/dev/shm/w32o-" + std::to_string(geteuid());
        const std::string n = name("planted");
        const struct {
            const char *what;
            std::function<int()> plant;
        } plants[] = {
            {"a directory of theirs", [&] { return mkdir(dir.c_str(), 0777); }},
            {"a file", [&] { return close(open(dir.c_str(), O_CREAT | O_WRONLY, 0666)); }},
            {"a symbolic link", [&] { return symlink("/dev/shm/theirs", dir.c_str()); }},
            {"a FIFO", [&] { return mkfifo(dir.c_str(), 0666); }},
        };
        const std::string runtime = "/run/user/" + std::to_string(geteuid());
        for (const auto &p : plants) {
            SCOPED_TRACE(p.what);
            ASSERT_EQ(system(("rm -rf " + dir).c_str()), 0);
            ASSERT_TRUE(asOtherUser(p.plant));
            HANDLE unnamed = createMapping("", 65536);
            EXPECT_NE(unnamed, nullptr) << GetLastError();
            EXPECT_TRUE(unnamed && usable(unnamed, "", 1));
            if (unnamed)
                CloseHandle(unnamed);
            for (const KindOps *kind : {&kMappingOps, &kEventOps}) {
                SetLastError(ERROR_SUCCESS);
                EXPECT_EQ(kind->create(n.c_str()), nullptr);
                EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
            }
            // With a runtime directory of the user's, that is where the names live.
            ASSERT_EQ(mkdir("/run/user", 0755) == 0 || errno == EEXIST, true);
            ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
            ASSERT_EQ(shmDir(), runtime + "/w32o");
            for (const KindOps *kind : {&kMappingOps, &kEventOps}) {
                // Before the first create there: missing, as the planted entry holds nothing.
                SetLastError(ERROR_SUCCESS);
                EXPECT_EQ(kind->open(n.c_str()), nullptr);
                EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
                HANDLE created = kind->create(n.c_str());
                ASSERT_NE(created, nullptr);
                EXPECT_TRUE(shmExists(n));
                HANDLE opened = kind->open(n.c_str());
                ASSERT_NE(opened, nullptr);
                kind->expectShared(created, opened);
                EXPECT_TRUE(CloseHandle(created));
                EXPECT_TRUE(CloseHandle(opened));
                EXPECT_FALSE(shmExists(n));
            }
            struct stat st {};
            ASSERT_EQ(stat((runtime + "/w32o").c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0700u);
            ASSERT_EQ(system(("rm -rf " + runtime).c_str()), 0);
        }
    });
}

// /dev/shm that others may write to, unless it is sticky and root's, would let them rename
// the user's directory away and swap in their own.
TEST_F(HostileTest, ASharedMemoryDirectoryOpenToRenamesIsRefused) {
    runPrivate(kShmKb, [&] {
        const std::string n = name("parent");
        const struct {
            const char *what;
            mode_t mode;
            uid_t owner;
            bool accepted;
        } cases[] = {
            {"sticky and root's", 01777, 0, true},
            {"writable by all, not sticky", 0777, 0, false},
            {"group-writable", 0775, 0, false},
            {"sticky but another user's", 01777, kOtherUser, false},
            {"root's, closed to others", 0755, 0, true},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.what);
            ASSERT_EQ(chown("/dev/shm", c.owner, 0), 0);
            ASSERT_EQ(chmod("/dev/shm", c.mode), 0);
            for (const KindOps *kind : {&kMappingOps, &kEventOps}) {
                SetLastError(ERROR_SUCCESS);
                HANDLE h = kind->create(n.c_str());
                EXPECT_EQ(h != nullptr, c.accepted) << GetLastError();
                if (!c.accepted) {
                    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
                }
                if (h) {
                    EXPECT_TRUE(CloseHandle(h));
                }
            }
        }
        ASSERT_EQ(chown("/dev/shm", 0, 0), 0);
        ASSERT_EQ(chmod("/dev/shm", 01777), 0);
    });
}

std::function<void()> g_duringReserve;

int swapDuringReserve(int fd, int mode, off_t offset, off_t length) {
    if (g_duringReserve) {
        std::function<void()> hook = std::move(g_duringReserve);
        g_duringReserve = nullptr;
        hook();
    }
    return win32_posix::sys.fallocate.real(fd, mode, offset, length);
}

// Once the directory has been checked, a swap of directories under its name changes nothing:
// the object gets its name in the directory that was checked, and goes from there.
TEST_F(HostileTest, ADirectorySwappedDuringACreateCatchesNothing) {
    runPrivate(kShmKb, [&] {
        const std::string n = name("swapped");
        HANDLE first = kEventOps.create(name("first").c_str());
        ASSERT_NE(first, nullptr);
        ASSERT_TRUE(CloseHandle(first));
        const std::string dir = shmDir();
        const std::string away = "/dev/shm/away";
        const std::string theirs = "/dev/shm/theirs";
        ASSERT_EQ(mkdir(theirs.c_str(), 0777), 0);
        ASSERT_EQ(chown(theirs.c_str(), kOtherUser, kOtherUser), 0);
        g_duringReserve = [&] {
            EXPECT_EQ(rename(dir.c_str(), away.c_str()), 0);
            EXPECT_EQ(rename(theirs.c_str(), dir.c_str()), 0);
        };
        win32_posix::sys.fallocate.call = swapDuringReserve;
        HANDLE h = createMapping(n, 65536);
        win32_posix::resetSysCalls();
        ASSERT_EQ(rename(dir.c_str(), theirs.c_str()), 0);
        ASSERT_EQ(rename(away.c_str(), dir.c_str()), 0);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(listDir(theirs), std::vector<std::string>{}) << "the object went to theirs";
        EXPECT_EQ(listDir(dir), std::vector<std::string>{n});
        EXPECT_TRUE(usable(h, n, 7));
        EXPECT_TRUE(CloseHandle(h));
        EXPECT_EQ(listDir(dir), std::vector<std::string>{});
        EXPECT_EQ(listDir(theirs), std::vector<std::string>{});
    });
}

// The directory of this process's memory cgroup, and whether it is cgroup v1's; empty when
// none is mounted where cgroups usually are.
std::string ownMemoryCgroup(bool *v1) {
    std::ifstream in("/proc/self/cgroup");
    for (std::string line; std::getline(in, line);) {
        const size_t a = line.find(':');
        const size_t b = line.find(':', a + 1);
        const std::string controllers = line.substr(a + 1, b - a - 1);
        const std::string path = line.substr(b + 1);
        if (("," + controllers + ",").find(",memory,") != std::string::npos) {
            *v1 = true;
            return "/sys/fs/cgroup/memory" + path;
        }
        if (line.compare(0, 3, "0::") == 0 &&
            access("/sys/fs/cgroup/cgroup.controllers", F_OK) == 0) {
            *v1 = false;
            return "/sys/fs/cgroup" + path;
        }
    }
    return "";
}

bool writeFile(const std::string &path, const std::string &text) {
    std::ofstream out(path);
    out << text;
    out.close();
    return bool(out);
}

// A memory cgroup of this test's own under the process's: made, with its limit file, or a
// reason to skip.
struct TestCgroup {
    std::string group;      // empty when unavailable
    std::string limitFile;  // the limit's file name
    std::string usageFile;
    bool v1 = false;
    std::string skipReason;
};

TestCgroup makeTestCgroup() {
    TestCgroup t;
    const std::string parent = ownMemoryCgroup(&t.v1);
    const std::string group = parent + "/w32t-" + std::to_string(getpid());
    if (geteuid() != 0 || parent.empty() || mkdir(group.c_str(), 0755) != 0) {
        t.skipReason = "needs root and a writable memory cgroup (v1, or v2 with the memory "
                       "controller) under " +
                       (parent.empty() ? std::string("/sys/fs/cgroup") : parent);
        return t;
    }
    t.limitFile = t.v1 ? "memory.limit_in_bytes" : "memory.max";
    t.usageFile = t.v1 ? "memory.usage_in_bytes" : "memory.current";
    if (access((group + "/" + t.limitFile).c_str(), F_OK) != 0) {
        rmdir(group.c_str());
        t.skipReason = "the memory controller is not enabled for " + parent;
        return t;
    }
    t.group = group;
    return t;
}

// Makes each directory of relative path under base; the made ones, deepest last.
std::vector<std::string> makeDirs(const std::string &base, const std::string &relative) {
    std::vector<std::string> made;
    for (size_t at = relative.find('/', 1); !relative.empty(); at = relative.find('/', at + 1)) {
        made.push_back(base + relative.substr(0, at));
        EXPECT_EQ(mkdir(made.back().c_str(), 0755), 0) << made.back();
        if (at == std::string::npos)
            break;
    }
    return made;
}

// In a mount namespace of the calling process's own, the memory hierarchy is seen only at
// point, with a space and more than 255 bytes in it.
bool remountHierarchyAt(const std::string &point, bool v1) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
        mount("tmpfs", "/tmp", "tmpfs", 0, "size=64k") != 0 ||
        mkdir(point.substr(0, point.rfind('/')).c_str(), 0755) != 0 ||
        mkdir(point.c_str(), 0755) != 0)
        return false;
    const int mounted = v1 ? mount("cgroup", point.c_str(), "cgroup", 0, "memory")
                           : mount("cgroup2", point.c_str(), "cgroup2", 0, nullptr);
    return mounted == 0 &&
           umount2(v1 ? "/sys/fs/cgroup/memory" : "/sys/fs/cgroup", MNT_DETACH) == 0;
}

// Under a memory cgroup's limit, a section that does not fit fails with
// ERROR_NOT_ENOUGH_MEMORY: the kernel would otherwise make room with the OOM killer, ending
// the creator or a bystander. The limit counts on whichever group of the process's holds it,
// however long the group's path or its hierarchy's mount point.
TEST_F(HostileTest, ASectionPastAMemoryCgroupsLimitFailsInsteadOfKilling) {
    const TestCgroup cgroup = makeTestCgroup();
    if (cgroup.group.empty())
        GTEST_SKIP() << cgroup.skipReason;
    const std::string longPath = "/" + std::string(200, 'a') + "/" + std::string(100, 'b');
    const std::string longPoint =
        "/tmp/w32t cgroup " + std::string(120, 'm') + "/" + std::string(160, 'n');
    const struct {
        const char *what;
        std::string limitAt;  // below the test's group
        std::string joined;
        bool remount;
    } cases[] = {
        {"a limit on its own group", "", "", false},
        {"a limit on its parent group, the process in a child", "", "/child", false},
        {"a group's path longer than 255 bytes", longPath, longPath, false},
        {"a mount point longer than 255 bytes, with a space", "", "", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<std::string> made = makeDirs(cgroup.group, c.joined);
        ASSERT_TRUE(
            writeFile(cgroup.group + c.limitAt + "/" + cgroup.limitFile, std::to_string(64 << 20)));
        runPrivate(size_t(1024) * 1024, [&] {
            const std::string big = name("cgroup-big");
            const std::string mid = name("cgroup-mid");
            const std::string fits = name("cgroup-fits");
            const pid_t creator = spawn([&] {
                if (!writeFile(cgroup.group + c.joined + "/cgroup.procs", "0"))
                    return 10;
                if (c.remount && !remountHierarchyAt(longPoint, cgroup.v1))
                    return 12;
                Pipe ready = makePipe();
                // A bystander in the same cgroup, holding 24 MiB of its own.
                const pid_t bystander = spawn([&] {
                    constexpr size_t kHeld = size_t(24) << 20;
                    auto *p = static_cast<volatile char *>(malloc(kHeld));
                    for (size_t i = 0; p && i < kHeld; i += 4096)
                        p[i] = 1;
                    signalPipe(ready);
                    for (;;)
                        pause();
                    return 0;
                });
                if (!awaitPipe(ready))
                    return 11;
                int failures = 0;
                for (const auto &[n, size] :
                     {std::pair<std::string, uint64_t>{big, uint64_t(256) << 20},
                      {"", uint64_t(256) << 20},
                      {mid, uint64_t(48) << 20}}) {
                    SetLastError(ERROR_SUCCESS);
                    HANDLE h = createMapping(n, size);
                    if (h || GetLastError() != ERROR_NOT_ENOUGH_MEMORY)
                        failures |= 1;
                    if (h)
                        CloseHandle(h);
                }
                if (waitpid(bystander, nullptr, WNOHANG) != 0)
                    failures |= 2;  // the bystander was killed
                HANDLE ok = createMapping(fits, uint64_t(8) << 20);
                if (!ok || !usable(ok, fits, 3))
                    failures |= 4;
                if (ok)
                    CloseHandle(ok);
                kill(bystander, SIGKILL);
                reap(bystander);
                return failures;
            });
            const int status = reap(creator);
            EXPECT_TRUE(exitedWith(status, 0))
                << (WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                        : "failures " + std::to_string(WEXITSTATUS(status)));
        });
        writeFile(cgroup.group + c.limitAt + "/" + cgroup.limitFile, cgroup.v1 ? "-1" : "max");
        for (auto d = made.rbegin(); d != made.rend(); ++d)
            EXPECT_EQ(rmdir(d->c_str()), 0) << *d;
    }
    EXPECT_EQ(rmdir(cgroup.group.c_str()), 0) << cgroup.group;
}

// Clean page cache charged to the cgroup is room: the kernel drops it to make room, so a
// section that fits only with it counted is made, and nothing is killed.
TEST_F(HostileTest, AMemoryCgroupsCleanPageCacheCountsAsRoom) {
    const TestCgroup cgroup = makeTestCgroup();
    if (cgroup.group.empty())
        GTEST_SKIP() << cgroup.skipReason;
    constexpr int kNoCache = 77;
    ASSERT_TRUE(writeFile(cgroup.group + "/" + cgroup.limitFile, std::to_string(64 << 20)));
    const std::string n = name("cgroup-cache");
    std::string cacheFile = "/tmp/w32t-cache-XXXXXX";
    const pid_t creator = spawn([&] {
        if (!writeFile(cgroup.group + "/cgroup.procs", "0"))
            return 10;
        // 40 MiB written and synced: clean page cache, charged to this cgroup.
        const int fd = mkstemp(cacheFile.data());
        if (fd < 0)
            return 11;
        const std::vector<char> chunk(size_t(1) << 20, 'c');
        for (int i = 0; i < 40; ++i)
            if (write(fd, chunk.data(), chunk.size()) != ssize_t(chunk.size()))
                return 12;
        fsync(fd);
        close(fd);
        const auto value = [&](const std::string &file) {
            std::ifstream in(cgroup.group + "/" + file);
            uint64_t v = 0;
            in >> v;
            return v;
        };
        uint64_t cache = 0;
        std::ifstream stat(cgroup.group + "/memory.stat");
        for (std::string key; stat >> key;) {
            uint64_t v = 0;
            stat >> v;
            if (key == (cgroup.v1 ? "total_inactive_file" : "inactive_file") ||
                key == (cgroup.v1 ? "total_active_file" : "active_file"))
                cache += v;
        }
        const uint64_t limit = value(cgroup.limitFile);
        const uint64_t use = value(cgroup.usageFile);
        if (cache < (uint64_t(24) << 20) || use >= limit) {
            unlink(cacheFile.c_str());
            return kNoCache;
        }
        // Larger than the room left without the cache, by half the cache.
        const uint64_t size = (limit - use + cache / 2) / 65536 * 65536;
        SetLastError(ERROR_SUCCESS);
        HANDLE h = createMapping(n, size);
        const int failures = h && usable(h, n, 4) ? 0 : 1;
        if (h)
            CloseHandle(h);
        // Removing the file drops its cache: only now.
        unlink(cacheFile.c_str());
        return failures;
    });
    const int status = reap(creator);
    writeFile(cgroup.group + "/" + cgroup.limitFile, cgroup.v1 ? "-1" : "max");
    EXPECT_EQ(rmdir(cgroup.group.c_str()), 0) << cgroup.group;
    if (exitedWith(status, kNoCache))
        GTEST_SKIP() << "the file system of /tmp kept no page cache charged to the cgroup";
    EXPECT_TRUE(exitedWith(status, 0))
        << (WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                : "failures " + std::to_string(WEXITSTATUS(status)));
}

// The lines of /proc/self/maps that mention text.
int mapsMentions(const char *text) {
    static char buffer[1 << 20];
    const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    size_t used = 0;
    for (ssize_t n;
         used + 1 < sizeof buffer && (n = read(fd, buffer + used, sizeof buffer - 1 - used)) > 0;)
        used += size_t(n);
    close(fd);
    buffer[used] = '\0';
    int count = 0;
    for (const char *p = buffer; (p = strstr(p, text)) != nullptr; p += strlen(text))
        ++count;
    return count;
}

std::atomic<bool> g_heapUsedUp{false};

}  // namespace

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kOwnOperatorNew = false;  // the sanitizer's allocator stays
#else
constexpr bool kOwnOperatorNew = true;

// The heap as an address-space limit leaves it: no allocation succeeds while g_heapUsedUp.
void *operator new(size_t size) {
    void *p = g_heapUsedUp ? nullptr : malloc(size ? size : 1);
    if (!p)
        throw std::bad_alloc();
    return p;
}
// GCC takes the pairing of a replaced operator new with free for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void *p) noexcept {
    free(p);
}
void operator delete(void *p, size_t) noexcept {
    free(p);
}
#pragma GCC diagnostic pop
#endif

namespace {

// Under an address-space limit, MapViewOfFile fails with ERROR_NOT_ENOUGH_MEMORY whichever of
// its steps finds no room, the view's mapping or the memory to record it, and leaves no view
// behind: nothing may be thrown to a C caller such as the JVM.
TEST_F(HostileTest, MapViewOfFileUnderAnAddressSpaceLimitFailsCleanly) {
    if (!kOwnOperatorNew)
        GTEST_SKIP() << "a sanitizer's allocator and shadow memory stay in place";
    runPrivate(kShmKb, [&] {
        const std::string n = name("rlimit-as");
        constexpr size_t kSize = size_t(1) << 20;
        const pid_t child = spawn([&] {
            HANDLE h = createMapping(n, kSize);
            struct stat st {};
            if (!h || stat(shmPath(n).c_str(), &st) != 0)
                return 10;
            // A view shows in /proc/self/maps by the file's device and inode.
            char file[64];
            snprintf(file, sizeof file, "%02x:%02x %lu ", major(st.st_dev), minor(st.st_dev),
                     static_cast<unsigned long>(st.st_ino));
            const int mappedBefore = mapsMentions(file);  // the handle's header
            void *room = mmap(nullptr, kSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            unsigned long pages = 0;
            FILE *statm = fopen("/proc/self/statm", "re");
            if (room == MAP_FAILED || !statm || fscanf(statm, "%lu", &pages) != 1)
                return 11;
            fclose(statm);
            struct rlimit old {};
            getrlimit(RLIMIT_AS, &old);
            const struct rlimit tight { pages *size_t(sysconf(_SC_PAGESIZE)), old.rlim_max };
            if (setrlimit(RLIMIT_AS, &tight) != 0)
                return 12;
            int failures = 0;
            // First no room for the view, then room for it but none for its record.
            for (bool roomForTheView : {false, true}) {
                if (roomForTheView)
                    munmap(room, kSize);
                g_heapUsedUp = roomForTheView;
                SetLastError(ERROR_SUCCESS);
                void *view = nullptr;
                try {
                    view = MapViewOfFile(h, FILE_MAP_WRITE, 0, 0, 0);
                } catch (...) {
                    failures |= 1;
                }
                g_heapUsedUp = false;
                if (view || GetLastError() != ERROR_NOT_ENOUGH_MEMORY)
                    failures |= 2;
                if (mapsMentions(file) != mappedBefore)
                    failures |= 4;
            }
            setrlimit(RLIMIT_AS, &old);
            void *view = MapViewOfFile(h, FILE_MAP_WRITE, 0, 0, 0);
            if (!view || !UnmapViewOfFile(view) || !CloseHandle(h))
                failures |= 8;
            return failures;
        });
        const int status = reap(child);
        EXPECT_TRUE(exitedWith(status, 0))
            << (WIFSIGNALED(status)
                    ? "killed by signal " + std::to_string(WTERMSIG(status))
                    : "failures " + std::to_string(WEXITSTATUS(status)) +
                          " (1 thrown, 2 not refused, 4 a view left, 8 no view after)");
    });
}

// The program that uses up the process's pthread keys before its first CreateThread.
TEST(ThreadKeysTest, AThreadIsSignalledAfterItsThreadLocalsEvenWithNoKeysLeft) {
    const std::string run = std::string(KEY_EXHAUSTION_PATH);
    const int status = system(run.c_str());
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: signalled before its thread_local destructors";
}

// A holder killed on a name that never recurs leaves its memory; the next mapping calls sweep
// stale objects of the directory, a few names at a time, and leave anything else alone.
TEST_F(HostileTest, StaleObjectsOfOtherNamesAreSweptAFewAtATime) {
    runPrivate(size_t(64) * 1024, [&] {
        HANDLE first = kEventOps.create(name("first").c_str());
        ASSERT_NE(first, nullptr);
        ASSERT_TRUE(CloseHandle(first));
        const uint64_t before = usedBytes("/dev/shm");
        const std::string killed = name("killed");
        Pipe created = makePipe();
        const pid_t holder = spawn([&] {
            HANDLE h = createMapping(killed, uint64_t(16) << 20);
            if (!h || !signalPipe(created))
                return 1;
            for (;;)
                pause();
        });
        ASSERT_TRUE(awaitPipe(created));
        kill(holder, SIGKILL);
        reap(holder);
        closePipe(&created);
        EXPECT_GE(usedBytes("/dev/shm"), before + (uint64_t(16) << 20));
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(OpenFileMappingA(FILE_MAP_READ, FALSE, name("never").c_str()), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
        EXPECT_FALSE(shmExists(killed));
        EXPECT_EQ(usedBytes("/dev/shm"), before);

        // Many stale files, one live and one foreign: bounded work per call, all in the end.
        constexpr int kStale = 40;
        std::vector<std::string> stale;
        for (int i = 0; i < kStale; ++i) {
            stale.push_back(name("stale"));
            const int fd = plantObject(stale.back(), 1, 65536, 0600);
            ASSERT_GE(fd, 0);
            close(fd);  // its only holder gone
        }
        const std::string live = name("live");
        const int liveFd = plantObject(live, 1, 65536, 0600);
        ASSERT_GE(liveFd, 0);
        const std::string foreign = name("foreign");
        ASSERT_EQ(close(open(shmPath(foreign).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)), 0);
        const std::string sweeper = name("sweeper");
        HANDLE h = createMapping(sweeper, 65536);
        ASSERT_NE(h, nullptr);
        EXPECT_GT(listDir(shmDir()).size(), 3u) << "one call swept every name";
        for (int i = 0; i < kStale; ++i)
            EXPECT_EQ(OpenFileMappingA(FILE_MAP_READ, FALSE, "w32t-none"), nullptr);
        std::vector<std::string> left = listDir(shmDir());
        std::vector<std::string> expected{live, foreign, sweeper};
        std::sort(left.begin(), left.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(left, expected);
        EXPECT_TRUE(CloseHandle(h));
        close(liveFd);
    });
}

// The sweep removes stale objects of the user's and nothing else: a file without the magic,
// however long, one open to others or owned by another user, and a FIFO all stay as they were.
TEST_F(HostileTest, TheSweepLeavesAloneWhatIsNotAStaleObjectOfTheUsers) {
    runPrivate(kShmKb, [&] {
        HANDLE first = kEventOps.create(name("first").c_str());
        ASSERT_NE(first, nullptr);
        ASSERT_TRUE(CloseHandle(first));
        const std::string noMagic = name("no-magic");
        const int plain = open(shmPath(noMagic).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(plain, 0);
        const std::vector<char> bytes(8192, 'x');
        ASSERT_EQ(write(plain, bytes.data(), bytes.size()), ssize_t(bytes.size()));
        close(plain);
        const std::string openToOthers = name("mode-0644");
        const int shared = plantObject(openToOthers, 1, 65536, 0644);
        ASSERT_GE(shared, 0);
        close(shared);
        const std::string theirs = name("theirs");
        const int other = plantObject(theirs, 2, 0, 0600);
        ASSERT_GE(other, 0);
        ASSERT_EQ(fchown(other, kOtherUser, kOtherUser), 0);
        close(other);
        const std::string fifo = name("fifo");
        ASSERT_EQ(mkfifo(shmPath(fifo).c_str(), 0600), 0);
        const std::string stale = name("stale");
        const int held = plantObject(stale, 1, 65536, 0600);
        ASSERT_GE(held, 0);
        close(held);

        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(OpenFileMappingA(FILE_MAP_READ, FALSE, "w32t-none"), nullptr);
        std::vector<std::string> left = listDir(shmDir());
        std::vector<std::string> expected{noMagic, openToOthers, theirs, fifo};
        std::sort(left.begin(), left.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(left, expected);
        struct stat st {};
        EXPECT_EQ(stat(shmPath(noMagic).c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 8192);
    });
}

// An empty /proc (or one of another pid namespace) hides the layer's own descriptors: that is
// said as "not supported", not as a missing name, and unnamed sections need no /proc.
TEST_F(HostileTest, WithoutProcTheErrorSaysSo) {
    runPrivate(kShmKb, [&] {
        const std::string held = name("held");
        HANDLE h = kEventOps.create(held.c_str());
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(mount("tmpfs", "/proc", "tmpfs", MS_NOSUID | MS_NODEV, "size=16k"), 0);
        for (const KindOps *kind : {&kMappingOps, &kEventOps}) {
            SetLastError(ERROR_SUCCESS);
            EXPECT_EQ(kind->create(name("fresh").c_str()), nullptr);
            EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
        }
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(kEventOps.open(held.c_str()), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
        HANDLE unnamed = createMapping("", 65536);
        EXPECT_NE(unnamed, nullptr);
        EXPECT_TRUE(unnamed && usable(unnamed, "", 9));
        if (unnamed)
            CloseHandle(unnamed);
        ASSERT_EQ(umount("/proc"), 0);
        HANDLE opened = kEventOps.open(held.c_str());
        EXPECT_NE(opened, nullptr);
        if (opened)
            CloseHandle(opened);
        EXPECT_TRUE(CloseHandle(h));
    });
}

// A read-only directory of names, on /dev/shm or in the runtime directory, fails creates with
// ERROR_WRITE_PROTECT, which says what is wrong; unnamed sections need no directory.
TEST_F(HostileTest, AReadOnlyDirectoryOfNamesIsSaidAsWriteProtected) {
    runPrivate(kShmKb, [&] {
        const std::string n = name("read-only");
        const std::string runtime = "/run/user/" + std::to_string(geteuid());
        const struct {
            const char *what;
            std::function<bool()> makeReadOnly;
        } places[] = {
            {"/dev/shm",
             [] {
                 return mount(nullptr, "/dev/shm", nullptr,
                              MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) == 0;
             }},
            {"the runtime directory",
             [&] {
                 return (mkdir("/run/user", 0755) == 0 || errno == EEXIST) &&
                        mkdir(runtime.c_str(), 0700) == 0 &&
                        mount("tmpfs", runtime.c_str(), "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV,
                              "mode=0700") == 0;
             }},
        };
        for (const auto &p : places) {
            SCOPED_TRACE(p.what);
            ASSERT_TRUE(p.makeReadOnly()) << strerror(errno);
            for (const KindOps *kind : {&kMappingOps, &kEventOps}) {
                SetLastError(ERROR_SUCCESS);
                EXPECT_EQ(kind->create(n.c_str()), nullptr);
                EXPECT_EQ(GetLastError(), ERROR_WRITE_PROTECT);
            }
            HANDLE unnamed = createMapping("", 65536);
            EXPECT_TRUE(unnamed && usable(unnamed, "", 2));
            if (unnamed)
                CloseHandle(unnamed);
        }
    });
}

// Whether this process may make a user namespace (some systems turn them off).
bool userNamespacesWork() {
    return exitedWith(reap(spawn([] { return unshare(CLONE_NEWUSER) == 0 ? 0 : 1; })), 0);
}

// In a user namespace that maps only the user, /dev/shm's owner (root, outside it) shows as
// nobody: whether others may rename in it cannot be told, and named objects fail with
// ERROR_NONE_MAPPED, which says so, not with a plain ERROR_ACCESS_DENIED.
TEST_F(HostileTest, AnUnmappedOwnerOfTheSharedMemoryDirectoryIsSaidAsSuch) {
    if (geteuid() != 0 || !userNamespacesWork())
        GTEST_SKIP() << "needs root and user namespaces (kernel.unprivileged_userns_clone, "
                        "user.max_user_namespaces)";
    runPrivate(kShmKb, [&] {
        const std::string n = name("unmapped");
        Pipe unshared = makePipe();
        Pipe mapped = makePipe();
        const pid_t child = spawn([&] {
            // Its number in /proc, which shows the pid namespace outside the test's own.
            char self[32] = {};
            if (readlink("/proc/self", self, sizeof self - 1) <= 0 || unshare(CLONE_NEWUSER) != 0 ||
                write(unshared.writeFd, self, sizeof self) != ssize_t(sizeof self) ||
                !awaitPipe(mapped))
                return 10;
            int failures = 0;
            for (const KindOps *kind : {&kMappingOps, &kEventOps}) {
                SetLastError(ERROR_SUCCESS);
                if (kind->create(n.c_str()) || GetLastError() != ERROR_NONE_MAPPED)
                    failures |= 1;
                SetLastError(ERROR_SUCCESS);
                if (kind->open(n.c_str()) || GetLastError() != ERROR_NONE_MAPPED)
                    failures |= 2;
            }
            HANDLE unnamed = createMapping("", 65536);
            if (!unnamed || !usable(unnamed, "", 3))
                failures |= 4;
            return failures;
        });
        char self[32] = {};
        pollfd ready{unshared.readFd, POLLIN, 0};
        ASSERT_EQ(poll(&ready, 1, kSafetyMs), 1);
        ASSERT_EQ(read(unshared.readFd, self, sizeof self), ssize_t(sizeof self));
        // Only the user, as a desktop's sandboxes map it: root inside is uid 1000 outside.
        const std::string proc = std::string("/proc/") + self;
        ASSERT_TRUE(writeFile(proc + "/uid_map", "0 1000 1"));
        ASSERT_TRUE(writeFile(proc + "/setgroups", "deny"));
        ASSERT_TRUE(writeFile(proc + "/gid_map", "0 1000 1"));
        ASSERT_TRUE(signalPipe(mapped));
        const int status = reap(child);
        EXPECT_TRUE(exitedWith(status, 0))
            << "status " << status << " (1 create, 2 open not refused as unmapped, 4 unnamed)";
    });
}

}  // namespace

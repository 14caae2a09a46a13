// Names and lifetime of named objects, for both kinds.
#include "win32_test_util.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace w32test;

namespace {

class KindTest : public Win32Test, public ::testing::WithParamInterface<const KindOps *> {
protected:
    const KindOps &ops() const { return *GetParam(); }
};

std::string kindLabel(const ::testing::TestParamInfo<const KindOps *> &info) {
    return info.param->label;
}

TEST_P(KindTest, CreatingAnExistingNameOpensTheSameObject) {
    const std::string n = name("same");
    SetLastError(ERROR_ALREADY_EXISTS);
    HANDLE first = ops().create(n.c_str());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    HANDLE second = ops().create(n.c_str());
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_NE(second, first);
    ops().expectShared(first, second);
    HANDLE opened = ops().open(n.c_str());
    ASSERT_NE(opened, nullptr);
    ops().expectShared(opened, first);
    EXPECT_TRUE(CloseHandle(first));
    EXPECT_TRUE(CloseHandle(second));
    EXPECT_TRUE(CloseHandle(opened));
}

TEST_P(KindTest, OpeningAMissingNameFails) {
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(ops().open(name("missing").c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_P(KindTest, ANameHeldByTheOtherKindIsRefused) {
    const std::string n = name("other");
    HANDLE h = otherKind(ops()).create(n.c_str());
    ASSERT_NE(h, nullptr);
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(ops().create(n.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(ops().open(n.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_FALSE(shmExists(n));
}

TEST_P(KindTest, InvalidNamesAreRefused) {
    const std::string tooLong(201, 'n');
    const char *names[] = {"", "a/b", "/lead", ".hidden", "..", tooLong.c_str()};
    for (const char *bad : names) {
        SCOPED_TRACE(bad);
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(ops().create(bad), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(ops().open(bad), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
    }
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(ops().open(nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
}

TEST_P(KindTest, ALongestNameWorks) {
    const std::string n = name("long", 200);
    ASSERT_EQ(n.size(), 200u);
    HANDLE h = ops().create(n.c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(shmExists(n));
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_FALSE(shmExists(n));
}

TEST_P(KindTest, TheFileIsOwnerOnlyAndHasTheDocumentedHeader) {
    for (mode_t mask : {mode_t(0), mode_t(022), mode_t(0277)}) {
        SCOPED_TRACE(mask);
        const std::string n = name("file");
        const mode_t old = umask(mask);
        HANDLE h = ops().create(n.c_str());
        umask(old);
        ASSERT_NE(h, nullptr);
        struct stat st;
        ASSERT_EQ(stat(shmDir().c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_EQ(st.st_uid, geteuid());
        ASSERT_EQ(stat(shmPath(n).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, geteuid());
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(uint64_t(st.st_size), kHeaderSize + ops().dataSize);
        EXPECT_EQ(readU32(n, 0), 0x4F323357u);
        char magic[4];
        int fd = open(shmPath(n).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pread(fd, magic, 4, 0), 4);
        close(fd);
        EXPECT_EQ(std::string(magic, 4), "W32O");
        EXPECT_EQ(readU32(n, 4), ops().code);
        EXPECT_EQ(readU64(n, 8), ops().dataSize);
        EXPECT_TRUE(CloseHandle(h));
    }
}

TEST_P(KindTest, TheNameGoesWithTheLastHandle) {
    const std::string n = name("last");
    HANDLE created = ops().create(n.c_str());
    ASSERT_NE(created, nullptr);
    HANDLE opened = ops().open(n.c_str());
    ASSERT_NE(opened, nullptr);
    EXPECT_TRUE(CloseHandle(created));
    EXPECT_TRUE(shmExists(n));
    HANDLE again = ops().open(n.c_str());
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(CloseHandle(opened));
    EXPECT_TRUE(shmExists(n));
    EXPECT_TRUE(CloseHandle(again));
    EXPECT_FALSE(shmExists(n));
    EXPECT_EQ(ops().open(n.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// A peek sees the holders and a mapping's first bytes, and holds nothing itself: the name
// still goes with the last handle, and the next create makes a new object.
TEST_P(KindTest, APeekTakesNoPartInTheObject) {
    const std::string n = name("peek");
    HANDLE created = ops().create(n.c_str());
    ASSERT_NE(created, nullptr);
    HANDLE opened = ops().open(n.c_str());
    ASSERT_NE(opened, nullptr);
    const bool mapping = ops().code == kMappingOps.code;
    uint32_t written[2] = {0x12345678u, 0x9abcdef0u};
    if (mapping) {
        void *view = MapViewOfFile(created, FILE_MAP_ALL_ACCESS, 0, 0, sizeof written);
        ASSERT_NE(view, nullptr);
        memcpy(view, written, sizeof written);
        EXPECT_TRUE(UnmapViewOfFile(view));
    }
    uint32_t seen[2] = {0, 0};
    const DWORD size = mapping ? DWORD(sizeof seen) : 0;
    DWORD holders = 0;
    ASSERT_EQ(peekNamedObject(n.c_str(), seen, size, &holders), ERROR_SUCCESS);
    EXPECT_EQ(holders, 2u);
    if (mapping) {
        EXPECT_EQ(seen[0], written[0]);
        EXPECT_EQ(seen[1], written[1]);
    }
    EXPECT_EQ(peekNamedObject(n.c_str(), seen, mapping ? 0 : DWORD(sizeof seen), &holders),
              ERROR_INVALID_HANDLE)
        << "a look for the other kind";
    EXPECT_TRUE(CloseHandle(created));
    EXPECT_TRUE(CloseHandle(opened));
    EXPECT_FALSE(shmExists(n));
    EXPECT_EQ(peekNamedObject(n.c_str(), seen, size, &holders), ERROR_FILE_NOT_FOUND);
    HANDLE again = ops().create(n.c_str());
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_TRUE(CloseHandle(again));
    EXPECT_EQ(peekNamedObject("", seen, size, &holders), ERROR_INVALID_NAME);
}

// The child creates the object and holds it; the parent opens it. Afterwards the child either
// closes its handle or just exits: either way the object is gone for the parent.
TEST_P(KindTest, AnObjectHeldByAnotherProcessCanBeOpened) {
    for (bool childCloses : {true, false}) {
        SCOPED_TRACE(childCloses ? "child closes" : "child exits holding");
        const std::string n = name("proc");
        Pipe created = makePipe();
        Pipe done = makePipe();
        const KindOps &k = ops();
        pid_t child = spawn([&] {
            HANDLE h = k.create(n.c_str());
            if (!h || GetLastError() != ERROR_SUCCESS || !signalPipe(created) || !awaitPipe(done))
                return 1;
            if (childCloses && !CloseHandle(h))
                return 2;
            return 0;
        });
        ASSERT_TRUE(awaitPipe(created));
        HANDLE h = ops().open(n.c_str());
        ASSERT_NE(h, nullptr);
        EXPECT_TRUE(CloseHandle(h));
        EXPECT_TRUE(shmExists(n)) << "the child still holds it";
        EXPECT_TRUE(signalPipe(done));
        EXPECT_TRUE(exitedWith(reap(child), 0));
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(ops().open(n.c_str()), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
        EXPECT_FALSE(shmExists(n));
        closePipe(&created);
        closePipe(&done);
    }
}

// In a /dev/shm of its own: elsewhere another process's mapping call may sweep the killed
// holder's name before the test looks.
TEST_P(KindTest, AKilledHoldersObjectIsGone) {
    const KindOps &k = ops();
    const PrivateRun run = inPrivateShm(size_t(8) * 1024, [&] {
        for (bool openFirst : {true, false}) {
            SCOPED_TRACE(openFirst ? "open, then create" : "create at once");
            const std::string n = name("killed");
            Pipe created = makePipe();
            pid_t child = spawn([&] {
                if (!k.create(n.c_str()) || !signalPipe(created))
                    return 1;
                for (;;)
                    pause();
            });
            ASSERT_TRUE(awaitPipe(created));
            ASSERT_EQ(kill(child, SIGKILL), 0);
            int status = reap(child);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
            EXPECT_TRUE(shmExists(n)) << "nobody has cleaned up yet";
            if (openFirst) {
                SetLastError(ERROR_SUCCESS);
                EXPECT_EQ(k.open(n.c_str()), nullptr);
                EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
                EXPECT_FALSE(shmExists(n));
            }
            SetLastError(ERROR_ALREADY_EXISTS);
            HANDLE h = k.create(n.c_str());
            ASSERT_NE(h, nullptr);
            EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
            EXPECT_TRUE(CloseHandle(h));
            EXPECT_FALSE(shmExists(n));
            closePipe(&created);
        }
    });
    if (run == PrivateRun::Unavailable)
        GTEST_SKIP() << "needs root and a mount namespace of its own";
    EXPECT_EQ(run, PrivateRun::Passed);
}

// Each user has names of their own, as each session has on Windows: another user's object
// neither blocks a name nor can be reached, by name or by its file.
TEST_P(KindTest, AnotherUserHasANameSpaceOfTheirOwn) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as a second user";
    const std::string n = name("user");
    const std::string ours = shmPath(n);
    HANDLE h = ops().create(n.c_str());
    ASSERT_NE(h, nullptr);
    const KindOps &k = ops();
    pid_t child = spawn([&] {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            return 10;
        SetLastError(ERROR_SUCCESS);
        if (k.open(n.c_str()) || GetLastError() != ERROR_FILE_NOT_FOUND)
            return 1;
        HANDLE own = k.create(n.c_str());
        if (!own || GetLastError() != ERROR_SUCCESS)
            return 2;
        if (!shmExists(n) || shmPath(n) == ours)
            return 3;
        if (open(ours.c_str(), O_RDONLY | O_CLOEXEC) >= 0 || errno != EACCES)
            return 4;
        return CloseHandle(own) && !shmExists(n) ? 0 : 5;
    });
    EXPECT_TRUE(exitedWith(reap(child), 0));
    EXPECT_TRUE(shmExists(n));
    EXPECT_TRUE(CloseHandle(h));
}

// A file under the name that another user owns or that others may use is someone else's
// memory, however valid its header: refused, and left alone.
TEST_P(KindTest, AnObjectFileThatIsNotTheUsersAloneIsRefused) {
    const struct {
        const char *what;
        mode_t mode;
        bool foreignOwner;
    } cases[] = {
        {"group-readable", 0640, false},       {"group-writable", 0620, false},
        {"world-readable", 0604, false},       {"world-writable", 0666, false},
        {"executable by others", 0601, false}, {"another user's", 0600, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.foreignOwner && geteuid() != 0)
            continue;
        const std::string n = name("planted");
        const int planted = plantObject(n, ops().code, ops().dataSize, c.mode);
        ASSERT_GE(planted, 0);
        if (c.foreignOwner) {
            ASSERT_EQ(chown(shmPath(n).c_str(), 65534, 65534), 0);
        }
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(ops().open(n.c_str()), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(ops().create(n.c_str()), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        EXPECT_TRUE(shmExists(n));
        close(planted);
    }
    const std::string n = name("ours");
    const int planted = plantObject(n, ops().code, ops().dataSize, 0600);
    ASSERT_GE(planted, 0);
    HANDLE h = ops().open(n.c_str());
    EXPECT_NE(h, nullptr) << "the same file, the user's alone, is accepted";
    EXPECT_TRUE(CloseHandle(h));
    close(planted);
}

// A file under the name that is not one of ours is neither used nor removed.
TEST_P(KindTest, AFileWithoutAValidHeaderIsRefused) {
    const std::string zeros(kHeaderSize, '\0');
    const std::string contents[] = {"short", "W32O", zeros, "W32X" + zeros};
    for (const std::string &bytes : contents) {
        const std::string n = name("foreign");
        int fd = open(shmPath(n).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
        close(fd);
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(ops().open(n.c_str()), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(ops().create(n.c_str()), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_TRUE(shmExists(n));
    }
}

// True when a mark written through a shows through b: they name one mapping object.
bool sameMapping(HANDLE a, HANDLE b, int slot, uint32_t mark) {
    auto *va = static_cast<uint32_t *>(MapViewOfFile(a, FILE_MAP_WRITE, 0, 0, 0));
    auto *vb = static_cast<uint32_t *>(MapViewOfFile(b, FILE_MAP_READ, 0, 0, 0));
    bool same = va && vb && ((va[slot] = mark), vb[slot] == mark);
    UnmapViewOfFile(va);
    UnmapViewOfFile(vb);
    return same;
}

// Threads each use their own descriptor, as processes do, so this races the lock protocol:
// while a thread holds a handle, the name must lead to that very object.
TEST_P(KindTest, CreateAndCloseRacesNeverSplitOrLoseTheObject) {
    const std::string held = name("held");
    const std::string churned = name("churned");
    HANDLE holder = ops().create(held.c_str());
    ASSERT_NE(holder, nullptr);
    const int fds = openFdCount();
    const bool mapping = &ops() == &kMappingOps;
    std::atomic<int> splits{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                HANDLE h = ops().create(held.c_str());
                if (!h || GetLastError() != ERROR_ALREADY_EXISTS)
                    ++splits;
                if (h)
                    CloseHandle(h);
                h = ops().create(churned.c_str());
                const DWORD e = GetLastError();
                if (!h || (e != ERROR_SUCCESS && e != ERROR_ALREADY_EXISTS)) {
                    ++failures;
                    continue;
                }
                HANDLE again = ops().open(churned.c_str());
                if (!again || (mapping && !sameMapping(h, again, t, uint32_t(i + 1))))
                    ++splits;
                if (again)
                    CloseHandle(again);
                CloseHandle(h);
            }
        });
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(splits.load(), 0);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_FALSE(shmExists(churned));
    EXPECT_EQ(openFdCount(), fds);
    HANDLE late = ops().open(held.c_str());
    ASSERT_NE(late, nullptr);
    ops().expectShared(holder, late);
    EXPECT_TRUE(CloseHandle(late));
    EXPECT_TRUE(CloseHandle(holder));
    EXPECT_FALSE(shmExists(held));
}

// Creators killed at random points of a create (or of a close) leave neither files nor
// memory behind once the names are next opened: a file is invisible until complete and
// goes with its creator before that.
TEST_P(KindTest, CreatorsKilledWhileCreatingLeaveNothingBehind) {
    const KindOps &k = ops();
    const PrivateRun run = inPrivateShm(size_t(64) * 1024, [&] {
        const std::vector<std::string> names{name("killed"), name("killed"), name("killed"),
                                             name("killed")};
        HANDLE first = k.create(names[0].c_str());
        ASSERT_NE(first, nullptr);
        ASSERT_TRUE(CloseHandle(first));
        const uint64_t before = usedBytes("/dev/shm");
        std::mt19937 random(std::random_device{}());
        constexpr int kKills = 200;
        for (int i = 0; i < kKills; ++i) {
            Pipe started = makePipe();
            pid_t child = spawn([&] {
                signalPipe(started);
                for (size_t j = 0;; ++j) {
                    HANDLE h = k.create(names[j % names.size()].c_str());
                    if (h)
                        CloseHandle(h);
                }
                return 0;
            });
            ASSERT_TRUE(awaitPipe(started));
            usleep(useconds_t(random() % 2000));
            kill(child, SIGKILL);
            reap(child);
            closePipe(&started);
        }
        for (const std::string &n : names) {
            SetLastError(ERROR_SUCCESS);
            EXPECT_EQ(k.open(n.c_str()), nullptr) << n;
            EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND) << n;
        }
        EXPECT_EQ(listDir("/dev/shm"),
                  std::vector<std::string>{"w32o-" + std::to_string(geteuid())});
        EXPECT_EQ(listDir(shmDir()), std::vector<std::string>{});
        EXPECT_EQ(usedBytes("/dev/shm"), before);
    });
    if (run == PrivateRun::Unavailable)
        GTEST_SKIP() << "needs root and a mount namespace of its own";
    EXPECT_EQ(run, PrivateRun::Passed);
}

INSTANTIATE_TEST_SUITE_P(Kinds, KindTest, ::testing::Values(&kMappingOps, &kEventOps), kindLabel);

}  // namespace

namespace {

class UserDirectoryTest : public Win32Test {};

// The directory of names is made by the first creator, owner-only whatever the umask; one
// that is not the user's own is refused, as its owner could use every object in it.
TEST_F(UserDirectoryTest, IsMadeOnFirstUseAndMustBeTheUsersAlone) {
    const PrivateRun run = inPrivateShm(1024, [&] {
        const std::string n = name("dir");
        const std::string dir = shmDir();
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(kEventOps.open(n.c_str()), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
        EXPECT_NE(access(dir.c_str(), F_OK), 0) << "an open makes no directory";
        const mode_t old = umask(0277);
        HANDLE h = kEventOps.create(n.c_str());
        umask(old);
        ASSERT_NE(h, nullptr);
        struct stat st;
        ASSERT_EQ(lstat(dir.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_EQ(st.st_uid, geteuid());
        EXPECT_TRUE(CloseHandle(h));

        const std::string elsewhere = "/dev/shm/elsewhere";
        ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
        const struct {
            const char *what;
            std::function<int()> make;
        } cases[] = {
            {"another user's",
             [&] { return mkdir(dir.c_str(), 0700) || chown(dir.c_str(), 65534, 65534); }},
            {"a symbolic link", [&] { return symlink(elsewhere.c_str(), dir.c_str()); }},
            {"a plain file", [&] { return close(open(dir.c_str(), O_CREAT | O_WRONLY, 0600)); }},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.what);
            ASSERT_EQ(rmdir(dir.c_str()) == 0 || unlink(dir.c_str()) == 0, true);
            ASSERT_EQ(c.make(), 0);
            for (const KindOps *kind : {&kMappingOps, &kEventOps}) {
                SetLastError(ERROR_SUCCESS);
                EXPECT_EQ(kind->create(n.c_str()), nullptr);
                EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
                SetLastError(ERROR_SUCCESS);
                EXPECT_EQ(kind->open(n.c_str()), nullptr);
                EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
            }
            EXPECT_EQ(listDir(elsewhere), std::vector<std::string>{});
        }
    });
    if (run == PrivateRun::Unavailable)
        GTEST_SKIP() << "needs root and a mount namespace of its own";
    EXPECT_EQ(run, PrivateRun::Passed);
}

// Objects are built without any name but their own, so there is no temporary name for
// another party to foresee and plant: the only entries that ever appear are the names.
TEST_F(UserDirectoryTest, CreatingMakesNoEntryButTheName) {
    const PrivateRun run = inPrivateShm(size_t(8) * 1024, [&] {
        HANDLE first = kEventOps.create(name("first").c_str());
        ASSERT_NE(first, nullptr);
        ASSERT_TRUE(CloseHandle(first));
        const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(inotify_add_watch(watch, shmDir().c_str(), IN_CREATE | IN_MOVED_TO), 0);
        std::vector<std::string> created;
        created.reserve(20);
        for (int i = 0; i < 20; ++i) {
            const KindOps &kind = i % 2 ? kEventOps : kMappingOps;
            const std::string n = name("made");
            created.push_back(n);
            HANDLE h = kind.create(n.c_str());
            ASSERT_NE(h, nullptr);
            EXPECT_TRUE(CloseHandle(h));
        }
        HANDLE unnamed =
            CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 65536, nullptr);
        ASSERT_NE(unnamed, nullptr);
        EXPECT_TRUE(CloseHandle(unnamed));
        std::vector<std::string> appeared;
        alignas(inotify_event) char buffer[64 * 1024];
        for (ssize_t n; (n = read(watch, buffer, sizeof buffer)) > 0;)
            for (char *p = buffer; p < buffer + n;) {
                auto *event = reinterpret_cast<inotify_event *>(p);
                appeared.push_back(event->len ? event->name : "");
                p += sizeof(inotify_event) + event->len;
            }
        close(watch);
        EXPECT_EQ(appeared, created);
    });
    if (run == PrivateRun::Unavailable)
        GTEST_SKIP() << "needs root and a mount namespace of its own";
    EXPECT_EQ(run, PrivateRun::Passed);
}

}  // namespace

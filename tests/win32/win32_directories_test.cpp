// The two directories of names: processes of one user that see the runtime directory
// differently still meet on one object per name, or are told where they looked; stale names
// are swept in both. Each test runs with a /dev/shm and a /run/user of its own.
#include "win32_test_util.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace w32test;

namespace {

constexpr uid_t kOtherUser = 65534;

std::string runtimeDir(uid_t uid = geteuid()) {
    return "/run/user/" + std::to_string(uid);
}

std::string runtimeNames(uid_t uid = geteuid()) {
    return runtimeDir(uid) + "/w32o";
}

std::string sharedNames(uid_t uid = geteuid()) {
    return "/dev/shm/w32o-" + std::to_string(uid);
}

bool isIn(const std::string &dir, const std::string &name) {
    return access((dir + "/" + name).c_str(), F_OK) == 0;
}

// The user's runtime directory appears, as at a first login.
void logIn(uid_t uid = geteuid()) {
    ASSERT_EQ(mkdir(runtimeDir(uid).c_str(), 0700), 0) << strerror(errno);
    ASSERT_EQ(chown(runtimeDir(uid).c_str(), uid, uid), 0);
}

// Runs body where /dev/shm and /run/user are tmpfs mounts of its own, /run/user empty.
void runPrivate(const std::function<void()> &body) {
    const PrivateRun run = inPrivateShm(8192, [&] {
        struct stat st {};
        if (stat("/run/user", &st) != 0) {
            ASSERT_EQ(mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755"), 0);
            ASSERT_EQ(mkdir("/run/user", 0755), 0);
        }
        body();
    });
    if (run == PrivateRun::Unavailable)
        GTEST_SKIP() << "needs root and mount and pid namespaces of its own";
    EXPECT_EQ(run, PrivateRun::Passed);
}

// In a child: a mount namespace of its own whose /run/user is empty, as a service with
// ProtectHome=tmpfs or a container that shares only /dev/shm sees it.
bool hideRuntimeDirectories() {
    return unshare(CLONE_NEWNS) == 0 &&
           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("tmpfs", "/run/user", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") == 0;
}

bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

class DirectoriesTest : public Win32Test {};

// A view made before the user's first login lives in /dev/shm; a producer started after it
// finds it there, a second creator gets that object (183, as on Windows) instead of a
// second one in the runtime directory, and the last closer removes the name where it is.
TEST_F(DirectoriesTest, TheFirstLoginBetweenViewAndProducerKeepsOneObject) {
    runPrivate([&] {
        for (const KindOps *kind : {&kMappingOps, &kEventOps}) {
            SCOPED_TRACE(kind->label);
            ASSERT_EQ(system(("rm -rf " + runtimeDir()).c_str()), 0);
            const std::string n = name("login");
            HANDLE view = kind->create(n.c_str());
            ASSERT_NE(view, nullptr);
            ASSERT_TRUE(isIn(sharedNames(), n));
            logIn();

            HANDLE producer = kind->open(n.c_str());
            ASSERT_NE(producer, nullptr) << GetLastError();
            kind->expectShared(producer, view);
            SetLastError(ERROR_SUCCESS);
            HANDLE second = kind->create(n.c_str());
            ASSERT_NE(second, nullptr);
            EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
            kind->expectShared(view, second);
            EXPECT_FALSE(isIn(runtimeNames(), n));

            // A name new since the login goes to the runtime directory.
            const std::string later = name("later");
            HANDLE made = kind->create(later.c_str());
            ASSERT_NE(made, nullptr);
            EXPECT_TRUE(isIn(runtimeNames(), later));
            EXPECT_FALSE(isIn(sharedNames(), later));
            EXPECT_TRUE(CloseHandle(made));

            EXPECT_TRUE(CloseHandle(view));
            EXPECT_TRUE(CloseHandle(producer));
            EXPECT_TRUE(isIn(sharedNames(), n));
            EXPECT_TRUE(CloseHandle(second));
            EXPECT_FALSE(isIn(sharedNames(), n));
            EXPECT_FALSE(isIn(runtimeNames(), later));
        }
    });
}

// A creator that cannot see the runtime directory makes its object in /dev/shm, where one
// that sees it finds it and creates no other. The other way round the two cannot meet:
// the opener is told where it looked.
TEST_F(DirectoriesTest, ProcessesThatSeeDifferentRuntimeDirectoriesMeetOrSayWhere) {
    runPrivate([&] {
        logIn();
        for (const KindOps *kind : {&kMappingOps, &kEventOps}) {
            SCOPED_TRACE(kind->label);
            const std::string n = name("hidden");
            Pipe made = makePipe();
            Pipe done = makePipe();
            const pid_t creator = spawn([&] {
                if (!hideRuntimeDirectories())
                    return 70;
                HANDLE h = kind->create(n.c_str());
                if (!h || !signalPipe(made) || !awaitPipe(done))
                    return 1;
                return CloseHandle(h) ? 0 : 2;
            });
            ASSERT_TRUE(awaitPipe(made));
            EXPECT_TRUE(isIn(sharedNames(), n));
            HANDLE opened = kind->open(n.c_str());
            EXPECT_NE(opened, nullptr) << GetLastError();
            SetLastError(ERROR_SUCCESS);
            HANDLE created = kind->create(n.c_str());
            EXPECT_NE(created, nullptr);
            EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
            EXPECT_FALSE(isIn(runtimeNames(), n));
            if (opened && created)
                kind->expectShared(opened, created);
            for (HANDLE h : {opened, created})
                if (h)
                    CloseHandle(h);
            signalPipe(done);
            EXPECT_TRUE(exitedWith(reap(creator), 0));
            closePipe(&made);
            closePipe(&done);

            const std::string seen = name("seen");
            HANDLE h = kind->create(seen.c_str());
            ASSERT_NE(h, nullptr);
            ASSERT_TRUE(isIn(runtimeNames(), seen));
            const pid_t opener = spawn([&] {
                if (!hideRuntimeDirectories())
                    return 70;
                SetLastError(ERROR_SUCCESS);
                if (kind->open(seen.c_str()) || GetLastError() != ERROR_FILE_NOT_FOUND)
                    return 1;
                const std::string text = lastNameLookup();
                if (!contains(text, seen + ": not in " + sharedNames()) ||
                    !contains(text, runtimeDir() + " does not exist"))
                    return 2;
                return 0;
            });
            EXPECT_TRUE(exitedWith(reap(opener), 0)) << "1: not refused as missing, 2: text";
            EXPECT_TRUE(CloseHandle(h));
        }
    });
}

// A runtime directory the user cannot search may hold the name: that is said, not taken for
// a missing name, and nothing is created where the other processes would not look first.
// What /dev/shm holds is found all the same.
TEST_F(DirectoriesTest, ARuntimeDirectoryThatCannotBeSearchedIsAnError) {
    runPrivate([&] {
        const std::string before = name("before");
        const std::string n = name("unknown");
        Pipe made = makePipe();
        Pipe locked = makePipe();
        const pid_t user = spawn([&] {
            if (setgid(kOtherUser) != 0 || setuid(kOtherUser) != 0)
                return 10;
            HANDLE h = kEventOps.create(before.c_str());
            if (!h || !signalPipe(made) || !awaitPipe(locked))
                return 1;
            HANDLE again = kEventOps.open(before.c_str());
            if (!again)
                return 2;
            for (int create = 0; create < 2; ++create) {
                SetLastError(ERROR_SUCCESS);
                if ((create ? kEventOps.create(n.c_str()) : kEventOps.open(n.c_str())) ||
                    GetLastError() != ERROR_ACCESS_DENIED)
                    return 3 + create;
                const std::string text = lastNameLookup();
                if (!contains(text, "not in " + sharedNames(kOtherUser)) ||
                    !contains(text, runtimeDir(kOtherUser) + ": Permission denied"))
                    return 5;
            }
            if (isIn(sharedNames(kOtherUser), n))
                return 6;
            char directory[64];
            if (objectNamesDirectory(directory, sizeof directory) != ERROR_ACCESS_DENIED)
                return 8;
            return CloseHandle(again) && CloseHandle(h) ? 0 : 7;
        });
        ASSERT_TRUE(awaitPipe(made));
        EXPECT_TRUE(isIn(sharedNames(kOtherUser), before));
        logIn(kOtherUser);
        ASSERT_EQ(chmod("/run/user", 0700), 0);
        signalPipe(locked);
        EXPECT_TRUE(exitedWith(reap(user), 0))
            << "2: /dev/shm not searched, 3 and 4: open and create not refused, 5: text, "
               "6: created in /dev/shm, 8: a directory of names given";
        closePipe(&made);
        closePipe(&locked);
        ASSERT_EQ(system(("rm -rf " + sharedNames(kOtherUser)).c_str()), 0);
    });
}

// The directory of names given for scripts is the one a create makes its object in, whether
// the runtime directory is there, the user's alone, or open to its group.
TEST_F(DirectoriesTest, TheDirectoryOfNamesIsWhereACreateMakesItsObject) {
    runPrivate([&] {
        const struct {
            const char *what;
            bool loggedIn;
            mode_t mode;
            bool runtime;
        } cases[] = {
            {"before the first login", false, 0, false},
            {"after it", true, 0700, true},
            {"open to its group", true, 0770, false},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.what);
            ASSERT_EQ(system(("rm -rf " + runtimeDir() + " " + sharedNames()).c_str()), 0);
            if (c.loggedIn) {
                logIn();
                ASSERT_EQ(chmod(runtimeDir().c_str(), c.mode), 0);
            }
            char directory[64];
            ASSERT_EQ(objectNamesDirectory(directory, sizeof directory), ERROR_SUCCESS);
            EXPECT_EQ(directory, c.runtime ? runtimeNames() : sharedNames());
            const std::string n = name("where");
            HANDLE h = kEventOps.create(n.c_str());
            ASSERT_NE(h, nullptr) << GetLastError();
            EXPECT_TRUE(isIn(directory, n)) << lastNameLookup();
            EXPECT_TRUE(CloseHandle(h));
        }
        char tooSmall[8];
        EXPECT_EQ(objectNamesDirectory(tooSmall, sizeof tooSmall), ERROR_INSUFFICIENT_BUFFER);
    });
}

// A runtime directory that another user owns, or that others may write to, could be read
// or changed by them: the names go to /dev/shm instead, and what it holds is never used.
TEST_F(DirectoriesTest, ARuntimeDirectoryNotTheUsersAloneIsNotUsed) {
    runPrivate([&] {
        const struct {
            const char *what;
            uid_t owner;
            mode_t mode;
        } cases[] = {
            {"another user's", kOtherUser, 0700},
            {"writable by others", geteuid(), 0777},
            {"writable by its group", geteuid(), 0770},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.what);
            ASSERT_EQ(system(("rm -rf " + runtimeDir()).c_str()), 0);
            ASSERT_EQ(mkdir(runtimeDir().c_str(), 0700), 0);
            ASSERT_EQ(mkdir(runtimeNames().c_str(), 0700), 0);
            // An object planted there under the name.
            const std::string n = name("unsafe");
            const int planted =
                open((runtimeNames() + "/" + n).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            ASSERT_GE(planted, 0);
            close(planted);
            ASSERT_EQ(chown(runtimeDir().c_str(), c.owner, c.owner), 0);
            ASSERT_EQ(chmod(runtimeDir().c_str(), c.mode), 0);
            for (const KindOps *kind : {&kMappingOps, &kEventOps}) {
                SetLastError(ERROR_SUCCESS);
                HANDLE h = kind->create(n.c_str());
                ASSERT_NE(h, nullptr) << GetLastError();
                EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
                EXPECT_TRUE(isIn(sharedNames(), n));
                EXPECT_TRUE(contains(lastNameLookup(), runtimeNames() + " not used"))
                    << lastNameLookup();
                EXPECT_TRUE(CloseHandle(h));
                EXPECT_FALSE(isIn(sharedNames(), n));
            }
        }
    });
}

// Stale objects are swept in both directories, a few names a call, going round each: names
// that stay (live objects) never keep the sweep from those after them, in either order of
// listing.
TEST_F(DirectoriesTest, StaleNamesAreSweptInBothDirectoriesAllTheWayRound) {
    runPrivate([&] {
        logIn();
        ASSERT_EQ(mkdir(runtimeNames().c_str(), 0700), 0);
        ASSERT_EQ(mkdir(sharedNames().c_str(), 0700), 0);
        std::vector<int> live;
        std::vector<std::pair<std::string, std::string>> stale;
        for (const std::string &dir : {runtimeNames(), sharedNames()}) {
            for (int i = 0; i < 25; ++i) {
                const std::string n = name(i >= 10 && i < 15 ? "stale" : "live");
                const int held = plantObjectIn(dir, n, 1, 65536, 0600);
                ASSERT_GE(held, 0);
                if (i >= 10 && i < 15) {
                    close(held);
                    stale.emplace_back(dir, n);
                } else {
                    live.push_back(held);
                }
            }
        }
        for (int call = 0; call < 8; ++call)
            EXPECT_EQ(OpenFileMappingA(FILE_MAP_READ, FALSE, "w32t-none"), nullptr);
        for (const auto &s : stale)
            EXPECT_FALSE(isIn(s.first, s.second)) << s.first << "/" << s.second;
        EXPECT_EQ(listDir(runtimeNames()).size() + listDir(sharedNames()).size(), live.size());
        for (int fd : live)
            close(fd);
    });
}

}  // namespace

// What the channel's named objects let other parties do: only their owner may open them,
// the view's frame cannot be written through, and a channel number yields exactly the
// documented names. The library's natives run against the in-process JNI host; the
// producer's side is driven from the test through the layer.

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <new>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "host_fixture.h"
#include "jnihost.h"
#include "natives.h"
#include "win32.h"

namespace {

using namespace jnihost;

using rawchannel::kRender;
using rawchannel::kStart;
using rawchannel::kStop;
const size_t kFrameBytes = size_t{4} * 3 * 4;

std::vector<std::string> channelNames(int32_t channel) {
    return {objectName(rawchannel::kCommandSegment, channel),
            objectName(rawchannel::kCommandEvent, channel),
            objectName(rawchannel::kAckEvent, channel),
            objectName(rawchannel::kImageSegment, channel)};
}

using rawchannel::objectDirectory;
using rawchannel::objectPath;

bool objectExists(const std::string &name) {
    struct stat st;
    return lstat(objectPath(name).c_str(), &st) == 0;
}

// The producer's end of a channel, in this process, opened by the documented names.
struct Producer : rawchannel::RawProducer {
    // A segment someone else made first is not this producer's to fill.
    bool createImage() {
        if (!RawProducer::createImage(kFrameBytes) || imageExisted) {
            return false;
        }
        for (size_t i = 0; i < kFrameBytes; ++i) {
            image[i] = static_cast<unsigned char>(i * 13 + 5);
        }
        return true;
    }
};

// The last start call, if any; a copy, as the host's list is a copy too.
bool lastStart(Host *host, Callback *start) {
    bool found = false;
    for (const Callback &callback : callbacks(host)) {
        if (callback.method == "start") {
            *start = callback;
            found = true;
        }
    }
    return found;
}

// The names of the objects whose files this process holds open or mapped. A file is matched
// by its inode: a creator's descriptor and mappings show the file as it was before it had
// its name.
std::set<std::string> heldShmNames() {
    std::set<std::pair<dev_t, ino_t>> held;
    if (DIR *dir = opendir("/proc/self/fd")) {
        while (dirent *entry = readdir(dir)) {
            struct stat st;
            std::string link = std::string("/proc/self/fd/") + entry->d_name;
            if (entry->d_name[0] != '.' && stat(link.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                held.insert({st.st_dev, st.st_ino});
            }
        }
        closedir(dir);
    }
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        unsigned major = 0, minor = 0;
        unsigned long long inode = 0;
        if (sscanf(line.c_str(), "%*s %*s %*s %x:%x %llu", &major, &minor, &inode) == 3 &&
            inode != 0) {
            held.insert({makedev(major, minor), static_cast<ino_t>(inode)});
        }
    }
    std::set<std::string> names;
    if (DIR *dir = opendir(objectDirectory().c_str())) {
        while (dirent *entry = readdir(dir)) {
            struct stat st;
            if (lstat(objectPath(entry->d_name).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                held.count({st.st_dev, st.st_ino})) {
                names.insert(entry->d_name);
            }
        }
        closedir(dir);
    }
    return names;
}

// A view bound to a channel with its producer.
class ChannelTest : public HostFixture {
protected:
    void TearDown() override {
        producer.close();
        HostFixture::TearDown();
    }

    // A fixed channel number may be held for a moment by another test run on this
    // machine: waitWhileInUse retries init until it is free.
    void openChannel(int32_t id, bool waitWhileInUse = false) {
        channel = id;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            Thrown thrown = callInit(host, view, channel);
            if (!thrown.any) {
                break;
            }
            // The failed init left its record with the view.
            callUnInit(host, view);
            ASSERT_TRUE(waitWhileInUse && std::chrono::steady_clock::now() < deadline)
                << thrown.className << ": " << thrown.message << " " << thrown.detail;
            usleep(50 * 1000);
        }
        ASSERT_TRUE(producer.open(channel));
        ASSERT_TRUE(producer.createImage())
            << objectName(rawchannel::kImageSegment, channel) << " is in use";
    }

    void closeChannel() {
        Thrown thrown = callUnInit(host, view);
        EXPECT_FALSE(thrown.any) << thrown.className << ": " << thrown.message;
        producer.close();
    }

    int32_t channel = 0;
    Producer producer;
};

// ---- Owner only ---------------------------------------------------------------------------

TEST_F(ChannelTest, EveryChannelObjectIsOwnerOnly) {
    ASSERT_NO_FATAL_FAILURE(openChannel(freshChannel()));
    struct stat dir;
    ASSERT_EQ(0, lstat(objectDirectory().c_str(), &dir)) << objectDirectory();
    EXPECT_TRUE(S_ISDIR(dir.st_mode));
    EXPECT_EQ(0700u, dir.st_mode & 07777u)
        << objectDirectory() << " has mode " << std::oct << (dir.st_mode & 07777u);
    EXPECT_EQ(geteuid(), dir.st_uid);
    for (const std::string &name : channelNames(channel)) {
        struct stat st;
        ASSERT_EQ(0, lstat(objectPath(name).c_str(), &st)) << name;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
        EXPECT_EQ(0600u, st.st_mode & 07777u)
            << name << " has mode " << std::oct << (st.st_mode & 07777u);
        EXPECT_EQ(geteuid(), st.st_uid) << name;
    }
    closeChannel();
}

struct UserIds {
    uid_t uid;
    gid_t gid;
};

bool nobody(UserIds *ids) {
    passwd *entry = getpwnam("nobody");
    if (!entry || entry->pw_uid == 0) {
        return false;
    }
    *ids = UserIds{entry->pw_uid, entry->pw_gid};
    return true;
}

// The child of fork, as another user: opens each channel object as a producer would, and
// its file by the owner's path, and writes the error and the errno of each attempt to the
// pipe (0 when it opened).
[[noreturn]] void foreignOpener(int goFd, int resultFd, UserIds ids, int32_t channel) {
    alarm(30);
    std::vector<std::string> ownerPaths;
    for (const std::string &name : channelNames(channel)) {
        ownerPaths.push_back(objectPath(name));
    }
    char go;
    if (read(goFd, &go, 1) != 1 || setgroups(0, nullptr) != 0 ||
        setresgid(ids.gid, ids.gid, ids.gid) != 0 || setresuid(ids.uid, ids.uid, ids.uid) != 0) {
        _exit(10);
    }
    std::vector<std::string> names = channelNames(channel);
    for (size_t i = 0; i < names.size(); ++i) {
        bool isEvent = i == 1 || i == 2;  // data, event, ack, image
        HANDLE handle = isEvent ? OpenEventA(EVENT_ALL_ACCESS, FALSE, names[i].c_str())
                                : OpenFileMappingA(FILE_MAP_READ, FALSE, names[i].c_str());
        DWORD results[2] = {handle ? 0 : GetLastError(), 0};
        const int fd = ::open(ownerPaths[i].c_str(), O_RDONLY | O_CLOEXEC);
        results[1] = fd < 0 ? DWORD(errno) : 0;
        if (write(resultFd, results, sizeof results) != sizeof results) {
            _exit(11);
        }
    }
    _exit(0);
}

// A copy of the scripted producer that another user can run wherever the build tree lies (a
// checkout in a folder of mode 0700 keeps them out of the tree). Empty if it cannot be made.
std::string producerForOthers() {
    std::string dir = ::testing::TempDir() + "security-producer-XXXXXX";
    if (!mkdtemp(&dir[0]) || chmod(dir.c_str(), 0755) != 0) {
        return "";
    }
    const std::string copy = dir + "/script_producer";
    std::ifstream in(SCRIPT_PRODUCER_PATH, std::ios::binary);
    std::ofstream out(copy, std::ios::binary);
    out << in.rdbuf();
    out.close();
    if (!in || !out || chmod(copy.c_str(), 0755) != 0) {
        return "";
    }
    return copy;
}

// The ThreadSanitizer options for a run as another user: without the suppressions file, which
// lies in the tree they may not reach, and whose only entry is the fake view's, not the
// producer's. Empty when the options name no such file.
std::string sanitizerOptionsForOthers() {
    const char *options = getenv("TSAN_OPTIONS");
    if (!options || !strstr(options, "suppressions=")) {
        return "";
    }
    std::string kept;
    std::string item;
    std::istringstream items(options);
    while (std::getline(items, item, ':')) {
        if (item.rfind("suppressions=", 0) != 0) {
            kept += (kept.empty() ? "" : ":") + item;
        }
    }
    return "TSAN_OPTIONS=" + kept + " ";
}

std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

size_t countCalls(Host *host, const char *method) {
    size_t count = 0;
    for (const Callback &callback : callbacks(host)) {
        count += callback.method == method ? 1 : 0;
    }
    return count;
}

// Another user has names of their own: the channel's names lead them to nothing, and the
// owner's directory keeps them from its files.
TEST_F(ChannelTest, AnotherUserReachesNoChannelObject) {
    UserIds ids{};
    if (geteuid() != 0 || !nobody(&ids)) {
        GTEST_SKIP() << "needs root and a user nobody, to act as another user";
    }
    const int32_t id = freshChannel();
    int go[2];
    int results[2];
    ASSERT_EQ(0, pipe(go));
    ASSERT_EQ(0, pipe(results));
    // Forked before the view has a worker, so that the child inherits no lock held.
    fflush(stdout);
    fflush(stderr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(go[1]);
        ::close(results[0]);
        foreignOpener(go[0], results[1], ids, id);
    }
    ::close(go[0]);
    ::close(results[1]);
    openChannel(id);
    EXPECT_EQ(1, write(go[1], "g", 1));
    ::close(go[1]);
    for (const std::string &name : channelNames(id)) {
        DWORD result[2] = {0, 0};
        EXPECT_EQ(static_cast<ssize_t>(sizeof result), read(results[0], result, sizeof result))
            << "the child gave no result for " << name;
        EXPECT_EQ(ERROR_FILE_NOT_FOUND, result[0]) << name;
        EXPECT_EQ(DWORD(EACCES), result[1]) << objectPath(name);
    }
    ::close(results[0]);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    if (HasFatalFailure()) {
        return;
    }

    // The producer command, run as the other user.
    const std::string producerCopy = producerForOthers();
    ASSERT_FALSE(producerCopy.empty()) << "no copy of " << SCRIPT_PRODUCER_PATH;
    const std::string run =
        "runuser -u nobody -- env " + sanitizerOptionsForOthers() + producerCopy;
    const int probe = system((run + " probe swt_none >/dev/null 2>&1").c_str());
    const std::string errPath =
        ::testing::TempDir() + "security-producer-" + std::to_string(getpid()) + ".err";
    const int code =
        probe != 0
            ? probe
            : system((run + " " + std::to_string(channel) + " render >/dev/null 2>" + errPath)
                         .c_str());
    std::string err = readFile(errPath);
    unlink(errPath.c_str());
    unlink(producerCopy.c_str());
    rmdir(producerCopy.substr(0, producerCopy.rfind('/')).c_str());
    ASSERT_EQ(0, probe) << "nobody cannot run " << producerCopy;
    ASSERT_TRUE(WIFEXITED(code)) << code;
    EXPECT_EQ(2, WEXITSTATUS(code)) << err;
    EXPECT_NE(std::string::npos, err.find("(error 2)")) << err;

    // The attempts changed nothing for the owner.
    EXPECT_TRUE(producer.send(kRender));
    EXPECT_EQ(1u, countCalls(host, "render"));
    closeChannel();
}

// ---- The frame is read-only for the view ------------------------------------------------

// What the child reached before its write; it lives in memory shared with the parent.
struct WriteProbe {
    int stage;  // 1 the start delivered a buffer, 2 a read of it gave the producer's byte
    int32_t channel;
};

// Opening a name whose holders all died removes it: the killed child leaves nothing behind.
void clearDeadChannel(int32_t channel) {
    std::vector<std::string> names = channelNames(channel);
    for (size_t i = 0; i < names.size(); ++i) {
        const char *name = names[i].c_str();
        bool event = i == 1 || i == 2;
        HANDLE handle = event ? OpenEventA(EVENT_ALL_ACCESS, FALSE, name)
                              : OpenFileMappingA(FILE_MAP_READ, FALSE, name);
        EXPECT_EQ(nullptr, handle) << name << " outlived the child that held it";
        if (handle) {
            CloseHandle(handle);
        }
        EXPECT_FALSE(objectExists(names[i])) << objectPath(names[i]) << " left behind";
    }
}

// The child's scenario: a view with a started frame writes into the buffer it was given.
int writeToFrame(WriteProbe *probe) {
    Host *host = create_host();
    Object *view = new_view(host);
    const int32_t id = freshChannel();
    probe->channel = id;
    Producer producer;
    if (callInit(host, view, id).any || !producer.open(id) || !producer.createImage() ||
        !producer.send(kStart, 4, 3, 4)) {
        return 10;
    }
    Callback start;
    if (!lastStart(host, &start) || !start.hasBuffer ||
        start.bufferCapacity != static_cast<jlong>(kFrameBytes)) {
        return 11;
    }
    probe->stage = 1;
    auto *frame = static_cast<volatile unsigned char *>(const_cast<void *>(start.bufferAddress));
    if (frame[7] != producer.image[7]) {
        return 12;
    }
    probe->stage = 2;
    frame[7] = static_cast<unsigned char>(frame[7] + 1);
    return 0;
}

TEST(FrameTest, WritingToTheViewsFrameFaults) {
    void *shared = mmap(nullptr, sizeof(WriteProbe), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(MAP_FAILED, shared);
    auto *probe = new (shared) WriteProbe{};
    fflush(stdout);
    fflush(stderr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(30);
        // The default action, whatever handler a sanitizer installed.
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        sigaction(SIGSEGV, &action, nullptr);
        _exit(writeToFrame(probe));
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_EQ(2, probe->stage) << "the child did not reach its write";
    ASSERT_TRUE(WIFSIGNALED(status))
        << "the write did not fault; exit code " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    EXPECT_EQ(SIGSEGV, WTERMSIG(status));
    clearDeadChannel(probe->channel);
    munmap(shared, sizeof(WriteProbe));
}

// ---- Channel numbers and names ----------------------------------------------------------

class ChannelNameTest : public ChannelTest, public ::testing::WithParamInterface<int32_t> {};

// The view and its producer, both in this process, hold exactly the four documented objects
// while a frame is started, and none once both have closed.
TEST_P(ChannelNameTest, OnlyTheDocumentedObjectsAppear) {
    const int32_t id = GetParam();
    const std::vector<std::string> names = channelNames(id);
    const std::set<std::string> before = heldShmNames();
    for (const std::string &name : names) {
        ASSERT_EQ(0u, before.count(name)) << name << " is held before the test";
    }

    ASSERT_NO_FATAL_FAILURE(openChannel(id, true));
    ASSERT_TRUE(producer.send(kStart, 4, 3, 4));
    Callback start;
    ASSERT_TRUE(lastStart(host, &start)) << "the view did not find " << names[3];
    ASSERT_TRUE(start.hasBuffer);
    EXPECT_EQ(checksum(producer.image, kFrameBytes), start.checksum);

    std::set<std::string> appeared;
    for (const std::string &name : heldShmNames()) {
        if (!before.count(name)) {
            appeared.insert(name);
        }
    }
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), appeared);
    for (const std::string &name : names) {
        EXPECT_TRUE(objectExists(name)) << "no " << objectPath(name);
    }

    ASSERT_TRUE(producer.send(kStop));
    closeChannel();
    for (const std::string &name : names) {
        EXPECT_FALSE(objectExists(name)) << objectPath(name) << " outlived its holders";
    }
    EXPECT_EQ(before, heldShmNames());
}

INSTANTIATE_TEST_SUITE_P(Channels, ChannelNameTest, ::testing::Values(INT_MIN, -1, 0, 1, INT_MAX),
                         [](const ::testing::TestParamInfo<int32_t> &info) {
                             return info.param < 0 ? "Minus" + std::to_string(-int64_t(info.param))
                                                   : std::to_string(info.param);
                         });

}  // namespace

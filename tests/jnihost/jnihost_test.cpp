// Runs libFramecaster's natives against the in-process JNI host, with the producer's
// side of the channel driven from the test, to show how the library handles the
// failures a real JVM does not produce on request.

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <thread>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <new>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "host_fixture.h"
#include "jnihost.h"
#include "natives.h"
#include "win32.h"

namespace {

using namespace jnihost;

const int kWaitMs = 5000;  // safety timeout of every wait
const char kExceptionClass[] = JNIHOST_EXCEPTION_CLASS;
const char kViewClass[] = JNIHOST_VIEW_CLASS;
const char kOutOfMemory[] = "java/lang/OutOfMemoryError";
const char kNoClassDef[] = "java/lang/NoClassDefFoundError";
const char kNoSuchMethod[] = "java/lang/NoSuchMethodError";
const char kRuntime[] = "java/lang/RuntimeException";
const char kAttachFailedLine[] = "failed to attach current thread to JVM\n";
const char kFrameGonePrefix[] = "Framecaster: the frame memory of the previous start is gone";
const char kFrameGoneLine[] =
    "Framecaster: the frame memory of the previous start is gone; renders are skipped until a "
    "start succeeds or a stop reaches Java";

using rawchannel::kQuit;
using rawchannel::kRender;
using rawchannel::kStart;
using rawchannel::kStop;

bool segmentExists(const std::string &name) {
    HANDLE mapping = OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str());
    if (!mapping) {
        return false;
    }
    CloseHandle(mapping);
    return true;
}

// The producer's end of a channel, in this process.
struct Producer : rawchannel::RawProducer {
    // The frame's bytes differ from channel to channel.
    bool createImage(size_t bytes) {
        if (!RawProducer::createImage(bytes)) {
            return false;
        }
        for (size_t i = 0; i < bytes; ++i) {
            image[i] = static_cast<unsigned char>(i * 7 + static_cast<size_t>(channel));
        }
        return true;
    }

    uint32_t command() const { return __atomic_load_n(&block->command, __ATOMIC_SEQ_CST); }

    // Puts the code in place of quit, as a producer may that does not compare first.
    bool replaceQuit(uint32_t code) {
        uint32_t quit = kQuit;
        return __atomic_compare_exchange_n(&block->command, &quit, code, false, __ATOMIC_SEQ_CST,
                                           __ATOMIC_SEQ_CST);
    }

    bool awaitQuit() {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (command() != kQuit) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::yield();
        }
        return true;
    }
};

std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string tempPath(const char *tag) {
    std::string path = ::testing::TempDir() + "jnihost-" + tag + "-XXXXXX";
    std::vector<char> name(path.begin(), path.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd >= 0) {
        close(fd);
    }
    return name.data();
}

// Sends this process's standard error to a file while it lives.
class StderrCapture {
public:
    StderrCapture() : path_(tempPath("stderr")) {
        fflush(stderr);
        saved_ = dup(2);
        int fd = open(path_.c_str(), O_WRONLY | O_TRUNC);
        dup2(fd, 2);
        close(fd);
    }
    ~StderrCapture() {
        fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        unlink(path_.c_str());
    }
    StderrCapture(const StderrCapture &) = delete;
    StderrCapture &operator=(const StderrCapture &) = delete;

    std::string text() const {
        fflush(stderr);
        return readFile(path_);
    }

private:
    std::string path_;
    int saved_;
};

std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        result.push_back(line);
    }
    return result;
}

bool startsWith(const std::string &text, const char *prefix) {
    return text.rfind(prefix, 0) == 0;
}

size_t countCalls(Host *host, const char *method) {
    size_t count = 0;
    for (const Callback &callback : callbacks(host)) {
        count += callback.method == method ? 1 : 0;
    }
    return count;
}

// The calls of start, render and stop, in order.
std::vector<Callback> frameCalls(Host *host) {
    std::vector<Callback> result;
    for (const Callback &callback : callbacks(host)) {
        if (callback.method == "start" || callback.method == "render" ||
            callback.method == "stop") {
            result.push_back(callback);
        }
    }
    return result;
}

Faults missingClass(const char *name) {
    Faults faults;
    faults.missingClasses.push_back(name);
    return faults;
}

Faults missingMethod(const char *name) {
    Faults faults;
    faults.missingMethods.push_back(name);
    return faults;
}

Faults throwingMethod(const char *name) {
    Faults faults;
    faults.throwingMethods.push_back(name);
    return faults;
}

// A view on a fresh channel, with the producer's end of it.
class HostTest : public HostFixture {
protected:
    void openChannel(size_t imageBytes = 48) {
        Thrown thrown = callInit(host, view, channel);
        ASSERT_FALSE(thrown.any) << thrown.className << ": " << thrown.message;
        ASSERT_TRUE(producer.open(channel));
        ASSERT_TRUE(producer.createImage(imageBytes));
    }

    // A started stream whose render blocks in Java until release_blocked.
    void blockInRender() {
        ASSERT_NO_FATAL_FAILURE(openChannel());
        ASSERT_TRUE(producer.send(kStart, 4, 3, 4));
        Faults faults;
        faults.blockingMethods.push_back("render");
        faults.blockMs = 20000;  // the test releases it; this only bounds a failing run
        set_faults(host, faults);
        producer.post(kRender);
        ASSERT_TRUE(wait_for_callbacks(host, "render", 1, kWaitMs));
    }

    void closeChannel() {
        Thrown thrown = callUnInit(host, view);
        EXPECT_FALSE(thrown.any) << thrown.className << ": " << thrown.message;
        Report r = report(host);
        EXPECT_EQ(0, r.liveGlobals);
        EXPECT_EQ(0, r.attachedThreads);
        EXPECT_EQ(r.attachCalls - r.attachFailures, r.detachCalls);
    }

    int channel = freshChannel();
    Producer producer;
};

// ---- The ordinary life of a view ------------------------------------------------------

TEST_F(HostTest, InitFramesAndUnInitLeaveNothingBehind) {
    ASSERT_NO_FATAL_FAILURE(openChannel(4 * 3 * 4));
    EXPECT_EQ(1, report(host).liveGlobals);
    EXPECT_NE(0, view_stored(host, view));

    ASSERT_TRUE(producer.send(kStart, 4, 3, 4));
    ASSERT_TRUE(producer.send(kRender));
    ASSERT_TRUE(producer.send(7));  // unknown: acknowledged, nothing else
    ASSERT_TRUE(producer.send(kStop));

    std::vector<Callback> calls = frameCalls(host);
    ASSERT_EQ(3u, calls.size());
    EXPECT_EQ("start", calls[0].method);
    EXPECT_EQ("render", calls[1].method);
    EXPECT_EQ("stop", calls[2].method);
    EXPECT_EQ(4, calls[0].intArgs[0]);
    EXPECT_EQ(3, calls[0].intArgs[1]);
    EXPECT_EQ(4, calls[0].intArgs[2]);
    ASSERT_TRUE(calls[0].hasBuffer);
    EXPECT_EQ(48, calls[0].bufferCapacity);
    EXPECT_EQ(checksum(producer.image, producer.imageBytes), calls[0].checksum);
    unsigned long worker = calls[0].thread;
    EXPECT_NE(current_thread(), worker);

    // Stop gave the frame up: the name goes with the producer's last handle.
    producer.closeImage();
    EXPECT_FALSE(segmentExists(producer.imageName()));

    ASSERT_NO_FATAL_FAILURE(closeChannel());
    Report r = report(host);
    EXPECT_EQ(0, r.liveLocals);
    EXPECT_EQ(3, r.attachCalls);  // one per start, render and stop; none for code 7
    EXPECT_EQ(0, r.attachFailures);
    EXPECT_EQ(3, r.detachCalls);
    for (unsigned long thread : r.attachThreads) {
        EXPECT_EQ(worker, thread);
    }
    for (const Detach &detach : r.detaches) {
        EXPECT_EQ(worker, detach.thread);
        EXPECT_EQ(0, detach.classRefsReleased) << "a class reference was left for the detach";
        EXPECT_EQ("", detach.droppedException);
    }
    for (const Callback &call : calls) {
        EXPECT_EQ(worker, call.thread) << call.method;
        EXPECT_TRUE(call.returned) << call.method;
    }

    // Quit is not acknowledged; unInit released the channel, whose name is then free.
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(producer.ackEvent, 0));
    producer.closeChannel();
    EXPECT_FALSE(segmentExists(objectName(rawchannel::kCommandSegment, channel)));
    Object *next = new_view(host);
    EXPECT_FALSE(callInit(host, next, channel).any);
    EXPECT_FALSE(callUnInit(host, next).any);
}

// ---- The done mark ---------------------------------------------------------------------

const uint32_t kDone = rawchannel::kDoneMark;

// The worker carries out the code without the mark and marks the code it read before it
// acknowledges; quit is 255 exactly. Signalled again, the marked code is carried out again.
TEST_F(HostTest, EachCommandIsMarkedDoneBeforeItsAcknowledgement) {
    ASSERT_NO_FATAL_FAILURE(openChannel());
    struct Case {
        uint32_t code;
        const char *callback;  // null: none
        uint32_t after;
    } cases[] = {
        {kStart, "start", kStart | kDone},
        {kRender, "render", kRender | kDone},
        {kRender | kDone, "render", kRender | kDone},
        {kStop, "stop", kStop | kDone},
        {0, nullptr, kDone},
        {4, nullptr, 4 | kDone},
        {kQuit | kDone, nullptr, kQuit | kDone},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "code 0x" << c.code);
        const size_t calls = frameCalls(host).size();
        producer.write(c.code, 4, 3, 4);
        SetEvent(producer.commandEvent);
        ASSERT_TRUE(producer.acked());
        EXPECT_EQ(c.after, producer.code());
        std::vector<Callback> now = frameCalls(host);
        ASSERT_EQ(calls + (c.callback ? 1 : 0), now.size());
        if (c.callback) {
            EXPECT_EQ(c.callback, now.back().method);
            EXPECT_TRUE(now.back().returned);
        }
    }
    ASSERT_TRUE(producer.send(kStart, 4, 3, 4));
    SetEvent(producer.commandEvent);
    ASSERT_TRUE(producer.acked());
    EXPECT_EQ(kStart | kDone, producer.code());
    EXPECT_EQ(3u, countCalls(host, "start"));
    ASSERT_NO_FATAL_FAILURE(closeChannel());
}

// A code that replaces the one being carried out is not marked for it: the worker's swap
// fails and leaves the new code, which the next signal carries out and marks.
TEST_F(HostTest, ACodeWrittenDuringACommandKeepsNoMarkOfIt) {
    ASSERT_NO_FATAL_FAILURE(blockInRender());
    producer.block->command = 4;
    release_blocked(host);
    ASSERT_TRUE(producer.acked());
    EXPECT_EQ(4u, producer.code());
    ASSERT_TRUE(producer.send(4));
    EXPECT_EQ(1u, countCalls(host, "render"));
    ASSERT_NO_FATAL_FAILURE(closeChannel());
}

// ---- The exception object cannot be made ----------------------------------------------

struct ExceptionCase {
    const char *name;
    Faults (*faults)();
    const char *pending;  // the host's own error; null: the FramecasterException is thrown
};

void PrintTo(const ExceptionCase &row, std::ostream *out) {
    *out << row.name;
}

class ExceptionObjectTest : public HostTest, public ::testing::WithParamInterface<ExceptionCase> {};

// unInit of a view without a record throws FramecasterException, or says on standard
// error that it could not, leaving the error that stopped it pending.
TEST_P(ExceptionObjectTest, UnInitOfAViewWithoutRecord) {
    const ExceptionCase &row = GetParam();
    const std::string message = "Can't get the Framecaster structure attached to this object";
    const std::string detail = "framecaster==NULL (error_code=0)";
    Object *empty = new_view(host, 0);
    set_faults(host, row.faults());

    StderrCapture capture;
    Thrown thrown = callUnInit(host, empty);
    std::string text = capture.text();

    ASSERT_TRUE(thrown.any);
    if (!row.pending) {
        EXPECT_EQ(kExceptionClass, thrown.className);
        EXPECT_EQ(message, thrown.message);
        EXPECT_EQ(detail, thrown.detail);
        EXPECT_EQ("", text);
        return;
    }
    EXPECT_EQ(row.pending, thrown.className);
    EXPECT_EQ("Framecaster: failed to throw exception " + message + ": " + detail + "\n", text);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ExceptionObjectTest,
    ::testing::Values(
        ExceptionCase{"Made", [] { return Faults(); }, nullptr},
        ExceptionCase{"ClassMissing", [] { return missingClass(kExceptionClass); }, kNoClassDef},
        ExceptionCase{"ConstructorMissing", [] { return missingMethod("<init>"); }, kNoSuchMethod},
        ExceptionCase{"DetailStringFails",
                      [] {
                          Faults f;
                          f.stringFailsOnCall = 1;
                          return f;
                      },
                      kOutOfMemory},
        ExceptionCase{"MessageStringFails",
                      [] {
                          Faults f;
                          f.stringFailsOnCall = 2;
                          return f;
                      },
                      kOutOfMemory},
        ExceptionCase{"NewObjectFails",
                      [] {
                          Faults f;
                          f.newObjectFails = true;
                          return f;
                      },
                      kOutOfMemory}),
    [](const ::testing::TestParamInfo<ExceptionCase> &info) { return info.param.name; });

// ---- init cannot bind the record --------------------------------------------------------

struct BindCase {
    const char *name;
    Faults (*faults)();
    const char *pending;
};

void PrintTo(const BindCase &row, std::ostream *out) {
    *out << row.name;
}

class InitBindTest : public HostTest, public ::testing::WithParamInterface<BindCase> {};

TEST_P(InitBindTest, GivesUpWithTheErrorPendingAndLeavesTheChannelFree) {
    const BindCase &row = GetParam();
    set_faults(host, row.faults());
    Thrown thrown = callInit(host, view, channel);
    EXPECT_TRUE(thrown.any);
    EXPECT_EQ(row.pending, thrown.className);
    EXPECT_EQ(0, view_stored(host, view));
    Report r = report(host);
    EXPECT_EQ(0, r.liveGlobals);
    EXPECT_EQ(0, r.attachCalls);
    EXPECT_FALSE(segmentExists(objectName(rawchannel::kCommandSegment, channel)));

    // Another view gets the same channel, and a worker that answers on it.
    set_faults(host, Faults());
    view = new_view(host);
    ASSERT_NO_FATAL_FAILURE(openChannel());
    EXPECT_TRUE(producer.send(kRender));
    EXPECT_EQ(1u, countCalls(host, "render"));
    ASSERT_NO_FATAL_FAILURE(closeChannel());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, InitBindTest,
    ::testing::Values(BindCase{"ViewClassMissing", [] { return missingClass(kViewClass); },
                               kNoClassDef},
                      BindCase{"SetterMissing", [] { return missingMethod("setCMemoryStructure"); },
                               kNoSuchMethod}),
    [](const ::testing::TestParamInfo<BindCase> &info) { return info.param.name; });

// The setter may have stored the record's address before it threw: the record stays
// for the view's unInit, which frees it quietly.
TEST_F(HostTest, SetterThatThrowsAfterStoringLeavesAnEmptyRecordForUnInit) {
    set_faults(host, throwingMethod("setCMemoryStructure"));
    Thrown thrown = callInit(host, view, channel);
    EXPECT_EQ(kRuntime, thrown.className);
    EXPECT_NE(0, view_stored(host, view));
    EXPECT_EQ(0, report(host).liveGlobals);
    EXPECT_FALSE(segmentExists(objectName(rawchannel::kCommandSegment, channel)));

    set_faults(host, Faults());
    StderrCapture capture;
    thrown = callUnInit(host, view);
    EXPECT_FALSE(thrown.any) << thrown.className << ": " << thrown.message;
    EXPECT_EQ("", capture.text());
    Report r = report(host);
    EXPECT_EQ(0, r.liveGlobals);
    EXPECT_EQ(0, r.attachCalls);
}

// A view that refuses init (a second init, or one on a disposed widget) gets its exception
// back, keeps what it held, and the record made for the refused call is freed: under
// LeakSanitizer a kept record fails the test.
TEST_F(HostTest, RefusedSecondInitFreesItsRecordAndTheChannelStillAnswers) {
    ASSERT_NO_FATAL_FAILURE(openChannel());
    const jlong bound = view_stored(host, view);
    Faults refusing;
    refusing.refusingMethods.push_back("setCMemoryStructure");
    set_faults(host, refusing);
    for (int i = 0; i < 3; ++i) {
        Thrown thrown = callInit(host, view, channel + 1);
        EXPECT_EQ(kRuntime, thrown.className);
        EXPECT_EQ("setCMemoryStructure refused", thrown.message);
    }
    EXPECT_EQ(bound, view_stored(host, view));
    EXPECT_FALSE(segmentExists(objectName(rawchannel::kCommandSegment, channel + 1)));
    EXPECT_EQ(1, report(host).liveGlobals);
    EXPECT_TRUE(producer.send(kRender));
    EXPECT_EQ(1u, countCalls(host, "render"));
    set_faults(host, Faults());
    ASSERT_NO_FATAL_FAILURE(closeChannel());
}

TEST_F(HostTest, RefusedInitOnAnUnboundViewFreesItsRecord) {
    Faults refusing;
    refusing.refusingMethods.push_back("setCMemoryStructure");
    set_faults(host, refusing);
    Thrown thrown = callInit(host, view, channel);
    EXPECT_EQ(kRuntime, thrown.className);
    EXPECT_EQ(0, view_stored(host, view));
    EXPECT_FALSE(segmentExists(objectName(rawchannel::kCommandSegment, channel)));
    EXPECT_EQ(0, report(host).liveGlobals);
}

// When the getter cannot tell either, the record may be the view's: it stays for unInit, and
// the exception that comes back is the setter's, not the getter's.
TEST_F(HostTest, RefusedInitWhoseGetterThrowsKeepsTheRecordForUnInit) {
    Faults faults;
    faults.throwingMethods = {"setCMemoryStructure", "getCMemoryStructure"};
    set_faults(host, faults);
    Thrown thrown = callInit(host, view, channel);
    EXPECT_EQ(kRuntime, thrown.className);
    EXPECT_EQ("setCMemoryStructure threw", thrown.message);
    EXPECT_NE(0, view_stored(host, view));

    set_faults(host, Faults());
    thrown = callUnInit(host, view);
    EXPECT_FALSE(thrown.any) << thrown.className << ": " << thrown.message;
    EXPECT_EQ(0, view_stored(host, view));
}

// ---- The worker cannot attach -----------------------------------------------------------

struct AttachCase {
    const char *name;
    uint32_t command;
    bool flushed;  // the line reaches the file before the acknowledgement
};

void PrintTo(const AttachCase &row, std::ostream *out) {
    *out << row.name;
}

// What the child saw; it lives in memory shared with the parent.
struct ChildSeen {
    int acked;
    int javaCalls;
    int misuse;
    int unmatchedAttaches;
    size_t beforeFlushLength;
    char beforeFlush[4096];
};

// The child's scenario: the worker cannot attach for one command. Gives the child's
// exit code, non-zero when the scenario could not be set up.
int attachFailureScenario(const AttachCase &row, const std::string &errPath, ChildSeen *seen) {
    Host *host = create_host();
    Object *view = new_view(host);
    int channel = freshChannel();
    Producer producer;
    if (callInit(host, view, channel).any || !producer.open(channel) || !producer.createImage(48)) {
        return 10;
    }
    if (row.command != kStart && !producer.send(kStart, 4, 3, 4)) {
        return 11;
    }
    size_t callsBefore = frameCalls(host).size();
    Faults faults;
    faults.attachFails = true;
    set_faults(host, faults);
    seen->acked = producer.send(row.command, 4, 3, 4);
    seen->javaCalls = static_cast<int>(frameCalls(host).size() - callsBefore);
    std::string before = readFile(errPath);
    seen->beforeFlushLength = before.copy(seen->beforeFlush, sizeof seen->beforeFlush);

    set_faults(host, Faults());
    if (callUnInit(host, view).any) {
        return 12;
    }
    Report r = report(host);
    seen->misuse = static_cast<int>(r.callsWhilePending.size() + r.violations.size());
    seen->unmatchedAttaches = r.attachCalls - r.attachFailures - r.detachCalls;
    return 0;
}

// Runs in a child whose standard error is a fully buffered file.
[[noreturn]] void attachFailureChild(const AttachCase &row, const std::string &errPath,
                                     ChildSeen *seen) {
    alarm(30);
    int fd = open(errPath.c_str(), O_WRONLY | O_TRUNC);
    dup2(fd, 2);
    close(fd);
    // An explicit buffer: glibc keeps the one-byte buffer of an unbuffered stream otherwise.
    static char buffer[4096];
    setvbuf(stderr, buffer, _IOFBF, sizeof buffer);
    int code = attachFailureScenario(row, errPath, seen);
    fflush(stderr);
    _exit(code);
}

class AttachFailureTest : public ::testing::TestWithParam<AttachCase> {};

TEST_P(AttachFailureTest, LineOnStandardErrorNoJavaCallAcknowledged) {
    const AttachCase &row = GetParam();
    std::string errPath = tempPath("child-stderr");
    void *shared =
        mmap(nullptr, sizeof(ChildSeen), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(MAP_FAILED, shared);
    ChildSeen *seen = new (shared) ChildSeen{};

    fflush(stdout);
    fflush(stderr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        attachFailureChild(row, errPath, seen);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    std::string after = readFile(errPath);
    unlink(errPath.c_str());
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status) << after;
    ASSERT_EQ(0, WEXITSTATUS(status)) << after;

    std::string before(seen->beforeFlush, seen->beforeFlushLength);
    EXPECT_TRUE(seen->acked);
    EXPECT_EQ(0, seen->javaCalls);
    EXPECT_EQ(0, seen->misuse);
    EXPECT_EQ(0, seen->unmatchedAttaches);
    EXPECT_EQ(kAttachFailedLine, after);
    if (row.flushed) {
        EXPECT_EQ(kAttachFailedLine, before) << "the line was not flushed by the handler";
    } else {
        EXPECT_EQ("", before) << "the line was flushed by the handler";
    }
    munmap(shared, sizeof(ChildSeen));
}

INSTANTIATE_TEST_SUITE_P(Commands, AttachFailureTest,
                         ::testing::Values(AttachCase{"Start", kStart, true},
                                           AttachCase{"Render", kRender, false},
                                           AttachCase{"Stop", kStop, false}),
                         [](const ::testing::TestParamInfo<AttachCase> &info) {
                             return info.param.name;
                         });

// ---- A start that does not reach the view -----------------------------------------------

struct LostStartCase {
    const char *name;
    bool earlierStart;       // a successful start came first
    Faults (*faults)();      // in force for the start that fails
    const char *linePrefix;  // the handler's own diagnostic, if any
    const char *dropped;     // the exception the detach drops
    bool renderDelivered;
};

void PrintTo(const LostStartCase &row, std::ostream *out) {
    *out << row.name;
}

class LostStartTest : public HostTest, public ::testing::WithParamInterface<LostStartCase> {};

// A start that replaced the earlier frame and then failed leaves the view with a
// buffer over released memory: render must not run until the next start; stop must.
TEST_P(LostStartTest, RenderSkippedOnlyWhenTheEarlierFrameIsGone) {
    const LostStartCase &row = GetParam();
    ASSERT_NO_FATAL_FAILURE(openChannel());
    if (row.earlierStart) {
        ASSERT_TRUE(producer.send(kStart, 4, 3, 4));
    }
    size_t startsBefore = countCalls(host, "start");

    set_faults(host, row.faults());
    std::string text;
    {
        StderrCapture capture;
        ASSERT_TRUE(producer.send(kStart, 4, 3, 4));
        text = capture.text();
    }
    set_faults(host, Faults());
    EXPECT_EQ(startsBefore, countCalls(host, "start"));
    Report r = report(host);
    ASSERT_FALSE(r.detaches.empty());
    EXPECT_EQ(row.dropped, r.detaches.back().droppedException);
    EXPECT_EQ(0, r.detaches.back().classRefsReleased);
    EXPECT_EQ(r.attachCalls, r.detachCalls);

    std::vector<std::string> expected;
    if (row.linePrefix) {
        expected.push_back(row.linePrefix);
    }
    if (row.earlierStart) {
        expected.push_back(kFrameGonePrefix);
    }
    std::vector<std::string> got = lines(text);
    ASSERT_EQ(expected.size(), got.size()) << text;
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_TRUE(startsWith(got[i], expected[i].c_str())) << got[i];
    }

    ASSERT_TRUE(producer.send(kRender));
    EXPECT_EQ(row.renderDelivered ? 1u : 0u, countCalls(host, "render"));
    ASSERT_TRUE(producer.send(kStop));
    EXPECT_EQ(1u, countCalls(host, "stop"));
    ASSERT_NO_FATAL_FAILURE(closeChannel());
}

Faults directBufferFails() {
    Faults faults;
    faults.directBufferFails = true;
    return faults;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, LostStartTest,
    ::testing::Values(LostStartCase{"DirectBufferFailsFirstStart", false, directBufferFails,
                                    "NewDirectByteBuffer failed", kOutOfMemory, true},
                      LostStartCase{"DirectBufferFailsAfterStart", true, directBufferFails,
                                    "NewDirectByteBuffer failed", kOutOfMemory, false},
                      LostStartCase{"StartMissingAfterStart", true,
                                    [] { return missingMethod("start"); }, nullptr, kNoSuchMethod,
                                    false}),
    [](const ::testing::TestParamInfo<LostStartCase> &info) { return info.param.name; });

// ---- Only the release of a buffer that Java holds makes the view skip renders ---------------

class NeverGivenBufferTest : public HostTest,
                             public ::testing::WithParamInterface<LostStartCase> {};

// A start that never handed Java its buffer leaves Java holding nothing: a later failed
// start releases that mapping without making renders skip.
TEST_P(NeverGivenBufferTest, ALaterFailedStartLeavesRenderReachingJava) {
    const LostStartCase &row = GetParam();
    ASSERT_NO_FATAL_FAILURE(openChannel());
    set_faults(host, row.faults());
    ASSERT_TRUE(producer.send(kStart, 4, 3, 4));
    set_faults(host, directBufferFails());
    std::string text;
    {
        StderrCapture capture;
        ASSERT_TRUE(producer.send(kStart, 4, 3, 4));
        text = capture.text();
    }
    set_faults(host, Faults());
    EXPECT_EQ(0u, countCalls(host, "start"));
    EXPECT_EQ(std::string::npos, text.find(kFrameGonePrefix)) << text;
    ASSERT_TRUE(producer.send(kRender));
    EXPECT_EQ(1u, countCalls(host, "render"));
    ASSERT_NO_FATAL_FAILURE(closeChannel());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, NeverGivenBufferTest,
    ::testing::Values(LostStartCase{"AttachFails", false,
                                    [] {
                                        Faults f;
                                        f.attachFails = true;
                                        return f;
                                    },
                                    nullptr, "", true},
                      LostStartCase{"DirectBufferFails", false, directBufferFails, nullptr, "",
                                    true},
                      LostStartCase{"StartMissing", false, [] { return missingMethod("start"); },
                                    nullptr, "", true}),
    [](const ::testing::TestParamInfo<LostStartCase> &info) { return info.param.name; });

// A stop that cannot reach Java still releases the frame Java holds: renders are skipped,
// with the line, until a start succeeds.
TEST_F(HostTest, AStopThatMissesJavaSaysRendersAreSkipped) {
    ASSERT_NO_FATAL_FAILURE(openChannel());
    ASSERT_TRUE(producer.send(kStart, 4, 3, 4));
    set_faults(host, missingMethod("stop"));
    std::string text;
    {
        StderrCapture capture;
        ASSERT_TRUE(producer.send(kStop));
        text = capture.text();
    }
    set_faults(host, Faults());
    EXPECT_EQ(std::string(kFrameGoneLine) + "\n", text);
    ASSERT_TRUE(producer.send(kRender));
    EXPECT_EQ(0u, countCalls(host, "render"));
    ASSERT_TRUE(producer.send(kStart, 4, 3, 4));
    ASSERT_TRUE(producer.send(kRender));
    EXPECT_EQ(1u, countCalls(host, "render"));
    ASSERT_NO_FATAL_FAILURE(closeChannel());
}

// ---- The buffer's capacity -----------------------------------------------------------------

// The capacity is the wrapping 32-bit product, widened with its sign; the host refuses a
// negative one, as a newer JVM does, so start is not called then.
TEST_F(HostTest, TheCapacityIsTheWrapping32BitProduct) {
    ASSERT_NO_FATAL_FAILURE(openChannel());
    ASSERT_TRUE(producer.send(kStart, 65536, 65536, 1));
    ASSERT_EQ(1u, report(host).bufferCapacities.size());
    EXPECT_EQ(0, report(host).bufferCapacities.back());
    ASSERT_EQ(1u, countCalls(host, "start"));
    EXPECT_EQ(0, callbacks(host).back().bufferCapacity);
    ASSERT_TRUE(producer.send(kStop));  // the view lets go of the segment, so its name goes
    producer.closeImage();

    // 2^31 bytes: a segment that large lets the map succeed. Its memory is reserved when it is
    // created, so a machine whose shared memory has no 2 GiB to spare cannot run this part.
    const DWORD bytes = 0x80000000u;
    SetLastError(0);
    producer.imageMapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                               bytes, producer.imageName().c_str());
    const DWORD createError = GetLastError();
    if (!producer.imageMapping &&
        (createError == ERROR_DISK_FULL || createError == ERROR_NOT_ENOUGH_MEMORY)) {
        ASSERT_NO_FATAL_FAILURE(closeChannel());
        GTEST_SKIP() << "no room for a 2 GiB segment in shared memory (error " << createError
                     << ")";
    }
    ASSERT_NE(nullptr, producer.imageMapping) << "error " << createError;
    ASSERT_EQ(0u, createError) << "the earlier segment is still there";
    std::string text;
    {
        StderrCapture capture;
        ASSERT_TRUE(producer.send(kStart, 32768, 65536, 1));
        text = capture.text();
    }
    if (startsWith(text, "Could not map the shared image data file")) {
        ASSERT_NO_FATAL_FAILURE(closeChannel());
        GTEST_SKIP() << "no room for a 2 GiB view in this process: " << text;
    }
    ASSERT_EQ(2u, report(host).bufferCapacities.size()) << text;
    EXPECT_EQ(INT32_MIN, report(host).bufferCapacities.back());
    EXPECT_EQ(1u, countCalls(host, "start"));
    EXPECT_NE(std::string::npos, text.find("NewDirectByteBuffer failed")) << text;
    ASSERT_NO_FATAL_FAILURE(closeChannel());
}

// ---- unInit twice --------------------------------------------------------------------------

// unInit clears the stored long, so a second one raises the exception instead of releasing
// the record again; a setter that throws then leaves its exception pending.
TEST_F(HostTest, ASecondUnInitRaisesTheNoRecordException) {
    Object *failed = new_view(host);
    ASSERT_NO_FATAL_FAILURE(openChannel());
    Thrown thrown = callInit(host, failed, channel);
    ASSERT_TRUE(thrown.any);
    for (Object *v : {failed, view}) {
        EXPECT_FALSE(callUnInit(host, v).any);
        EXPECT_EQ(0, view_stored(host, v));
        thrown = callUnInit(host, v);
        EXPECT_EQ(kExceptionClass, thrown.className);
        EXPECT_EQ("Can't get the Framecaster structure attached to this object", thrown.message);
        EXPECT_EQ("framecaster==NULL (error_code=0)", thrown.detail);
    }
    EXPECT_EQ(0, report(host).liveGlobals);

    Object *other = new_view(host);
    producer.closeChannel();
    ASSERT_FALSE(callInit(host, other, channel).any);
    set_faults(host, throwingMethod("setCMemoryStructure"));
    thrown = callUnInit(host, other);
    EXPECT_EQ(kRuntime, thrown.className);
    EXPECT_EQ(0, view_stored(host, other));
    EXPECT_EQ(0, report(host).liveGlobals);
}

// ---- A Java method throws -----------------------------------------------------------------

class ThrowingMethodTest : public HostTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(ThrowingMethodTest, HandlerCleansUpAndTheNextCommandsRun) {
    const std::string thrower = GetParam();
    ASSERT_NO_FATAL_FAILURE(openChannel());
    set_faults(host, throwingMethod(thrower.c_str()));
    ASSERT_TRUE(producer.send(kStart, 4, 3, 4));
    ASSERT_TRUE(producer.send(kRender));
    ASSERT_TRUE(producer.send(kStop));

    std::vector<Callback> calls = frameCalls(host);
    ASSERT_EQ(3u, calls.size());
    Report r = report(host);
    ASSERT_EQ(3u, r.detaches.size());
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(0, r.detaches[i].classRefsReleased) << calls[i].method;
        EXPECT_EQ(calls[i].method == thrower ? kRuntime : "", r.detaches[i].droppedException)
            << calls[i].method;
    }
    producer.closeImage();
    EXPECT_FALSE(segmentExists(producer.imageName())) << "stop kept the frame mapped";
    ASSERT_NO_FATAL_FAILURE(closeChannel());
}

INSTANTIATE_TEST_SUITE_P(Methods, ThrowingMethodTest, ::testing::Values("start", "render", "stop"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             return std::string(info.param);
                         });

// ---- unInit while the view is busy ----------------------------------------------------------

// unInit waits a second for the worker, then leaves the record to it: the worker
// releases it once the render returns and carries out nothing more.
TEST_F(HostTest, RenderBlockingBeyondUnInitLeavesTheRecordToTheWorker) {
    ASSERT_NO_FATAL_FAILURE(blockInRender());

    auto begin = std::chrono::steady_clock::now();
    Thrown thrown = callUnInit(host, view);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    size_t callsAtReturn = callbacks(host).size();
    EXPECT_FALSE(thrown.any) << thrown.className;
    EXPECT_GT(seconds, 0.5);
    EXPECT_LT(seconds, 2.9);
    EXPECT_EQ(1, report(host).liveGlobals) << "the record went while the worker used it";

    release_blocked(host);
    EXPECT_TRUE(producer.acked());
    ASSERT_TRUE(wait_for_settled(host, kWaitMs));
    Report r = report(host);
    EXPECT_EQ(0, r.liveGlobals);
    EXPECT_EQ(r.attachCalls, r.detachCalls);
    EXPECT_EQ(callsAtReturn, callbacks(host).size()) << "a Java call began after unInit";
}

// ---- A producer that puts a command back over quit -----------------------------------------

// unInit runs on a thread of its own, so that the test can act as the producer meanwhile.
struct UnInitThread {
    Host *host;
    Object *view;
    Thrown thrown;
    std::atomic<bool> returned{false};
    std::thread thread;

    UnInitThread(Host *h, Object *v) : host(h), view(v) {
        thread = std::thread([this] {
            thrown = callUnInit(host, view);
            returned = true;
        });
    }
    ~UnInitThread() {
        if (thread.joinable()) {
            thread.join();
        }
    }
    UnInitThread(const UnInitThread &) = delete;
    UnInitThread &operator=(const UnInitThread &) = delete;
};

class QuitTest : public HostTest {
protected:
    // A render blocks in Java; unInit writes quit and the producer puts render over it.
    void renderBlockedAndQuitReplaced(std::unique_ptr<UnInitThread> *unInit) {
        ASSERT_NO_FATAL_FAILURE(blockInRender());
        *unInit = std::make_unique<UnInitThread>(host, view);
        ASSERT_TRUE(producer.awaitQuit()) << "unInit wrote no quit";
        ASSERT_TRUE(producer.replaceQuit(kRender));
        SetEvent(producer.commandEvent);
    }

    // Once the worker has let go of the channel, its name is free again at once.
    void expectChannelFree() {
        producer.closeChannel();
        Object *next = new_view(host);
        Thrown thrown = callInit(host, next, channel);
        EXPECT_FALSE(thrown.any) << thrown.message << " " << thrown.detail;
        EXPECT_FALSE(callUnInit(host, next).any);
    }
};

// The worker was inside a callback when unInit gave up: that callback returns, the command
// is acknowledged, and the block then reads quit whatever the producer put over it.
TEST_F(QuitTest, AWorkerGivenUpInsideACallbackPutsQuitBackBeforeItsAcknowledgement) {
    std::unique_ptr<UnInitThread> unInit;
    ASSERT_NO_FATAL_FAILURE(renderBlockedAndQuitReplaced(&unInit));
    unInit->thread.join();
    EXPECT_FALSE(unInit->thrown.any) << unInit->thrown.className;
    EXPECT_EQ(kQuit, producer.command()) << "unInit did not write quit again when it gave up";
    size_t callsAtReturn = callbacks(host).size();

    // A producer that does not compare first puts render back once more.
    ASSERT_TRUE(producer.replaceQuit(kRender));
    SetEvent(producer.commandEvent);
    release_blocked(host);
    ASSERT_TRUE(producer.acked());
    EXPECT_EQ(kQuit, producer.command()) << "the last acknowledgement came without quit";
    ASSERT_TRUE(wait_for_settled(host, kWaitMs));
    EXPECT_EQ(callsAtReturn, callbacks(host).size()) << "a Java call began after unInit";
    EXPECT_EQ(1u, countCalls(host, "render"));
    expectChannelFree();
}

// The worker carried the producer's render out in place of quit and waits again when
// unInit gives up: it ends at once, not at its next timeout, and leaves the block at quit.
TEST_F(QuitTest, AWaitingWorkerGivenUpEndsAtOnce) {
    std::unique_ptr<UnInitThread> unInit;
    ASSERT_NO_FATAL_FAILURE(renderBlockedAndQuitReplaced(&unInit));
    release_blocked(host);
    ASSERT_TRUE(wait_for_callbacks(host, "render", 2, kWaitMs));
    unInit->thread.join();
    EXPECT_FALSE(unInit->thrown.any) << unInit->thrown.className;
    if (countCalls(host, "render") != 2) {
        GTEST_SKIP() << "the worker saw quit before the producer replaced it";
    }
    // Well inside the worker's 10 s wait: only a wake from unInit ends it this soon.
    EXPECT_TRUE(wait_for_settled(host, 4000)) << "the worker did not end when unInit gave up";
    EXPECT_EQ(kQuit, producer.command());
    EXPECT_EQ(2u, countCalls(host, "render"));
    ASSERT_TRUE(wait_for_settled(host, kWaitMs));
    expectChannelFree();
}

// A quit written while a command runs makes the worker's mark fail: the block still reads
// quit after the acknowledgement, and the worker ends on it, so unInit releases the record
// itself and no callback runs again.
TEST_F(QuitTest, AQuitWrittenDuringACommandIsNotMarkedAway) {
    ASSERT_NO_FATAL_FAILURE(blockInRender());
    auto unInit = std::make_unique<UnInitThread>(host, view);
    ASSERT_TRUE(producer.awaitQuit()) << "unInit wrote no quit";
    release_blocked(host);
    ASSERT_TRUE(producer.acked());
    unInit->thread.join();
    EXPECT_FALSE(unInit->thrown.any) << unInit->thrown.className;
    EXPECT_EQ(kQuit, producer.command());
    EXPECT_EQ(0, report(host).liveGlobals) << "unInit left the record to a worker that went on";
    EXPECT_EQ(1u, countCalls(host, "render"));
    expectChannelFree();
}

// True once a thread of this process is blocked writing to standard output.
bool aThreadWritesStdout() {
    const std::string prefix = std::to_string(SYS_write) + " 0x1 ";
    DIR *tasks = opendir("/proc/self/task");
    if (!tasks) {
        return false;
    }
    bool found = false;
    while (dirent *task = readdir(tasks)) {
        std::string line = readFile(std::string("/proc/self/task/") + task->d_name + "/syscall");
        found = found || startsWith(line, prefix.c_str());
    }
    closedir(tasks);
    return found;
}

// The worker flushes standard output between taking the command event and reading the
// block. Held there by a full pipe, it reads a quit that unInit wrote meanwhile, and obeys
// it. Both reach the code with no other order between them: ThreadSanitizer sees a race
// unless both accesses are atomic.
TEST_F(QuitTest, AQuitWrittenAfterTheWorkerWokeIsObeyed) {
    ASSERT_NO_FATAL_FAILURE(openChannel());
    int pipeEnds[2];
    ASSERT_EQ(0, pipe(pipeEnds));
    fcntl(pipeEnds[1], F_SETPIPE_SZ, 4096);
    fcntl(pipeEnds[1], F_SETFL, O_NONBLOCK);
    std::vector<char> fill(65536, 'f');
    while (write(pipeEnds[1], fill.data(), fill.size()) > 0) {
    }
    fcntl(pipeEnds[1], F_SETFL, 0);
    fflush(stdout);
    int savedStdout = dup(1);
    dup2(pipeEnds[1], 1);
    printf("held");  // the worker's flush writes this into the full pipe

    producer.post(kRender);
    bool held = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (!held && std::chrono::steady_clock::now() < deadline) {
        held = aThreadWritesStdout();
        std::this_thread::yield();
    }
    std::unique_ptr<UnInitThread> unInit;
    bool quit = false;
    if (held) {
        unInit = std::make_unique<UnInitThread>(host, view);
        quit = producer.awaitQuit();
    }
    // Drains the pipe, which lets the worker read the block; stdout is usable again after.
    fcntl(pipeEnds[0], F_SETFL, O_NONBLOCK);
    auto drainUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (std::chrono::steady_clock::now() < drainUntil &&
           !(unInit ? unInit->returned.load() : true)) {
        while (read(pipeEnds[0], fill.data(), fill.size()) > 0) {
        }
        std::this_thread::yield();
    }
    if (unInit) {
        unInit->thread.join();
    }
    fflush(stdout);
    dup2(savedStdout, 1);
    close(savedStdout);
    close(pipeEnds[0]);
    close(pipeEnds[1]);

    ASSERT_TRUE(held) << "the worker never flushed standard output";
    ASSERT_TRUE(quit) << "unInit wrote no quit";
    EXPECT_FALSE(unInit->thrown.any) << unInit->thrown.className;
    EXPECT_EQ(0u, countCalls(host, "render")) << "the worker carried out the render, not quit";
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(producer.ackEvent, 0)) << "quit was acknowledged";
    EXPECT_TRUE(wait_for_settled(host, kWaitMs));
    expectChannelFree();
}

}  // namespace

// wine_host: runs the real libFramecaster.dll under Wine, with the in-process JNI host as
// its JVM and the Windows builds of script_producer and framecast as producer processes.
// Built with WINE_HOST_LIBRARY and the host's Java names (java_names.h) it runs another
// library built from the same source: wine_channel_host runs libFramecasterChannel.dll.
//
//   wine_host        runs every scenario, each in a child process of its own, and prints
//                    "PASS NAME" or "FAIL NAME" followed by that child's whole output
//   wine_host NAME   runs one scenario in this process
//
// A child's standard output and error go to one file, so that the runner sees the DLL's
// lines (the DLL writes through the process's msvcrt streams) in order among the child's
// own lines ("wine_host: ...") and its producers' ("producer| ..."). Every other line is
// the DLL's and must be one that the scenario expects.

#include <windows.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "java_names.h"
#include "jnihost.h"
#include "patterns.h"
#include "raw_channel.h"

#ifndef WINE_HOST_LIBRARY
#define WINE_HOST_LIBRARY "libFramecaster.dll"
#endif
#define WINE_HOST_STRING(name) #name
#define WINE_HOST_NAME(name) WINE_HOST_STRING(name)

namespace {

using namespace jnihost;

const int kWaitMs = 10000;  // safety timeout of every wait inside a scenario
const DWORD kProducerWaitMs = 15000;
const DWORD kScenarioWaitMs = 20000;  // the longest scenario takes about 4 s
const char kHostPrefix[] = "wine_host: ";
const char kProducerPrefix[] = "producer| ";
const char kExceptionClass[] = JNIHOST_EXCEPTION_CLASS;
const char kLibrary[] = WINE_HOST_LIBRARY;
const char kInitName[] = WINE_HOST_NAME(JNIHOST_NATIVE(init));
const char kUnInitName[] = WINE_HOST_NAME(JNIHOST_NATIVE(unInit));

typedef void(JNICALL *InitNative)(JNIEnv *, jobject, jint);
typedef void(JNICALL *UnInitNative)(JNIEnv *, jobject);

std::string programDir;   // ends with a backslash
std::string programName;  // this program's file name, for its children
int failedChecks = 0;

void vsay(const char *mark, const char *format, va_list args) {
    char text[2048];
    vsnprintf(text, sizeof text, format, args);
    printf("%s%s%s\n", kHostPrefix, mark, text);
}

void say(const char *format, ...) {
    va_list args;
    va_start(args, format);
    vsay("", format, args);
    va_end(args);
}

bool check(bool ok, const char *format, ...) {
    va_list args;
    va_start(args, format);
    vsay(ok ? "ok: " : "FAILED: ", format, args);
    va_end(args);
    failedChecks += ok ? 0 : 1;
    return ok;
}

std::string formatted(const char *format, int channel) {
    char text[512];
    snprintf(text, sizeof text, format, channel);
    return text;
}

double seconds() {
    LARGE_INTEGER now;
    LARGE_INTEGER frequency;
    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&frequency);
    return static_cast<double>(now.QuadPart) / static_cast<double>(frequency.QuadPart);
}

// Text as written, with msvcrt's text-mode "\r\n" read back as "\n".
std::string readText(const std::string &path) {
    std::string text;
    FILE *file = fopen(path.c_str(), "rb");
    if (!file) {
        return text;
    }
    char chunk[4096];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, file)) > 0) {
        for (size_t i = 0; i < got; ++i) {
            if (chunk[i] != '\r') {
                text += chunk[i];
            }
        }
    }
    fclose(file);
    return text;
}

std::vector<std::string> splitLines(const std::string &text) {
    std::vector<std::string> lines;
    size_t begin = 0;
    while (begin < text.size()) {
        size_t end = text.find('\n', begin);
        if (end == std::string::npos) {
            end = text.size();
        }
        lines.push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
    return lines;
}

bool startsWith(const std::string &text, const char *prefix) {
    return text.compare(0, strlen(prefix), prefix) == 0;
}

// ---- Processes --------------------------------------------------------------------

struct Child {
    PROCESS_INFORMATION info{};
    std::string logPath;
};

// Starts a program whose standard output and error both go to logPath.
bool spawn(const std::string &commandLine, const std::string &logPath, Child *child) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE log = CreateFileA(logPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    HANDLE input = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                               OPEN_EXISTING, 0, nullptr);
    if (log == INVALID_HANDLE_VALUE || input == INVALID_HANDLE_VALUE) {
        say("cannot open %s or NUL (error %lu)", logPath.c_str(), GetLastError());
        return false;
    }
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = log;
    startup.hStdError = log;
    std::vector<char> line(commandLine.begin(), commandLine.end());
    line.push_back('\0');
    BOOL created = CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                  &startup, &child->info);
    DWORD error = GetLastError();
    CloseHandle(log);
    CloseHandle(input);
    if (!created) {
        say("cannot start %s (error %lu)", commandLine.c_str(), error);
        return false;
    }
    child->logPath = logPath;
    return true;
}

// Waits for the child, ending it after timeoutMs; gives its exit code, -1 if it was ended.
int finish(Child *child, DWORD timeoutMs, std::string *output) {
    int code = -1;
    if (WaitForSingleObject(child->info.hProcess, timeoutMs) == WAIT_OBJECT_0) {
        DWORD exitCode = 0;
        GetExitCodeProcess(child->info.hProcess, &exitCode);
        code = static_cast<int>(exitCode);
    } else {
        TerminateProcess(child->info.hProcess, 99);
        WaitForSingleObject(child->info.hProcess, kWaitMs);
    }
    CloseHandle(child->info.hProcess);
    CloseHandle(child->info.hThread);
    *output = readText(child->logPath);
    return code;
}

std::string quoted(const std::string &program) {
    return "\"" + programDir + program + "\"";
}

// ---- Scenario fixture -------------------------------------------------------------

// A start that fails, and what the producer and the view see of it.
struct FrameFailure {
    const char *steps;
    size_t starts;
    size_t renders;
    size_t stops;
    const char *producerOutput;
};

struct Fixture {
    std::string name;
    const FrameFailure *failure;
    const char *program;  // the producer a scenario of several programs runs
    HMODULE library;
    int channel;
    Host *host;
    InitNative init;
    UnInitNative unInit;
    int producers;
};

std::string producerLogPrefix(const std::string &scenario) {
    return scenario + ".producer-";
}

struct Producer {
    Child child;
    bool started;
};

Producer startProducer(Fixture &f, const char *program, const std::string &arguments) {
    Producer producer{};
    std::string logPath = producerLogPrefix(f.name) + std::to_string(++f.producers) + ".log";
    producer.started = spawn(quoted(program) + " " + arguments, logPath, &producer.child);
    check(producer.started, "%s %s started", program, arguments.c_str());
    return producer;
}

// Waits for the producer and shows its output; gives that output.
std::string finishProducer(Producer &producer, int *exitCode) {
    std::string output;
    *exitCode = producer.started ? finish(&producer.child, kProducerWaitMs, &output) : -1;
    for (const std::string &line : splitLines(output)) {
        printf("%s%s\n", kProducerPrefix, line.c_str());
    }
    return output;
}

std::string runProgram(Fixture &f, const char *program, const std::string &args, int *exitCode) {
    Producer producer = startProducer(f, program, args);
    return finishProducer(producer, exitCode);
}

std::string runScript(Fixture &f, const std::string &steps, int *exitCode) {
    return runProgram(f, "script_producer.exe", steps, exitCode);
}

std::string channelArgs(Fixture &f, const std::string &steps) {
    return std::to_string(f.channel) + " " + steps;
}

// Whether each of the channel's three named objects can be opened, as script_producer
// probe tells it.
void checkChannelNames(Fixture &f, bool exist, const char *when) {
    std::string names[] = {rawchannel::objectName(rawchannel::kCommandSegment, f.channel),
                           rawchannel::objectName(rawchannel::kCommandEvent, f.channel),
                           rawchannel::objectName(rawchannel::kAckEvent, f.channel)};
    std::string expected;
    for (const std::string &name : names) {
        expected += name + (exist ? " yes\n" : " no\n");
    }
    int code = 0;
    std::string output = runScript(f, "probe " + names[0] + " " + names[1] + " " + names[2], &code);
    check(code == 0 && output == expected, "the channel's objects %s %s",
          exist ? "exist" : "are gone", when);
}

Thrown callInit(Fixture &f, Object *view) {
    NativeFrame frame = enter_native(f.host, view);
    f.init(frame.env, frame.self, f.channel);
    return leave_native(f.host);
}

Thrown callUnInit(Fixture &f, Object *view) {
    NativeFrame frame = enter_native(f.host, view);
    f.unInit(frame.env, frame.self);
    return leave_native(f.host);
}

void checkNothingThrown(const Thrown &thrown, const char *call) {
    if (!check(!thrown.any, "%s throws nothing", call)) {
        say("%s threw %s: %s / %s", call, thrown.className.c_str(), thrown.message.c_str(),
            thrown.detail.c_str());
    }
}

// After the last unInit: nothing of the views is left in the JVM, and JNI was used
// as it allows.
void checkSettled(Fixture &f) {
    check(wait_for_settled(f.host, kWaitMs),
          "every global reference is deleted and every worker detached");
    Report r = report(f.host);
    for (const std::string &v : r.violations) {
        say("JNI misuse: %s", v.c_str());
    }
    for (const std::string &c : r.callsWhilePending) {
        say("JNI call with an exception pending: %s", c.c_str());
    }
    check(r.violations.empty() && r.callsWhilePending.empty(), "JNI was used as it allows");
}

// The index of the nth (from 1) call of the method, or -1.
int callIndex(const std::vector<Callback> &calls, const char *method, size_t nth) {
    size_t seen = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].method == method && ++seen == nth) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

size_t callCount(Host *host, const char *method) {
    size_t count = 0;
    for (const Callback &c : callbacks(host)) {
        count += c.method == method ? 1 : 0;
    }
    return count;
}

bool waitReturned(Host *host, int index, int timeoutMs) {
    double deadline = seconds() + timeoutMs / 1000.0;
    while (!callbacks(host)[index].returned) {
        if (seconds() > deadline) {
            return false;
        }
        Sleep(2);
    }
    return true;
}

void touch(const std::string &path) {
    FILE *file = fopen(path.c_str(), "w");
    if (file) {
        fclose(file);
    }
}

// ---- Scenarios --------------------------------------------------------------------

void initAndUnInit(Fixture &f) {
    Object *view = new_view(f.host);
    checkNothingThrown(callInit(f, view), "init");
    check(view_stored(f.host, view) != 0, "init stored the record's address in the view");
    checkChannelNames(f, true, "while the view is initialised");
    checkNothingThrown(callUnInit(f, view), "unInit");
    checkSettled(f);
    checkChannelNames(f, false, "after unInit");
}

void channelInUse(Fixture &f) {
    Object *first = new_view(f.host);
    Object *second = new_view(f.host);
    checkNothingThrown(callInit(f, first), "the first view's init");
    Thrown thrown = callInit(f, second);
    check(thrown.any && thrown.className == kExceptionClass &&
              thrown.message == "createSharedMemorySegment" &&
              thrown.detail == "failed (error_code=183)",
          "the second view's init throws %s createSharedMemorySegment / failed "
          "(error_code=183) (threw: %s %s / %s)",
          kExceptionClass, thrown.className.c_str(), thrown.message.c_str(), thrown.detail.c_str());
    checkNothingThrown(callUnInit(f, second), "the second view's unInit");
    checkChannelNames(f, true, "while the first view keeps them");
    checkNothingThrown(callUnInit(f, first), "the first view's unInit");
    checkSettled(f);
    checkChannelNames(f, false, "after both unInits");
}

// Start and two renders, each blocked in its Java method until the buffer has been read
// there; the producer goes on only when the marker file for the step exists.
void frames(Fixture &f) {
    const int width = 64;
    const int height = 48;
    const int depth = 4;
    const int size = width * height * depth;
    Object *view = new_view(f.host);
    checkNothingThrown(callInit(f, view), "init");

    Faults blocking;
    blocking.blockingMethods = {"start", "render"};
    blocking.blockMs = kWaitMs;
    set_faults(f.host, blocking);
    std::string markers[3];
    for (int k = 0; k < 3; ++k) {
        markers[k] = "frames-read-" + std::to_string(k);
        DeleteFileA(markers[k].c_str());
    }
    char steps[512];
    snprintf(steps, sizeof steps,
             "image %d fill 0 start %d %d %d await-file %s fill 1 render await-file %s "
             "fill 2 render await-file %s stop",
             size, width, height, depth, markers[0].c_str(), markers[1].c_str(),
             markers[2].c_str());
    Producer producer = startProducer(f, "script_producer.exe", channelArgs(f, steps));

    const char *const methods[3] = {"start", "render", "render"};
    const size_t nth[3] = {1, 1, 2};
    std::vector<uint32_t> seen;
    for (int k = 0; k < 3 && producer.started; ++k) {
        if (!check(wait_for_callbacks(f.host, methods[k], nth[k], kWaitMs), "%s %zu began",
                   methods[k], nth[k])) {
            break;
        }
        std::vector<Callback> calls = callbacks(f.host);
        const Callback &started = calls[callIndex(calls, "start", 1)];
        if (k == 0) {
            check(started.intArgs[0] == width && started.intArgs[1] == height &&
                      started.intArgs[2] == depth && started.hasBuffer &&
                      started.bufferCapacity == size,
                  "start(%d, %d, %d) has a direct buffer of %d bytes (got %d, %d, %d, %lld bytes)",
                  width, height, depth, size, static_cast<int>(started.intArgs[0]),
                  static_cast<int>(started.intArgs[1]), static_cast<int>(started.intArgs[2]),
                  static_cast<long long>(started.bufferCapacity));
        }
        if (!started.hasBuffer || started.bufferCapacity != size) {
            break;
        }
        int index = callIndex(calls, methods[k], nth[k]);
        seen.push_back(frameCrc32(static_cast<const uint8_t *>(started.bufferAddress),
                                  static_cast<size_t>(size)));
        check(!callbacks(f.host)[index].returned, "frame %d was read inside %s", k, methods[k]);
        release_blocked(f.host);
        check(waitReturned(f.host, index, kWaitMs), "%s returned", methods[k]);
        set_faults(f.host, blocking);
        touch(markers[k]);
    }
    // After a failed step nothing may wait any more: the checks below tell what went wrong.
    release_blocked(f.host);
    for (const std::string &marker : markers) {
        touch(marker);
    }
    check(wait_for_callbacks(f.host, "stop", 1, kWaitMs), "stop was called");
    int code = 0;
    std::string output = finishProducer(producer, &code);
    std::string expected;
    const char *const acks[3] = {"start ack\n", "render ack\n", "render ack\n"};
    for (size_t k = 0; k < seen.size(); ++k) {
        expected +=
            "fill " + std::to_string(k) + " crc=" + std::to_string(seen[k]) + "\n" + acks[k];
    }
    expected += "stop ack\n";
    check(code == 0 && seen.size() == 3 && output == expected,
          "the producer's frame checksums equal those read in the view's callbacks, and each "
          "command was acknowledged");

    set_faults(f.host, Faults{});
    checkNothingThrown(callUnInit(f, view), "unInit");
    checkSettled(f);
}

// framecast streams its moving pattern; the view reads frame 0 inside start.
void framecast(Fixture &f) {
    const int width = 32;
    const int height = 16;
    const int frameCount = 4;
    Object *view = new_view(f.host);
    checkNothingThrown(callInit(f, view), "init");
    std::string checksumFile = "framecast-" + std::to_string(f.channel) + ".crc";
    DeleteFileA(checksumFile.c_str());
    char args[256];
    snprintf(args, sizeof args,
             "--channel %d --size %dx%d --frames %d --fps 0 --pattern moving --timeout %d "
             "--quiet --checksums %s",
             f.channel, width, height, frameCount, kWaitMs, checksumFile.c_str());
    Producer producer = startProducer(f, "framecast.exe", args);
    int code = 0;
    std::string output = finishProducer(producer, &code);
    check(code == 0 && startsWith(output, ("frames " + std::to_string(frameCount) + ",").c_str()),
          "framecast streamed %d frames and exited with 0 (exit code %d)", frameCount, code);

    std::vector<Callback> calls = callbacks(f.host);
    std::string order;
    for (const Callback &c : calls) {
        order += c.method + " ";
    }
    check(order == "setCMemoryStructure start render render render render stop ",
          "the view saw start, %d renders and stop (saw: %s)", frameCount, order.c_str());
    int startIndex = callIndex(calls, "start", 1);
    if (startIndex >= 0) {
        const Callback &started = calls[startIndex];
        std::vector<uint8_t> frame0(static_cast<size_t>(width * height * 4));
        fillPattern(Pattern::moving, frame0.data(), width, height, 0);
        check(started.intArgs[0] == width && started.intArgs[1] == height &&
                  started.intArgs[2] == 4 &&
                  started.bufferCapacity == static_cast<jlong>(frame0.size()) &&
                  started.checksum == checksum(frame0.data(), frame0.size()),
              "start's buffer held frame 0 of the pattern");
        std::vector<std::string> crcs = splitLines(readText(checksumFile));
        check(crcs.size() == frameCount &&
                  crcs[0] == std::to_string(frameCrc32(frame0.data(), frame0.size())),
              "framecast's checksum file has %d lines, the first that of frame 0", frameCount);
    }
    checkNothingThrown(callUnInit(f, view), "unInit");
    checkSettled(f);
}

// A second framecast on a live stream is refused and sends nothing; once the first is
// killed, the next takes the channel over with a stop, as on Linux.
void producerInUse(Fixture &f) {
    Object *view = new_view(f.host);
    checkNothingThrown(callInit(f, view), "init");
    char args[160];
    snprintf(args, sizeof args, "--channel %d --size 8x8 --fps 0 --timeout %d --quiet", f.channel,
             kWaitMs);
    Producer live = startProducer(f, "framecast.exe", args);
    int code = 0;
    if (!check(wait_for_callbacks(f.host, "render", 5, kWaitMs), "the first framecast rendered")) {
        finishProducer(live, &code);
        return;
    }
    std::string refusal =
        "framecast: channel " + std::to_string(f.channel) + " is in use by another producer";
    snprintf(args, sizeof args, "--channel %d --size 8x8 --frames 3 --fps 0 --quiet", f.channel);
    Producer intruder = startProducer(f, "framecast.exe", args);
    std::string output = finishProducer(intruder, &code);
    check(code == 1 && output == refusal + "\n", "the second framecast exited with 1: %s",
          refusal.c_str());
    check(callCount(f.host, "stop") == 0, "the live stream was not stopped");

    TerminateProcess(live.child.info.hProcess, 9);
    finishProducer(live, &code);
    Producer next = startProducer(f, "framecast.exe", args);
    output = finishProducer(next, &code);
    check(code == 0 && startsWith(output, "frames 3,"),
          "the framecast after the killed one streamed 3 frames (exit code %d)", code);
    // The killed stream's renders, then the take-over's stop and the next stream.
    std::string order;
    size_t killedRenders = 0;
    for (const Callback &c : callbacks(f.host)) {
        if (c.method == "render" && order == "setCMemoryStructure start ") {
            ++killedRenders;
        } else {
            order += c.method + " ";
        }
    }
    check(killedRenders >= 5 &&
              order == "setCMemoryStructure start stop start render render render stop ",
          "the view saw the killed stream (%zu renders), one stop, then the next stream "
          "(then saw: %s)",
          killedRenders, order.c_str());
    checkNothingThrown(callUnInit(f, view), "unInit");
    checkSettled(f);
}

void uninitDuringRender(Fixture &f) {
    Object *view = new_view(f.host);
    checkNothingThrown(callInit(f, view), "init");
    Faults blocking;
    blocking.blockingMethods = {"render"};
    blocking.blockMs = 3000;
    set_faults(f.host, blocking);
    Producer producer = startProducer(
        f, "script_producer.exe",
        channelArgs(
            f, "image 64 start 4 4 4 timeout 1000 render timeout 5000 ack timeout 500 render"));
    if (!check(wait_for_callbacks(f.host, "render", 1, kWaitMs), "render began")) {
        int code = 0;
        finishProducer(producer, &code);
        return;
    }
    double begin = seconds();
    Thrown thrown = callUnInit(f, view);
    double took = seconds() - begin;
    size_t callsAtReturn = callbacks(f.host).size();
    checkNothingThrown(thrown, "unInit");
    check(took >= 0.5 && took <= 2.9, "unInit returned after about 1 s (took %.2f s)", took);
    std::vector<Callback> calls = callbacks(f.host);
    check(!calls[callIndex(calls, "render", 1)].returned && report(f.host).liveGlobals == 1,
          "the render is still running and the record still holds the view");
    checkSettled(f);

    int code = 0;
    std::string output = finishProducer(producer, &code);
    check(code == 0 && output == "start ack\nrender timeout\nack ack\nrender timeout\n",
          "the render was acknowledged only after it returned; the next command reached no view");
    check(callbacks(f.host).size() == callsAtReturn, "no Java method was called after unInit");
    checkChannelNames(f, false, "after the worker and the producer ended");
}

// A C producer linked against the SDK streams frames; the view's start and renders read
// the frames whose checksums the producer printed.
void cProducer(Fixture &f) {
    const int frames = 5;
    Object *view = new_view(f.host);
    checkNothingThrown(callInit(f, view), "init");
    int code = 0;
    std::string output = runProgram(f, f.program, channelArgs(f, std::to_string(frames)), &code);
    std::string seen;
    std::vector<uint64_t> sums;
    for (const Callback &c : callbacks(f.host)) {
        if (c.method == "start" || c.method == "render") {
            char line[64];
            snprintf(line, sizeof line, "%s %016llx\n", c.method.c_str(),
                     static_cast<unsigned long long>(c.checksum));
            seen += line;
            sums.push_back(c.checksum);
        }
    }
    seen += "stop\n";
    bool distinct = true;
    for (size_t k = 1; k < sums.size(); ++k) {
        distinct = distinct && sums[k] != sums[k - 1];
    }
    check(code == 0 && output == seen && sums.size() == frames + 1 && distinct,
          "%s sent start and %d renders of distinct frames, each read by the view as written",
          f.program, frames);
    check(callCount(f.host, "stop") == 1, "the view saw the stop");
    checkNothingThrown(callUnInit(f, view), "unInit");
    checkSettled(f);
}

// ---- High allocations ---------------------------------------------------------------
// Wine places heap blocks below 4 GiB (below 2 GiB in a 32-bit process), where a truncated
// address looks whole. The record-address scenario points the DLL's imports of the C heap
// functions at these, which take each block from the top of the address space, as a 64-bit
// Windows heap and a large-address-aware 32-bit JVM's heap may give it.

struct HighBlock {
    uint64_t magic;
    uint64_t size;
};
const uint64_t kHighMagic = 0x6b636f6c42686769ull;

typedef void *(*MallocFunction)(size_t);
typedef void *(*CallocFunction)(size_t, size_t);
typedef void *(*ReallocFunction)(void *, size_t);
typedef void (*FreeFunction)(void *);
ReallocFunction realRealloc;
FreeFunction realFree;

// The addresses handed out, for the test to find the record's among them.
SRWLOCK highLock = SRWLOCK_INIT;
std::vector<uintptr_t> highBlocks;

void *highAlloc(size_t size) {
    void *base = VirtualAlloc(nullptr, size + sizeof(HighBlock),
                              MEM_RESERVE | MEM_COMMIT | MEM_TOP_DOWN, PAGE_READWRITE);
    if (!base) {
        return nullptr;
    }
    HighBlock *block = static_cast<HighBlock *>(base);
    block->magic = kHighMagic;
    block->size = size;
    AcquireSRWLockExclusive(&highLock);
    highBlocks.push_back(reinterpret_cast<uintptr_t>(block + 1));
    ReleaseSRWLockExclusive(&highLock);
    return block + 1;
}

// The block's header if highAlloc made it; blocks from before the imports were pointed
// here belong to the real heap.
HighBlock *highBlockOf(void *memory) {
    MEMORY_BASIC_INFORMATION region;
    HighBlock *block = static_cast<HighBlock *>(memory) - 1;
    if (VirtualQuery(memory, &region, sizeof region) == 0 || region.AllocationBase != block) {
        return nullptr;
    }
    return block->magic == kHighMagic ? block : nullptr;
}

void highFree(void *memory) {
    if (!memory) {
        return;
    }
    HighBlock *block = highBlockOf(memory);
    if (!block) {
        realFree(memory);
        return;
    }
    VirtualFree(block, 0, MEM_RELEASE);
}

void *highCalloc(size_t count, size_t size) {
    // VirtualAlloc's pages come zeroed.
    return size != 0 && count > SIZE_MAX / size ? nullptr : highAlloc(count * size);
}

void *highRealloc(void *memory, size_t size) {
    if (!memory) {
        return highAlloc(size);
    }
    HighBlock *block = highBlockOf(memory);
    if (!block) {
        return realRealloc(memory, size);
    }
    if (size == 0) {
        highFree(memory);
        return nullptr;
    }
    void *moved = highAlloc(size);
    if (moved) {
        memcpy(moved, memory, static_cast<size_t>(block->size < size ? block->size : size));
        highFree(memory);
    }
    return moved;
}

// Points the module's import of the function from msvcrt.dll at the replacement.
bool patchImport(HMODULE module, const char *function, void *replacement) {
    unsigned char *base = reinterpret_cast<unsigned char *>(module);
    const IMAGE_DOS_HEADER *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
    const IMAGE_NT_HEADERS *nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY &imports =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (const IMAGE_IMPORT_DESCRIPTOR *d =
             reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR *>(base + imports.VirtualAddress);
         d->Name != 0; ++d) {
        if (_stricmp(reinterpret_cast<const char *>(base + d->Name), "msvcrt.dll") != 0) {
            continue;
        }
        const IMAGE_THUNK_DATA *names =
            reinterpret_cast<const IMAGE_THUNK_DATA *>(base + d->OriginalFirstThunk);
        IMAGE_THUNK_DATA *slots = reinterpret_cast<IMAGE_THUNK_DATA *>(base + d->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) {
                continue;
            }
            const IMAGE_IMPORT_BY_NAME *byName =
                reinterpret_cast<const IMAGE_IMPORT_BY_NAME *>(base + names->u1.AddressOfData);
            if (strcmp(reinterpret_cast<const char *>(byName->Name), function) != 0) {
                continue;
            }
            DWORD protection = 0;
            VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE,
                           &protection);
            slots->u1.Function = reinterpret_cast<ULONG_PTR>(replacement);
            VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, protection, &protection);
            return true;
        }
    }
    return false;
}

bool allocateHigh(HMODULE library) {
    HMODULE crt = GetModuleHandleA("msvcrt.dll");
    realRealloc =
        reinterpret_cast<ReallocFunction>(reinterpret_cast<void *>(GetProcAddress(crt, "realloc")));
    realFree =
        reinterpret_cast<FreeFunction>(reinterpret_cast<void *>(GetProcAddress(crt, "free")));
    MallocFunction mallocHook = highAlloc;
    CallocFunction callocHook = highCalloc;
    ReallocFunction reallocHook = highRealloc;
    FreeFunction freeHook = highFree;
    return realRealloc && realFree &&
           patchImport(library, "malloc", reinterpret_cast<void *>(mallocHook)) &&
           patchImport(library, "calloc", reinterpret_cast<void *>(callocHook)) &&
           patchImport(library, "realloc", reinterpret_cast<void *>(reallocHook)) &&
           patchImport(library, "free", reinterpret_cast<void *>(freeHook));
}

bool handedOut(uintptr_t address) {
    AcquireSRWLockExclusive(&highLock);
    bool found = false;
    for (uintptr_t block : highBlocks) {
        found = found || block == address;
    }
    ReleaseSRWLockExclusive(&highLock);
    return found;
}

// With the records above 4 GiB (64-bit) or 2 GiB (32-bit), the long that reaches Java is
// the whole address, or on 32-bit the address widened with its sign: negative. unInit must
// find each record through it.
void recordAddress(Fixture &f) {
    const bool wide = sizeof(void *) == 8;
    const uint64_t limit = wide ? 0x100000000ull : 0x80000000ull;
    if (!check(allocateHigh(f.library), "the DLL's malloc, calloc, realloc and free are ours")) {
        return;
    }
    Object *views[2] = {new_view(f.host), new_view(f.host)};
    for (Object *view : views) {
        checkNothingThrown(callInit(f, view), "init");
        jlong stored = view_stored(f.host, view);
        uintptr_t address = static_cast<uintptr_t>(static_cast<uint64_t>(stored));
        bool whole = wide ? static_cast<uint64_t>(stored) >= limit
                          : stored < 0 && stored == static_cast<jlong>(static_cast<int32_t>(
                                                        static_cast<uint32_t>(stored)));
        check(whole && handedOut(address),
              "the record's address reached Java as %s (stored 0x%llx)",
              wide ? "a 64-bit value above 4 GiB" : "a negative long, widened with its sign",
              static_cast<unsigned long long>(stored));
        checkChannelNames(f, true, "while the view is initialised");
        ++f.channel;
    }
    f.channel -= 2;
    for (Object *view : views) {
        checkNothingThrown(callUnInit(f, view), "unInit");
        checkChannelNames(f, false, "after unInit");
        ++f.channel;
    }
    checkSettled(f);
}

// The DLL's lines for these are judged by the runner.
void frameFailure(Fixture &f) {
    const FrameFailure &c = *f.failure;
    Object *view = new_view(f.host);
    checkNothingThrown(callInit(f, view), "init");
    int code = 0;
    std::string output = runScript(f, channelArgs(f, c.steps), &code);
    check(code == 0 && output == c.producerOutput, "the producer's commands were acknowledged");
    size_t starts = callCount(f.host, "start");
    size_t renders = callCount(f.host, "render");
    size_t stops = callCount(f.host, "stop");
    check(starts == c.starts && renders == c.renders && stops == c.stops,
          "the view saw %zu start, %zu render, %zu stop (saw %zu, %zu, %zu)", c.starts, c.renders,
          c.stops, starts, renders, stops);
    checkNothingThrown(callUnInit(f, view), "unInit");
    checkSettled(f);
}

// ---- Table ------------------------------------------------------------------------

const FrameFailure kNoImage = {"start 4 4 4", 0, 0, 0, "start ack\n"};
const FrameFailure kWrappedSize = {"image 64 start -1 1 1", 0, 0, 0, "start ack\n"};
// A page and more: Wine, unlike Windows, maps a view that ends inside the segment's last page.
const FrameFailure kShortImage = {"image 4096 start 1025 4 1", 0, 0, 0, "start ack\n"};
const FrameFailure kMemoryGone = {"image 64 start 4 4 4 render start -1 1 1 render stop", 1, 1, 1,
                                  "start ack\nrender ack\nstart ack\nrender ack\nstop ack\n"};

struct Scenario {
    const char *name;
    int channel;
    void (*run)(Fixture &);
    const FrameFailure *failure;
    std::vector<const char *> dllLines;  // %d is the channel
    const char *program = nullptr;
};

const std::string kNoSegment = std::string("OpenFileMapping (") + rawchannel::kImageSegment +
                               "%d) failed with error 2 the swt listener probably doesn't exist";
const char *const kNoSegmentLine = kNoSegment.c_str();
const std::string kMapFailed =
    std::string("Could not map the shared image data file (error 5) for ") +
    rawchannel::kImageSegment + "%d";
const char *const kMapFailedLine = kMapFailed.c_str();
const char kGoneLine[] =
    "Framecaster: the frame memory of the previous start is gone; renders are skipped until a "
    "start succeeds or a stop reaches Java";

const Scenario kScenarios[] = {
    {"init-and-uninit", -3, initAndUnInit, nullptr, {}},
    {"channel-in-use", 7002, channelInUse, nullptr, {}},
    {"frames", 7003, frames, nullptr, {}},
    {"framecast", 7004, framecast, nullptr, {}},
    {"start-without-image", 7005, frameFailure, &kNoImage, {kNoSegmentLine}},
    {"start-wrapping-to-4-gib", 7006, frameFailure, &kWrappedSize, {kMapFailedLine}},
    {"start-beyond-image", 7007, frameFailure, &kShortImage, {kMapFailedLine}},
    {"start-failing-after-start", 7008, frameFailure, &kMemoryGone, {kMapFailedLine, kGoneLine}},
    {"uninit-during-render", 7009, uninitDuringRender, nullptr, {}},
    {"record-address", 7100, recordAddress, nullptr, {}},
    {"c-producer", 7010, cProducer, nullptr, {}, "c_producer.exe"},
    {"c-producer-lib", 7011, cProducer, nullptr, {}, "c_producer_lib.exe"},
    {"c-producer-static", 7012, cProducer, nullptr, {}, "c_producer_static.exe"},
    {"producer-in-use", 7013, producerInUse, nullptr, {}},
};

// The producers' output of a scenario that had to be ended before it could show them.
void showProducerLogs(const Scenario &scenario) {
    WIN32_FIND_DATAA found;
    std::string prefix = producerLogPrefix(scenario.name);
    HANDLE search = FindFirstFileA((prefix + "*.log").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return;
    }
    do {
        printf("    %s:\n", found.cFileName);
        for (const std::string &line : splitLines(readText(found.cFileName))) {
            printf("    %s%s\n", kProducerPrefix, line.c_str());
        }
    } while (FindNextFileA(search, &found));
    FindClose(search);
}

int runScenario(const Scenario &scenario) {
    setvbuf(stdout, nullptr, _IONBF, 0);
    HMODULE library = LoadLibraryA((programDir + kLibrary).c_str());
    DWORD loadError = GetLastError();
    if (!check(library != nullptr, "LoadLibraryA(%s)", kLibrary)) {
        say("LoadLibraryA failed with error %lu", loadError);
        return 1;
    }
    Fixture f{};
    f.name = scenario.name;
    f.failure = scenario.failure;
    f.program = scenario.program;
    f.library = library;
    f.channel = scenario.channel;
    f.host = create_host();
    // FARPROC to the natives' types, through void * as GCC asks for.
    f.init =
        reinterpret_cast<InitNative>(reinterpret_cast<void *>(GetProcAddress(library, kInitName)));
    f.unInit = reinterpret_cast<UnInitNative>(
        reinterpret_cast<void *>(GetProcAddress(library, kUnInitName)));
    if (!check(f.init && f.unInit, "both natives found under their plain names")) {
        return 1;
    }
    scenario.run(f);
    // The host and the library stay until the process ends: a worker may still be on
    // its way out of its last JNI call.
    return failedChecks == 0 ? 0 : 1;
}

// Runs each scenario in a child and judges its exit code and the DLL's lines.
int runAll() {
    int passed = 0;
    int failed = 0;
    for (const Scenario &scenario : kScenarios) {
        double begin = seconds();
        Child child;
        std::string output;
        bool started = spawn(quoted(programName) + " " + scenario.name,
                             std::string(scenario.name) + ".log", &child);
        int code = started ? finish(&child, kScenarioWaitMs, &output) : -1;
        std::vector<std::string> dllLines;
        for (const std::string &line : splitLines(output)) {
            if (!startsWith(line, kHostPrefix) && !startsWith(line, kProducerPrefix)) {
                dllLines.push_back(line);
            }
        }
        std::vector<std::string> expected;
        for (const char *line : scenario.dllLines) {
            expected.push_back(formatted(line, scenario.channel));
        }
        bool ok = code == 0 && dllLines == expected;
        if (ok) {
            ++passed;
            printf("PASS %s (%.1f s)\n", scenario.name, seconds() - begin);
        } else {
            ++failed;
            std::string exit = !started ? "not started"
                               : code == -1
                                   ? "ended after " + std::to_string(kScenarioWaitMs / 1000) + " s"
                                   : "exit code " + std::to_string(code);
            printf("FAIL %s (%s%s)\n", scenario.name, exit.c_str(),
                   dllLines == expected ? "" : ", the DLL's lines differ from those expected");
            for (const std::string &line : expected) {
                printf("    expected from the DLL: %s\n", line.c_str());
            }
            for (const std::string &line : splitLines(output)) {
                printf("    | %s\n", line.c_str());
            }
            if (started && code == -1) {
                showProducerLogs(scenario);
            }
        }
        fflush(stdout);
    }
    printf("wine_host: %d scenarios passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    programDir.assign(path, length);
    programName = programDir.substr(programDir.find_last_of("\\/") + 1);
    programDir.resize(programDir.find_last_of("\\/") + 1);
    if (argc == 1) {
        return runAll();
    }
    for (const Scenario &scenario : kScenarios) {
        if (strcmp(argv[1], scenario.name) == 0) {
            return runScenario(scenario);
        }
    }
    fprintf(stderr, "usage: wine_host [SCENARIO]\n");
    return 2;
}

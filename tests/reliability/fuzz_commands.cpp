// libFuzzer target: a hostile producer against a live view.
//
// Each input is one session: a view inits a channel in the in-process JNI host, then the
// input is played as producer steps through the layer in this process (commands with any
// code and arguments, the frame segment created, filled, dropped and recreated smaller,
// host faults switched), and the view is uninitialised. After every step the harness
// checks that the command was acknowledged, that the library made no JNI call the host
// forbids, that start and render reached the view exactly when they should, and, from
// inside every render, that the frame the view was last given is still readable and
// shows the producer's bytes. A failed check aborts, which libFuzzer reports as a crash.

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "jnihost.h"
#include "natives.h"
#include "win32.h"

namespace {

using namespace jnihost;

const DWORD kAckMs = 5000;  // safety timeout of every acknowledgement
const int kBlockMs = 10000;
const size_t kMaxSteps = 64;
const uint32_t kMaxImageBytes = 1u << 16;

using rawchannel::kQuit;
using rawchannel::kRender;
using rawchannel::kStart;
using rawchannel::kStop;

// libFuzzer closes standard error with -close_fd_mask=2; failures go to a copy of it.
int g_reportFd = 2;

[[noreturn]] __attribute__((format(printf, 1, 2))) void fail(const char *format, ...) {
    char text[2048];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text, sizeof text - 1, format, args);
    va_end(args);
    size_t length = n < 0 ? 0 : (static_cast<size_t>(n) < sizeof text - 1 ? n : sizeof text - 2);
    text[length++] = '\n';
    if (write(g_reportFd, text, length) < 0) {
        // Nothing more can be said; the abort still reports the crash.
    }
    abort();
}

struct Input {
    const uint8_t *data;
    size_t left;

    bool done() const { return left == 0; }
    uint8_t u8() {
        if (left == 0) {
            return 0;
        }
        --left;
        return *data++;
    }
    // Little-endian; each byte read in its own statement, so that the order is fixed.
    uint16_t u16() {
        const unsigned low = u8();
        return static_cast<uint16_t>(low | unsigned{u8()} << 8);
    }
    uint32_t u32() {
        const uint32_t low = u16();
        return low | uint32_t{u16()} << 16;
    }
    int32_t i32() { return static_cast<int32_t>(u32()); }
};

bool mappingExists(const std::string &name) {
    HANDLE mapping = OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str());
    if (mapping) {
        CloseHandle(mapping);
    }
    return mapping != nullptr;
}

// Whether a descriptor of this process refers to the file of the name: each handle of a named
// object holds one, and a name lives as long as any handle to it.
bool heldHere(const std::string &name) {
    struct stat object {};
    if (stat(rawchannel::objectPath(name).c_str(), &object) != 0) {
        return false;
    }
    DIR *fds = opendir("/proc/self/fd");
    if (!fds) {
        fail("/proc/self/fd cannot be listed");
    }
    bool held = false;
    while (const dirent *entry = readdir(fds)) {
        struct stat st {};
        if (fstatat(dirfd(fds), entry->d_name, &st, 0) == 0 && st.st_dev == object.st_dev &&
            st.st_ino == object.st_ino) {
            held = true;
        }
    }
    closedir(fds);
    return held;
}

// Once the view and the producer have let go, this process holds none of the channel's names.
// Another process of the user may still hold one for a moment (a view API listing channels
// opens every command block it finds), and the name goes with that holder's close.
void expectGone(const std::string &name) {
    if (heldHere(name)) {
        fail("%s is still held in this process", name.c_str());
    }
    for (DWORD waited = 0; mappingExists(name); ++waited) {
        if (waited >= kAckMs) {
            fail("%s outlived its holders", name.c_str());
        }
        usleep(1000);
    }
}

enum FaultMode {
    faultNone,
    faultDirectBuffer,
    faultAttach,
    throwStart,
    throwRender,
    throwStop,
    faultModeCount
};

Faults faultsFor(FaultMode mode) {
    Faults faults;
    faults.directBufferFails = mode == faultDirectBuffer;
    faults.attachFails = mode == faultAttach;
    if (mode == throwStart) {
        faults.throwingMethods.push_back("start");
    } else if (mode == throwRender) {
        faults.throwingMethods.push_back("render");
    } else if (mode == throwStop) {
        faults.throwingMethods.push_back("stop");
    }
    return faults;
}

size_t countCalls(Host *host, const char *method) {
    size_t count = 0;
    for (const Callback &callback : callbacks(host)) {
        count += callback.method == method ? 1 : 0;
    }
    return count;
}

// One view, its channel and the producer's end of it, for one input.
class Session {
public:
    explicit Session(int32_t channel) : channel_(channel) {
        host_ = create_host();
        view_ = new_view(host_);
        Thrown thrown = callInit(host_, view_, channel_);
        if (thrown.any) {
            fail("init threw %s: %s %s", thrown.className.c_str(), thrown.message.c_str(),
                 thrown.detail.c_str());
        }
        if (!producer_.open(channel_)) {
            fail("the channel %d cannot be opened (error %u)", channel_, GetLastError());
        }
    }

    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    ~Session() {
        Thrown thrown = callUnInit(host_, view_);
        if (thrown.any) {
            fail("unInit threw %s: %s", thrown.className.c_str(), thrown.message.c_str());
        }
        if (!wait_for_settled(host_, static_cast<int>(kAckMs))) {
            fail("a global reference or an attached thread outlived unInit");
        }
        checkHost("unInit");
        Report r = report(host_);
        if (r.attachCalls - r.attachFailures != r.detachCalls) {
            fail("%d attaches, %d failed, %d detaches", r.attachCalls, r.attachFailures,
                 r.detachCalls);
        }
        if (quit_ && WaitForSingleObject(producer_.ackEvent, 0) != WAIT_TIMEOUT) {
            fail("quit was acknowledged");
        }
        dropImage();
        producer_.closeChannel();
        for (const char *prefix : {rawchannel::kCommandSegment, rawchannel::kImageSegment}) {
            expectGone(objectName(prefix, channel_));
        }
        destroy_host(host_);
    }

    bool quit() const { return quit_; }

    void step(Input &in) {
        switch (in.u8() % 12) {
        case 0: {  // start with a small frame; a zero maps the whole segment
            const int32_t width = in.u8() % 17;
            const int32_t height = in.u8() % 17;
            const int32_t depth = in.u8() % 5;
            send(kStart, width, height, depth);
            break;
        }
        case 1: {
            const int32_t a1 = in.i32();
            const int32_t a2 = in.i32();
            const int32_t a3 = in.i32();
            send(kStart, a1, a2, a3);
            break;
        }
        case 2:
            send(kRender);
            break;
        case 3:
            send(kStop);
            break;
        case 4:  // any code, with the arguments left in the block
            send(in.u32(), producer_.block->startArg1, producer_.block->startArg2,
                 producer_.block->startArg3);
            break;
        case 5:
            createImage(1 + in.u16() % kMaxImageBytes);
            break;
        case 6:
            fillImage(in.u8());
            break;
        case 7:
            dropImage();
            break;
        case 8:  // recreated smaller under the same name
            createImage(image_.mapping ? (image_.size + 1) / 2 : 1 + in.u16() % kMaxImageBytes);
            break;
        case 9:
            mode_ = static_cast<FaultMode>(in.u8() % faultModeCount);
            set_faults(host_, faultsFor(mode_));
            break;
        case 10:
            send(kQuit);
            break;
        default:  // signalled again: the worker carries out what the block holds
            command(producer_.block->command);
            break;
        }
        checkHost("a step");
    }

private:
    struct Image {
        HANDLE mapping = nullptr;
        unsigned char *bytes = nullptr;
        uint32_t size = 0;
        unsigned generation = 0;  // which segment: a new one for each fresh creation
    };

    void send(uint32_t code, int32_t a1 = 0, int32_t a2 = 0, int32_t a3 = 0) {
        producer_.write(code, a1, a2, a3);
        command(code);
    }

    void awaitAck(uint32_t code) {
        if (WaitForSingleObject(producer_.ackEvent, kAckMs) != WAIT_OBJECT_0) {
            fail("command %u was not acknowledged", code);
        }
    }

    // Signals the worker to carry out what the block holds, and checks the outcome.
    void command(uint32_t code) {
        if (code == kQuit) {
            SetEvent(producer_.commandEvent);
            quit_ = true;
            return;
        }
        // The worker carries out a code without its done mark; only quit itself is quit.
        switch (code & ~rawchannel::kDoneMark) {
        case kStart:
            start();
            break;
        case kRender:
            render();
            break;
        case kStop:
            stop();
            break;
        default: {
            size_t before = callbacks(host_).size();
            SetEvent(producer_.commandEvent);
            awaitAck(code);
            if (callbacks(host_).size() != before) {
                fail("code %u reached the view", code);
            }
        }
        }
    }

    void start() {
        const int32_t a1 = producer_.block->startArg1;
        const int32_t a2 = producer_.block->startArg2;
        const int32_t a3 = producer_.block->startArg3;
        const uint32_t count =
            static_cast<uint32_t>(a1) * static_cast<uint32_t>(a2) * static_cast<uint32_t>(a3);
        const size_t before = countCalls(host_, "start");
        SetEvent(producer_.commandEvent);
        awaitAck(kStart);
        std::vector<Callback> calls = callbacks(host_);
        const Callback *last = nullptr;
        size_t starts = 0;
        for (const Callback &callback : calls) {
            if (callback.method == "start") {
                last = &callback;
                ++starts;
            }
        }
        const bool delivered = starts > before;
        // Only the segment the producer holds can be found by name: the view lets its own
        // handle go before it looks.
        const bool mappable = image_.mapping && (count == 0 || count <= image_.size);
        const bool expected = mappable && mode_ != faultAttach && mode_ != faultDirectBuffer;
        if (delivered != expected) {
            fail("start %d %d %d (%u bytes) of a %u-byte segment %s the view", a1, a2, a3, count,
                 image_.mapping ? image_.size : 0, delivered ? "reached" : "did not reach");
        }
        if (!delivered) {
            stale_ = stale_ || live_;
            live_ = false;
            return;
        }
        // The capacity is the product even where 0 mapped the whole segment.
        const uint32_t capacity = count;
        if (!last->hasBuffer || last->bufferCapacity != static_cast<jlong>(capacity)) {
            fail("start %d %d %d gave a buffer of %lld bytes for %u", a1, a2, a3,
                 static_cast<long long>(last->bufferCapacity), capacity);
        }
        if (last->checksum != checksum(image_.bytes, capacity)) {
            fail("the start buffer does not show the producer's bytes");
        }
        live_ = true;
        stale_ = false;
        frameGeneration_ = image_.generation;
    }

    void render() {
        Faults faults = faultsFor(mode_);
        faults.blockingMethods.push_back("render");
        faults.blockMs = kBlockMs;
        set_faults(host_, faults);
        const size_t before = countCalls(host_, "render");
        SetEvent(producer_.commandEvent);
        bool delivered = false;
        for (int waited = 0;; ++waited) {
            if (wait_for_callbacks(host_, "render", before + 1, 0)) {
                delivered = true;
                break;
            }
            if (WaitForSingleObject(producer_.ackEvent, 1) == WAIT_OBJECT_0) {
                break;
            }
            if (waited > static_cast<int>(kAckMs)) {
                fail("render was neither delivered nor acknowledged");
            }
        }
        if (delivered) {
            if (stale_) {
                fail("render reached the view while the memory of its frame is gone");
            }
            if (live_) {
                readFrame();
            }
            release_blocked(host_);
            awaitAck(kRender);
        } else if (live_ && mode_ != faultAttach) {
            fail("render did not reach a view with a frame");
        }
        set_faults(host_, faultsFor(mode_));
    }

    // Runs while the view is inside render: its frame must be there to read.
    void readFrame() {
        const Callback *last = nullptr;
        std::vector<Callback> calls = callbacks(host_);
        for (const Callback &callback : calls) {
            if (callback.method == "start") {
                last = &callback;
            }
        }
        if (!last) {
            fail("the view has a frame but no start was recorded");
        }
        const size_t capacity = static_cast<size_t>(last->bufferCapacity);
        const uint64_t seen = checksum(last->bufferAddress, capacity);
        if (image_.mapping && image_.generation == frameGeneration_ && capacity <= image_.size &&
            seen != checksum(image_.bytes, capacity)) {
            fail("the frame seen in render is not the producer's segment");
        }
    }

    void stop() {
        const size_t before = countCalls(host_, "stop");
        SetEvent(producer_.commandEvent);
        awaitAck(kStop);
        const bool delivered = countCalls(host_, "stop") > before;
        if (delivered != (mode_ != faultAttach)) {
            fail("stop %s the view", delivered ? "reached" : "did not reach");
        }
        if (delivered) {
            live_ = false;
            stale_ = false;
        }
    }

    void createImage(uint32_t size) {
        dropImage();
        const unsigned previous = image_.generation;
        const uint32_t previousSize = lastCreatedSize_;
        image_.mapping =
            CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size,
                               objectName(rawchannel::kImageSegment, channel_).c_str());
        if (!image_.mapping) {
            fail("the frame segment of %u bytes cannot be created (error %u)", size,
                 GetLastError());
        }
        // While the view still holds the dropped segment, its name gives that one back.
        if (GetLastError() == ERROR_ALREADY_EXISTS) {
            image_.size = previousSize;
            image_.generation = previous;
        } else {
            image_.size = size;
            image_.generation = ++generations_;
            lastCreatedSize_ = size;
        }
        image_.bytes = static_cast<unsigned char *>(
            MapViewOfFile(image_.mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
        if (!image_.bytes) {
            fail("the frame segment cannot be mapped (error %u)", GetLastError());
        }
        fillImage(static_cast<uint8_t>(image_.generation));
    }

    void fillImage(uint8_t seed) {
        for (uint32_t i = 0; i < (image_.bytes ? image_.size : 0); ++i) {
            image_.bytes[i] = static_cast<unsigned char>(i * (seed | 1u) + seed + (i >> 9));
        }
    }

    void dropImage() {
        if (image_.bytes) {
            UnmapViewOfFile(image_.bytes);
        }
        if (image_.mapping) {
            CloseHandle(image_.mapping);
        }
        image_.bytes = nullptr;
        image_.mapping = nullptr;
    }

    void checkHost(const char *when) {
        Report r = report(host_);
        std::string misuse;
        for (const std::string &line : r.callsWhilePending) {
            misuse += "\n  with an exception pending: " + line;
        }
        for (const std::string &line : r.violations) {
            misuse += "\n  " + line;
        }
        if (!misuse.empty()) {
            fail("JNI misuse after %s:%s", when, misuse.c_str());
        }
    }

    int32_t channel_;
    Host *host_ = nullptr;
    Object *view_ = nullptr;
    rawchannel::RawProducer producer_;
    Image image_;
    unsigned generations_ = 0;
    uint32_t lastCreatedSize_ = 0;
    FaultMode mode_ = faultNone;
    bool live_ = false;   // the view holds the buffer of its last start, not yet stopped
    bool stale_ = false;  // that buffer's memory is gone and no start or stop said so
    unsigned frameGeneration_ = 0;
    bool quit_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    int fd = dup(2);
    if (fd >= 0) {
        g_reportFd = fd;
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Unique to this process, so that parallel runs never share a channel.
    static const int32_t channel = -static_cast<int32_t>(getpid() % 1000000) * 1000 - 7;
    Input in{data, size};
    Session session(channel);
    for (size_t steps = 0; steps < kMaxSteps && !in.done() && !session.quit(); ++steps) {
        session.step(in);
    }
    return 0;
}

// Producers for the stress tests. Commands go through the producer SDK, except where a
// test needs a producer that breaks the protocol; those parts use the platform layer.
//
//   stress_producer stream CHANNEL FRAMES W H D [hold] [timeout=MS]
//       start W H D, FRAMES checked frames, stop. Prints "start RESULT", "started",
//       "renders=K result=RESULT", then "stop RESULT", or with hold "holding" and waits
//       for a line on standard input instead of stopping. A frame segment that a view
//       still maps is released with a stop first. Exit 0 when everything was acknowledged.
//   stress_producer load W H D TIMEOUT_MS CHANNEL...
//       one thread per channel streams checked frames until a line (or end of input)
//       arrives; prints "ready" once every start is acknowledged, then per channel
//       "load CHANNEL renders=K result=RESULT stop=RESULT".
//   stress_producer crash CHANNEL start|render|stop before-signal|in-callback|before-ack
//       brings the view to the command (start and a first frame before render or stop),
//       writes it and dies by SIGKILL at the point; in-callback prints "signalled" and
//       waits for the test to kill it.
//   stress_producer await-ack CHANNEL MS        prints "ack" or "timeout"
//   stress_producer replace-quit CHANNEL
//       sends render after every ack, and a second thread puts render back whenever the
//       block reads quit, until a line arrives; prints "acks=A replaced=R".
//   stress_producer hostile CHANNEL SEED STEPS STATE last|more
//       a seeded random run (see Hostile); prints "expect EVENT" for each callback the
//       view must see, and "state ..." for the next process in the chain.
//
// A checked frame of SIZE bytes: u32 channel, u32 sequence (0 for the frame of start),
// u32 CRC-32 of bytes 16..SIZE, u32 SIZE, then bytes drawn from (channel, sequence).

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

#include "framecaster_producer_testing.h"
#include "raw_channel.h"
#include "win32.h"

namespace {

using rawchannel::crc32;

void put32(uint8_t *at, uint32_t value) {
    memcpy(at, &value, 4);
}

// Bytes that differ from frame to frame and from channel to channel.
void fillPattern(uint8_t *bytes, size_t size, uint32_t seed) {
    uint32_t x = seed * 0x9E3779B9u + 0x7F4A7C15u;
    for (size_t i = 0; i < size; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes[i] = static_cast<uint8_t>(x >> 24);
    }
}

void writeFrame(uint8_t *frame, uint32_t size, int32_t channel, uint32_t sequence) {
    fillPattern(frame + 16, size - 16, static_cast<uint32_t>(channel) * 7919u + sequence);
    put32(frame, static_cast<uint32_t>(channel));
    put32(frame + 4, sequence);
    put32(frame + 8, crc32(frame + 16, size - 16));
    put32(frame + 12, size);
}

long number(const char *text) {
    return strtol(text, nullptr, 0);
}

bool readLine() {
    char line[64];
    return fgets(line, sizeof line, stdin) != nullptr;
}

[[noreturn]] void dieHere(const char *point) {
    printf("at %s\n", point);
    fflush(stdout);
    raise(SIGKILL);
    abort();
}

// ---- stream -------------------------------------------------------------------------

int runStream(int argc, char **argv) {
    if (argc < 7) {
        fprintf(stderr, "stream CHANNEL FRAMES W H D [hold] [timeout=MS]\n");
        return 2;
    }
    int32_t channel = static_cast<int32_t>(number(argv[2]));
    long frames = number(argv[3]);
    int32_t w = static_cast<int32_t>(number(argv[4]));
    int32_t h = static_cast<int32_t>(number(argv[5]));
    int32_t d = static_cast<int32_t>(number(argv[6]));
    bool hold = false;
    uint32_t timeoutMs = 10000;
    for (int i = 7; i < argc; i++) {
        if (strcmp(argv[i], "hold") == 0) {
            hold = true;
        } else if (strncmp(argv[i], "timeout=", 8) == 0) {
            timeoutMs = static_cast<uint32_t>(number(argv[i] + 8));
        }
    }
    uint32_t size = static_cast<uint32_t>(w * h * d);
    fc_producer *p = nullptr;
    fc_result r = fc_open(channel, &p);
    if (r != FC_OK) {
        printf("open %s\n", fc_result_text(r));
        return 2;
    }
    void *memory = nullptr;
    r = fc_create_image(p, size, &memory);
    if (r != FC_OK) {
        printf("create %s (error %u)\n", fc_result_text(r),
               static_cast<unsigned>(fc_last_error(p)));
        fc_close(p);
        return 2;
    }
    auto *frame = static_cast<uint8_t *>(memory);
    writeFrame(frame, size, channel, 0);
    r = fc_start(p, w, h, d, timeoutMs);
    printf("start %s\n", fc_result_text(r));
    bool ok = r == FC_OK;
    long renders = 0;
    if (ok) {
        printf("started\n");
        fflush(stdout);
        for (long k = 1; k <= frames; k++) {
            writeFrame(frame, size, channel, static_cast<uint32_t>(k));
            r = fc_render(p, timeoutMs);
            if (r != FC_OK) {
                ok = false;
                break;
            }
            renders++;
        }
    }
    printf("renders=%ld result=%s\n", renders, fc_result_text(r));
    if (hold) {
        printf("holding\n");
        fflush(stdout);
        readLine();
    } else if (ok) {
        r = fc_stop(p, timeoutMs);
        printf("stop %s\n", fc_result_text(r));
        ok = r == FC_OK;
    }
    fc_close(p);
    return ok ? 0 : 1;
}

// ---- load ---------------------------------------------------------------------------

struct Lane {
    int32_t channel = 0;
    long renders = 0;
    fc_result result = FC_OK;
    fc_result stopResult = FC_OK;
    bool started = false;
};

int runLoad(int argc, char **argv) {
    if (argc < 7) {
        fprintf(stderr, "load W H D TIMEOUT_MS CHANNEL...\n");
        return 2;
    }
    int32_t w = static_cast<int32_t>(number(argv[2]));
    int32_t h = static_cast<int32_t>(number(argv[3]));
    int32_t d = static_cast<int32_t>(number(argv[4]));
    uint32_t timeoutMs = static_cast<uint32_t>(number(argv[5]));
    uint32_t size = static_cast<uint32_t>(w * h * d);
    std::vector<Lane> lanes(static_cast<size_t>(argc - 6));
    std::atomic<int> pending{static_cast<int>(lanes.size())};
    std::atomic<bool> stopping{false};
    std::vector<std::thread> threads;
    for (size_t i = 0; i < lanes.size(); i++) {
        lanes[i].channel = static_cast<int32_t>(number(argv[6 + i]));
        threads.emplace_back([&, i] {
            Lane &lane = lanes[i];
            fc_producer *p = nullptr;
            void *memory = nullptr;
            lane.result = fc_open(lane.channel, &p);
            if (lane.result == FC_OK) {
                lane.result = fc_create_image(p, size, &memory);
            }
            if (lane.result == FC_OK) {
                writeFrame(static_cast<uint8_t *>(memory), size, lane.channel, 0);
                lane.result = fc_start(p, w, h, d, timeoutMs);
            }
            lane.started = lane.result == FC_OK;
            pending--;
            for (uint32_t k = 1; lane.result == FC_OK && !stopping.load(); k++) {
                writeFrame(static_cast<uint8_t *>(memory), size, lane.channel, k);
                lane.result = fc_render(p, timeoutMs);
                if (lane.result == FC_OK) {
                    lane.renders++;
                }
            }
            if (lane.started && lane.result == FC_OK) {
                lane.stopResult = fc_stop(p, timeoutMs);
            }
            fc_close(p);
        });
    }
    while (pending.load() > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    bool allStarted = true;
    for (const Lane &lane : lanes) {
        allStarted = allStarted && lane.started;
    }
    printf(allStarted ? "ready\n" : "not ready\n");
    fflush(stdout);
    if (allStarted) {
        readLine();
    }
    stopping = true;
    bool ok = allStarted;
    for (size_t i = 0; i < threads.size(); i++) {
        threads[i].join();
        const Lane &lane = lanes[i];
        printf("load %d renders=%ld result=%s stop=%s\n", static_cast<int>(lane.channel),
               lane.renders, fc_result_text(lane.result), fc_result_text(lane.stopResult));
        ok = ok && lane.result == FC_OK && lane.stopResult == FC_OK;
    }
    return ok ? 0 : 1;
}

// ---- the platform layer's view of a channel, for producers that break the protocol ----

using RawChannel = rawchannel::RawProducer;

bool openRaw(int32_t channel, RawChannel *raw) {
    if (!raw->open(channel)) {
        fprintf(stderr, "stress_producer: channel %d cannot be opened\n",
                static_cast<int>(channel));
        return false;
    }
    return true;
}

// Waits until the block reads a done mark, of code when it is given, taking the
// acknowledgement event only as a wake-up: a signal left over from an earlier producer,
// which the marks make harmless, must not pass for this command's.
bool awaitMark(const RawChannel &raw, uint32_t code, DWORD timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const uint32_t read = __atomic_load_n(&raw.block->command, __ATOMIC_SEQ_CST);
        if ((read & rawchannel::kDoneMark) &&
            (code == 0 || read == (code | rawchannel::kDoneMark))) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        WaitForSingleObject(raw.ackEvent, 10);
    }
}

int runCrash(int argc, char **argv) {
    if (argc != 5) {
        fprintf(stderr, "crash CHANNEL start|render|stop before-signal|in-callback|before-ack\n");
        return 2;
    }
    int32_t channel = static_cast<int32_t>(number(argv[2]));
    std::string command = argv[3];
    std::string point = argv[4];
    RawChannel raw;
    if (!openRaw(channel, &raw)) {
        return 2;
    }
    const uint32_t size = 64 * 64 * 4;
    const std::string name = rawchannel::objectName(rawchannel::kImageSegment, channel);
    HANDLE image =
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size, name.c_str());
    if (!image || GetLastError() == ERROR_ALREADY_EXISTS) {
        fprintf(stderr, "stress_producer: cannot create %s\n", name.c_str());
        return 2;
    }
    auto *frame = static_cast<uint8_t *>(MapViewOfFile(image, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    writeFrame(frame, size, channel, 0);
    raw.block->startArg1 = 64;
    raw.block->startArg2 = 64;
    raw.block->startArg3 = 4;
    uint32_t code = rawchannel::kStart;
    if (command != "start") {
        raw.block->command = rawchannel::kStart;
        SetEvent(raw.commandEvent);
        if (!awaitMark(raw, rawchannel::kStart, 10000)) {
            printf("start timeout\n");
            return 3;
        }
        writeFrame(frame, size, channel, 1);
        code = command == "render" ? rawchannel::kRender : rawchannel::kStop;
    }
    raw.block->command = code;
    if (point == "before-signal") {
        dieHere("before-signal");
    }
    SetEvent(raw.commandEvent);
    if (point == "before-ack") {
        dieHere("before-ack");
    }
    printf("signalled\n");
    fflush(stdout);
    printf(awaitMark(raw, code, 60000) ? "acked\n" : "timeout\n");
    return 3;
}

int runAwaitAck(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "await-ack CHANNEL MS\n");
        return 2;
    }
    RawChannel raw;
    if (!openRaw(static_cast<int32_t>(number(argv[2])), &raw)) {
        return 2;
    }
    bool acked = awaitMark(raw, 0, static_cast<DWORD>(number(argv[3])));
    printf(acked ? "ack\n" : "timeout\n");
    return 0;
}

int runReplaceQuit(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "replace-quit CHANNEL\n");
        return 2;
    }
    RawChannel raw;
    if (!openRaw(static_cast<int32_t>(number(argv[2])), &raw)) {
        return 2;
    }
    std::atomic<bool> stopping{false};
    std::atomic<long> replaced{0};
    std::thread reader([&] {
        readLine();
        stopping = true;
    });
    // The view's quit lasts only until this thread sees it.
    std::thread watcher([&] {
        while (!stopping.load()) {
            uint32_t quit = rawchannel::kQuit;
            if (__atomic_compare_exchange_n(&raw.block->command, &quit, rawchannel::kRender, false,
                                            __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
                SetEvent(raw.commandEvent);
                replaced++;
            }
            std::this_thread::yield();
        }
    });
    long acks = 0;
    while (!stopping.load()) {
        if (__atomic_exchange_n(&raw.block->command, rawchannel::kRender, __ATOMIC_SEQ_CST) ==
            rawchannel::kQuit) {
            replaced++;
        }
        SetEvent(raw.commandEvent);
        if (WaitForSingleObject(raw.ackEvent, 50) == WAIT_OBJECT_0) {
            acks++;
        }
    }
    reader.join();
    watcher.join();
    printf("acks=%ld replaced=%ld\n", acks, replaced.load());
    return 0;
}

// ---- hostile ------------------------------------------------------------------------
//
// The run keeps a model of what the view must do with each command, and prints the
// callbacks that follow from it:
//   start: the view lets go of the segment it holds; it opens this producer's segment if
//          that exists, maps the product of the arguments (wrapping; 0 = the whole segment)
//          if the segment is large enough, and calls start with that many bytes; otherwise
//          no callback, and if a mapped frame was let go renders are skipped until start or
//          stop. A segment opened but not mapped stays open.
//   render: skipped as above, otherwise the view's buffer (or none after a stop).
//   stop:  the view's stop; a mapped frame is let go. Whether a segment opened but not
//          mapped is let go too is left open: the next create tells.
// A segment this producer closes (or leaves behind by ending) while the view holds it
// lives on until the view lets go; until then its name cannot be created anew.

struct Segment {
    uint32_t size = 0;
    uint32_t generation = 0;
};

std::vector<uint8_t> patternOf(const Segment &segment) {
    std::vector<uint8_t> bytes(segment.size);
    fillPattern(bytes.data(), bytes.size(), segment.generation);
    return bytes;
}

class Hostile {
public:
    Hostile(int32_t channel, uint64_t seed, fc_producer *producer)
        : random_(seed), producer_(producer) {
        snprintf(name_, sizeof name_, "%s",
                 rawchannel::objectName(rawchannel::kImageSegment, channel).c_str());
        nextGeneration_ = static_cast<uint32_t>(seed) * 2654435761u + 1u;
    }

    // "HOLDS:MAPPED:COUNT:SIZE:GENERATION:GONE" as printed by the previous process.
    bool restore(const char *state) {
        int holds = kNo, mapped = 0, gone = 0;
        unsigned count = 0, size = 0, generation = 0;
        if (sscanf(state, "%d:%d:%u:%u:%u:%d", &holds, &mapped, &count, &size, &generation,
                   &gone) != 6) {
            return false;
        }
        holds_ = holds;
        mapped_ = mapped != 0;
        count_ = count;
        viewSegment_ = Segment{size, generation};
        gone_ = gone != 0;
        return true;
    }

    bool run(long steps) {
        for (long i = 0; i < steps && ok_; i++) {
            step();
        }
        // Half the runs end right after a start, so that the next process finds a frame
        // whose producer is gone.
        if (ok_ && uniform(2) == 0) {
            if (!mine_) {
                create(1 + uniform(65536));
            }
            if (mine_) {
                uint32_t size = segment_.size;
                start(static_cast<int32_t>(size), 1, 1);
            }
        }
        return ok_;
    }

    void printState() {
        printf("state %d:%d:%u:%u:%u:%d\n", holds_, mapped_ ? 1 : 0, count_, viewSegment_.size,
               viewSegment_.generation, gone_ ? 1 : 0);
        printf("summary commands=%ld starts=%ld started=%ld creates=%ld refused=%ld drops=%ld "
               "signals=%ld codes=%ld\n",
               commands_, starts_, started_, creates_, refused_, drops_, signals_, codes_);
    }

    void releaseSegment() {
        if (mine_) {
            UnmapViewOfFile(bytes_);
            CloseHandle(image_);
            mine_ = false;
            viewHoldsMine_ = false;
        }
    }

private:
    uint32_t uniform(uint32_t bound) { return static_cast<uint32_t>(random_() % bound); }

    int32_t anyInt() { return static_cast<int32_t>(static_cast<uint32_t>(random_())); }

    void step() {
        uint32_t r = uniform(100);
        if (r < 20) {
            randomStart();
        } else if (r < 60) {
            command(FC_COMMAND_RENDER, "render");
        } else if (r < 68) {
            command(FC_COMMAND_STOP, "stop");
        } else if (r < 73) {
            unknownCode();
        } else if (r < 77) {
            signalAgain();
        } else if (r < 88) {
            create(randomSize());
        } else if (r < 94) {
            refill();
        } else {
            drop();
        }
    }

    uint32_t randomSize() {
        uint32_t r = uniform(10);
        if (r < 2) {
            return 1 + uniform(15);
        }
        if (r < 8) {
            return 16 + uniform(65536);
        }
        return 65536 + uniform(192 * 1024);
    }

    void randomStart() {
        uint32_t size = mine_ ? segment_.size : 1 + uniform(65536);
        uint32_t r = uniform(100);
        int32_t a, b, c;
        if (r < 40) {
            // A product that fits, often the whole segment.
            uint32_t count = uniform(2) ? size : 1 + uniform(size);
            uint32_t depth = 1 + uniform(4);
            if (count % depth) {
                depth = 1;
            }
            a = static_cast<int32_t>(count / depth);
            b = 1;
            c = static_cast<int32_t>(depth);
            if (uniform(2)) {
                std::swap(a, b);
            }
        } else if (r < 50) {
            a = 0;
            b = anyInt();
            c = anyInt();
            if (uniform(2)) {
                std::swap(a, c);
            }
        } else if (r < 62) {
            a = static_cast<int32_t>(size + 1 + uniform(3 * size + 16));
            b = 1;
            c = 1;
        } else if (r < 72) {
            // Two negative factors: a positive product that fits.
            uint32_t count = 1 + uniform(size);
            a = -static_cast<int32_t>(count);
            b = -1;
            c = 1;
        } else if (r < 80) {
            a = -static_cast<int32_t>(1 + uniform(size));
            b = 1 + static_cast<int32_t>(uniform(4));
            c = 1;
        } else if (r < 92) {
            static const int32_t wrapping[][3] = {
                {65536, 65536, 1},
                {65537, 65537, 1},
                {1073741825, 4, 1},
                {65536, 65536, 4},
                {-65536, 65536, 1},
                {0x7FFFFFFF, 2, 2},
                {0x40000000, 4, 1},
                {0x20000001, 8, 1},
                {-1, -1, -1},
                {0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF},
                {-2147483647 - 1, 2, 1},
                {3, 0x55555556, 1},
            };
            const int32_t *w = wrapping[uniform(sizeof wrapping / sizeof wrapping[0])];
            a = w[0];
            b = w[1];
            c = w[2];
        } else {
            a = anyInt();
            b = anyInt();
            c = anyInt();
        }
        start(a, b, c);
    }

    void start(int32_t a, int32_t b, int32_t c) {
        starts_++;
        lastCode_ = FC_COMMAND_START;
        lastArgs_[0] = a;
        lastArgs_[1] = b;
        lastArgs_[2] = c;
        sent(fc_start(producer_, a, b, c, kAckTimeoutMs), "start");
        applyStart();
    }

    void applyStart() {
        int32_t a = lastArgs_[0], b = lastArgs_[1], c = lastArgs_[2];
        uint32_t count =
            static_cast<uint32_t>(a) * static_cast<uint32_t>(b) * static_cast<uint32_t>(c);
        gone_ = gone_ || mapped_;
        holds_ = kNo;
        mapped_ = viewHoldsMine_ = false;
        if (!mine_) {
            return;
        }
        holds_ = kYes;
        viewHoldsMine_ = true;
        if (count <= segment_.size) {
            started_++;
            mapped_ = true;
            viewSegment_ = segment_;
            count_ = count;
            gone_ = false;
            expect("start " + std::to_string(a) + " " + std::to_string(b) + " " +
                   std::to_string(c) + bufferText());
        }
    }

    void applyRender() {
        if (!gone_) {
            expect(mapped_ ? "render" + bufferText() : std::string("render nobuf"));
        }
    }

    void applyStop() {
        expect("stop");
        if (mapped_) {
            holds_ = kNo;
            mapped_ = viewHoldsMine_ = false;
        } else if (holds_ == kYes) {
            holds_ = kMaybe;
        }
        gone_ = false;
    }

    std::string bufferText() {
        std::vector<uint8_t> bytes = patternOf(viewSegment_);
        return " cap=" + std::to_string(count_) +
               " crc=" + std::to_string(crc32(bytes.data(), count_));
    }

    void command(uint32_t code, const char *what) {
        lastCode_ = code;
        sent(fc_command(producer_, code, kAckTimeoutMs), what);
        if (code == FC_COMMAND_RENDER) {
            applyRender();
        } else {
            applyStop();
        }
    }

    void unknownCode() {
        static const uint32_t fixed[] = {0,           4,      254,   256, rawchannel::kDoneMark,
                                         0xFFFFFFFFu, 0x102u, 0x1FFu};
        uint32_t code = uniform(2) ? fixed[uniform(8)] : static_cast<uint32_t>(random_());
        // The view carries out a code without its top bit, the done mark.
        const uint32_t carried = code == rawchannel::kQuit ? code : code & ~rawchannel::kDoneMark;
        if (carried == rawchannel::kStart || carried == rawchannel::kRender ||
            carried == rawchannel::kStop || carried == rawchannel::kQuit) {
            code = 0;
        }
        codes_++;
        lastCode_ = code;
        sent(fc_command(producer_, code, kAckTimeoutMs), "code");
    }

    // The block still holds this process's last command: the view carries it out again.
    void signalAgain() {
        if (commands_ == 0) {
            return;
        }
        signals_++;
        sent(fc_signal_only(producer_, kAckTimeoutMs), "signal");
        if (lastCode_ == FC_COMMAND_START) {
            starts_++;
            applyStart();
        } else if (lastCode_ == FC_COMMAND_RENDER) {
            applyRender();
        } else if (lastCode_ == FC_COMMAND_STOP) {
            applyStop();
        }
    }

    void create(uint32_t size) {
        creates_++;
        releaseSegment();
        SetLastError(ERROR_SUCCESS);
        HANDLE image =
            CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size, name_);
        bool existed = image && GetLastError() == ERROR_ALREADY_EXISTS;
        if (!image || (holds_ != kMaybe && existed != (holds_ == kYes))) {
            printf("model create %u: exists=%d expected %d (error %u)\n", size, existed ? 1 : 0,
                   holds_, static_cast<unsigned>(GetLastError()));
            ok_ = false;
        }
        if (holds_ == kMaybe) {
            holds_ = existed ? kYes : kNo;
        }
        if (existed) {
            // The view's handle keeps the name: this is not a new segment.
            refused_++;
            CloseHandle(image);
            return;
        }
        if (!image) {
            return;
        }
        image_ = image;
        bytes_ = static_cast<uint8_t *>(MapViewOfFile(image, FILE_MAP_ALL_ACCESS, 0, 0, 0));
        mine_ = bytes_ != nullptr;
        segment_.size = size;
        refill();
    }

    void refill() {
        if (!mine_) {
            return;
        }
        segment_.generation = nextGeneration_++;
        fillPattern(bytes_, segment_.size, segment_.generation);
        if (mapped_ && viewHoldsMine_) {
            viewSegment_ = segment_;
        }
    }

    void drop() {
        if (mine_) {
            drops_++;
            releaseSegment();
        }
    }

    void sent(fc_result result, const char *what) {
        commands_++;
        if (result != FC_OK) {
            printf("unacked %s after %ld commands: %s\n", what, commands_, fc_result_text(result));
            ok_ = false;
        }
    }

    void expect(const std::string &event) { printf("expect %s\n", event.c_str()); }

    static const uint32_t kAckTimeoutMs = 10000;

    std::mt19937_64 random_;
    fc_producer *producer_;
    char name_[64];
    bool ok_ = true;
    // This producer's segment.
    bool mine_ = false;
    HANDLE image_ = nullptr;
    uint8_t *bytes_ = nullptr;
    Segment segment_;
    uint32_t nextGeneration_;
    // The segment the view holds (kMaybe: the view may have let go of it), and maps or not.
    enum { kNo = 0, kYes = 1, kMaybe = 2 };
    int holds_ = kNo;
    bool viewHoldsMine_ = false;
    bool mapped_ = false;
    Segment viewSegment_;
    uint32_t count_ = 0;
    bool gone_ = false;
    uint32_t lastCode_ = 0;
    int32_t lastArgs_[3] = {0, 0, 0};
    long commands_ = 0, starts_ = 0, started_ = 0, creates_ = 0, refused_ = 0, drops_ = 0,
         signals_ = 0, codes_ = 0;
};

int runHostile(int argc, char **argv) {
    if (argc != 7) {
        fprintf(stderr, "hostile CHANNEL SEED STEPS STATE last|more\n");
        return 2;
    }
    int32_t channel = static_cast<int32_t>(number(argv[2]));
    uint64_t seed = strtoull(argv[3], nullptr, 0);
    long steps = number(argv[4]);
    bool last = strcmp(argv[6], "last") == 0;
    fc_producer *producer = nullptr;
    fc_result r = fc_open(channel, &producer);
    if (r != FC_OK) {
        printf("open %s\n", fc_result_text(r));
        return 2;
    }
    Hostile run(channel, seed, producer);
    if (!run.restore(argv[5])) {
        fprintf(stderr, "stress_producer: bad state %s\n", argv[5]);
        return 2;
    }
    bool ok = run.run(steps);
    run.printState();
    if (!ok) {
        fflush(stdout);
        return 1;
    }
    if (last) {
        printf("quit %s\n", fc_result_text(fc_command(producer, FC_COMMAND_QUIT, 300)));
        run.releaseSegment();
        fc_close(producer);
        return 0;
    }
    // How this producer goes: closing, exiting with its handles open, or killed.
    switch (seed % 3) {
    case 0:
        printf("ending close\n");
        run.releaseSegment();
        fc_close(producer);
        return 0;
    case 1:
        printf("ending exit\n");
        fflush(stdout);
        _exit(0);
    default:
        dieHere("end");
    }
}

}  // namespace

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "stream") {
        return runStream(argc, argv);
    }
    if (mode == "load") {
        return runLoad(argc, argv);
    }
    if (mode == "crash") {
        return runCrash(argc, argv);
    }
    if (mode == "await-ack") {
        return runAwaitAck(argc, argv);
    }
    if (mode == "replace-quit") {
        return runReplaceQuit(argc, argv);
    }
    if (mode == "hostile") {
        return runHostile(argc, argv);
    }
    fprintf(stderr,
            "usage: stress_producer stream|load|crash|await-ack|replace-quit|hostile ...\n");
    return 2;
}

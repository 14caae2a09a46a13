// framecast: streams frames into a Framecaster channel, from a test pattern or from raw
// BGRA frames on standard input or in a file.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#else
#include <poll.h>
#include <unistd.h>
#endif

#include "channel_protocol.h"
#include "framecaster_producer.h"
#include "latency_stats.h"
#include "patterns.h"
#include "send_stamp.h"
#include "win32.h"

namespace {

using Clock = std::chrono::steady_clock;

const char kUsage[] =
    "usage: framecast --channel N [--size WxH] [--fps F] [--frames K | --seconds S]\n"
    "                 [--pattern bars|gradient|moving | --input FILE|-] [--timeout MS] "
    "[--checksums FILE] [--stamp] [--quiet]\n"
    "                 [--format gray|gray16|bgr|bgrx] [--wait S]\n"
    "       framecast --list [--json]\n"
    "       framecast --help | --version\n";

const char kHelp[] =
    "Streams frames into the view listening on channel N.\n"
    "  --channel N      the view's channel number (required)\n"
    "  --size WxH       frame size, default 640x480\n"
    "  --fps F          frames per second, default 30; 0 = as fast as acknowledged\n"
    "  --frames K       stop after K frames\n"
    "  --seconds S      stop after S seconds (default: run until input ends or Ctrl-C)\n"
    "  --pattern P      bars, gradient or moving (default)\n"
    "  --format F       the pixels: gray (1 byte), gray16 (2, little-endian), bgr (3) or\n"
    "                   bgrx (4, the default); ffmpeg's gray, gray16le, bgr24 or bgra\n"
    "  --input FILE     raw frames of W*H*bytes per pixel from FILE, '-' for standard input\n"
    "  --timeout MS     acknowledgement timeout, default 2000\n"
    "  --wait S         wait up to S seconds for the view to listen (default 0: it must\n"
    "                   listen already)\n"
    "  --checksums FILE write the CRC-32 of each rendered frame to FILE, one a line\n"
    "  --stamp          write each frame's send time into its first 4 pixels (bgr, bgrx)\n"
    "  --quiet          no progress lines\n"
    "  --version        print the version and exit\n"
    "  --list           print each channel of this user: whether a view listens, whether a\n"
    "                   producer holds it, the size streaming and the last command; it\n"
    "                   takes no channel and sends nothing\n"
    "  --json           with --list, the same as a JSON array\n"
    "Prints a summary line on standard output at the end. Ctrl-C (or SIGTERM) ends it at\n"
    "once: the stop is sent if the view answers within 60 ms.\n";

struct Options {
    int32_t channel = 0;
    bool haveChannel = false;
    int width = 640;
    int height = 480;
    double fps = 30;
    uint64_t frames = 0;
    bool haveFrames = false;
    double seconds = 0;
    bool haveSeconds = false;
    Pattern pattern = Pattern::moving;
    bool havePattern = false;
    int format = FC_FORMAT_BGRX;
    std::string size = "640x480";
    std::string input;
    uint32_t timeoutMs = 2000;
    std::string checksums;
    bool stamp = false;
    bool quiet = false;
    bool help = false;
    bool version = false;
    double waitSeconds = 0;
    bool list = false;
    bool json = false;
};

// Lock-free, so the signal handler may set it and the canceller thread read it.
std::atomic<int> interrupted{0};
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");
// What Ctrl-C cancels: the wait for a view, through this token, which a signal handler may
// set; then the producer's waits, through cancelAfterInterrupt.
fc_cancel_token *waitToken = nullptr;
// How long a stop may take after Ctrl-C: the view gets it if it answers this fast, so that
// framecast still ends within 100 ms of the signal.
const uint32_t kInterruptStopMs = 60;

// A render that Ctrl-C finds in the SDK may not have been sent yet: cancelled there, it would
// never reach the view although its checksum is written. So the producer's waits are
// cancelled a moment after the signal, by then only a wait for the view remains.
const auto kInterruptGrace = std::chrono::milliseconds(20);

void cancelWaits() {
    fc_cancel_token_set(waitToken);
}

struct Canceller {
    fc_producer *producer;
    std::atomic<bool> done{false};
};

// Cancels the producer's waits once Ctrl-C has come and its grace has passed, until done.
// A thread of the platform layer's, as MinGW's std::thread may be missing.
DWORD WINAPI cancelAfterInterrupt(LPVOID parameter) {
    auto *canceller = static_cast<Canceller *>(parameter);
    while (!interrupted && !canceller->done.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!canceller->done.load()) {
        std::this_thread::sleep_for(kInterruptGrace);
        fc_cancel(canceller->producer);
    }
    return 0;
}

#ifdef _WIN32
void onInterrupt(int) {
    interrupted = 1;
    cancelWaits();
}

void catchInterrupt() {
    std::signal(SIGINT, onInterrupt);
    std::signal(SIGTERM, onInterrupt);
}
#else
// Written by the handler, so that a wait for input wakes even if Ctrl-C comes just before it.
int interruptPipe[2] = {-1, -1};

void onInterrupt(int) {
    int saved = errno;
    interrupted = 1;
    cancelWaits();
    char byte = 0;
    ssize_t ignored = write(interruptPipe[1], &byte, 1);
    (void)ignored;
    errno = saved;
}

// Ctrl-C must interrupt a read that waits for input (so no SA_RESTART); a reader that
// went away must show as a failed write, not end the process (so no SIGPIPE).
void catchInterrupt() {
    if (pipe(interruptPipe) == 0) {
        for (int fd : interruptPipe) {
            fcntl(fd, F_SETFD, FD_CLOEXEC);
            fcntl(fd, F_SETFL, O_NONBLOCK);
        }
    }
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

// A closed standard descriptor would be reused by the next open, a channel object's file
// perhaps, and the summary written into it. /dev/null read-only holds its place: writes
// to it fail as they would to the closed one.
void holdStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            open("/dev/null", O_RDONLY);
        }
    }
}
#endif

bool parseInteger(const char *text, long long low, long long high, long long *value) {
    if (!*text) {
        return false;
    }
    char *end = nullptr;
    errno = 0;
    long long parsed = std::strtoll(text, &end, 10);
    if (errno || *end || parsed < low || parsed > high) {
        return false;
    }
    *value = parsed;
    return true;
}

bool parseNumber(const char *text, double *value) {
    if (!*text) {
        return false;
    }
    char *end = nullptr;
    errno = 0;
    double parsed = std::strtod(text, &end);
    // NaN fails the comparison.
    if (errno || *end || !(parsed >= 0 && parsed < 1e9)) {
        return false;
    }
    *value = parsed;
    return true;
}

// The size's limit, 2 GiB a frame, depends on the format and is checked once both are known.
bool parseSize(const char *text, int *width, int *height) {
    const char *x = std::strchr(text, 'x');
    if (!x) {
        return false;
    }
    std::string w(text, x);
    long long parsedWidth = 0;
    long long parsedHeight = 0;
    if (!parseInteger(w.c_str(), 1, INT_MAX, &parsedWidth) ||
        !parseInteger(x + 1, 1, INT_MAX, &parsedHeight) || parsedWidth * parsedHeight > INT32_MAX) {
        return false;
    }
    *width = static_cast<int>(parsedWidth);
    *height = static_cast<int>(parsedHeight);
    return true;
}

bool parseFormat(const char *name, int *format) {
    static const struct {
        const char *name;
        int format;
    } names[] = {{"gray", FC_FORMAT_GRAY8},
                 {"gray16", FC_FORMAT_GRAY16},
                 {"bgr", FC_FORMAT_BGR},
                 {"bgrx", FC_FORMAT_BGRX}};
    for (const auto &entry : names) {
        if (std::strcmp(name, entry.name) == 0) {
            *format = entry.format;
            return true;
        }
    }
    return false;
}

// The field an option without a value sets, or null.
bool *flagOption(const std::string &name, Options *options) {
    if (name == "--quiet") {
        return &options->quiet;
    }
    if (name == "--stamp") {
        return &options->stamp;
    }
    if (name == "--help" || name == "-h") {
        return &options->help;
    }
    if (name == "--version") {
        return &options->version;
    }
    if (name == "--list") {
        return &options->list;
    }
    if (name == "--json") {
        return &options->json;
    }
    return nullptr;
}

// Gives an empty string on success, else the reason.
std::string parseOptions(int argc, char **argv, Options *options) {
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        std::string value;
        bool inlineValue = false;
        size_t equals = name.find('=');
        if (name.compare(0, 2, "--") == 0 && equals != std::string::npos) {
            value = name.substr(equals + 1);
            name.resize(equals);
            inlineValue = true;
        }
        if (bool *flag = flagOption(name, options)) {
            if (inlineValue) {
                return "option " + name + " takes no value";
            }
            *flag = true;
            continue;
        }
        static const char *const kWithValue[] = {"--channel",   "--size",    "--fps",   "--frames",
                                                 "--seconds",   "--pattern", "--input", "--timeout",
                                                 "--checksums", "--wait",    "--format"};
        bool known = false;
        for (const char *option : kWithValue) {
            known = known || name == option;
        }
        if (!known) {
            return "unknown option " + name;
        }
        if (!inlineValue) {
            if (i + 1 >= argc) {
                return "option " + name + " needs a value";
            }
            value = argv[++i];
        }
        const char *text = value.c_str();
        long long number = 0;
        if (name == "--channel") {
            if (!parseInteger(text, INT32_MIN, INT32_MAX, &number)) {
                return "bad channel number " + value;
            }
            options->channel = static_cast<int32_t>(number);
            options->haveChannel = true;
        } else if (name == "--size") {
            if (!parseSize(text, &options->width, &options->height)) {
                return "bad size " + value + " (want WxH, positive, at most 2 GiB a frame)";
            }
            options->size = value;
        } else if (name == "--format") {
            if (!parseFormat(text, &options->format)) {
                return "unknown format " + value + " (want gray, gray16, bgr or bgrx)";
            }
        } else if (name == "--fps") {
            if (!parseNumber(text, &options->fps)) {
                return "bad frame rate " + value;
            }
        } else if (name == "--frames") {
            if (!parseInteger(text, 0, LLONG_MAX, &number)) {
                return "bad frame count " + value;
            }
            options->frames = static_cast<uint64_t>(number);
            options->haveFrames = true;
        } else if (name == "--seconds") {
            if (!parseNumber(text, &options->seconds)) {
                return "bad duration " + value;
            }
            options->haveSeconds = true;
        } else if (name == "--pattern") {
            if (!parsePattern(text, &options->pattern)) {
                return "unknown pattern " + value;
            }
            options->havePattern = true;
        } else if (name == "--input") {
            if (value.empty()) {
                return "empty input name";
            }
            options->input = value;
        } else if (name == "--checksums") {
            options->checksums = value;
        } else if (name == "--wait") {
            if (!parseNumber(text, &options->waitSeconds) || options->waitSeconds > 4e6) {
                return "bad wait " + value + " (want seconds, at most 4000000)";
            }
        } else {
            if (!parseInteger(text, 1, UINT32_MAX - 1, &number)) {
                return "bad timeout " + value;
            }
            options->timeoutMs = static_cast<uint32_t>(number);
        }
    }
    if (options->help || options->version) {
        return {};
    }
    if (options->json && !options->list) {
        return "--json goes with --list";
    }
    if (options->list) {
        return options->haveChannel ? "--list takes no --channel: it lists them all" : "";
    }
    if (!options->haveChannel) {
        return "--channel is required";
    }
    if (options->haveFrames && options->haveSeconds) {
        return "--frames and --seconds exclude each other";
    }
    if (!options->input.empty() && options->havePattern) {
        return "--pattern and --input exclude each other";
    }
    if (fc_frame_bytes(options->width, options->height, options->format) == 0) {
        return "bad size " + options->size + " (want WxH, positive, at most 2 GiB a frame)";
    }
    // A gray pixel shows its one value in B, G and R alike: the stamp's bytes would not
    // read back from the screen.
    if (options->stamp && options->format < FC_FORMAT_BGR) {
        return "--stamp needs --format bgr or bgrx";
    }
    return {};
}

bool stderrIsTerminal() {
#ifdef _WIN32
    return _isatty(_fileno(stderr)) != 0;
#else
    return isatty(fileno(stderr)) != 0;
#endif
}

double milliseconds(uint64_t microseconds) {
    return static_cast<double>(microseconds) / 1000.0;
}

int failure(const std::string &reason) {
    std::fprintf(stderr, "framecast: %s\n", reason.c_str());
    return 1;
}

std::string commandFailure(const Options &options, fc_producer *producer, fc_result result) {
    switch (result) {
    case FC_TIMEOUT:
        // Only a view that is still there can be slow.
        if (fc_view_present(producer) == FC_CHANNEL_GONE) {
            return "the view on channel " + std::to_string(options.channel) +
                   " has gone without closing the channel (its process ended): nothing "
                   "answers; start the view again";
        }
        return "acknowledgement timed out after " + std::to_string(options.timeoutMs) +
               " ms (a slow view or a large frame may need a longer --timeout)";
    case FC_CANCELLED:
        return "interrupted before the view on channel " + std::to_string(options.channel) +
               " answered";
    case FC_CHANNEL_GONE:
        return "channel " + std::to_string(options.channel) + " closed by the view";
    default:
        return std::string(fc_result_text(result)) + " on channel " +
               std::to_string(options.channel) + ": system error " +
               std::to_string(fc_last_error(producer));
    }
}

enum class FrameStatus { ready, end, shortInput, readError };

struct Source {
    const Options *options;
    FILE *input;
    uint8_t *frame;
    size_t frameBytes;
    size_t got;
    int error;
    bool filled;
};

// Reads up to count bytes of input: the count read, 0 at its end or on Ctrl-C, -1 on an
// error (errno).
long readInput(FILE *input, uint8_t *to, size_t count) {
#ifdef _WIN32
    size_t n = std::fread(to, 1, count, input);
    return n == 0 && std::ferror(input) ? -1 : static_cast<long>(n);
#else
    for (;;) {
        if (interrupted) {
            return 0;
        }
        pollfd waits[2] = {{fileno(input), POLLIN, 0}, {interruptPipe[0], POLLIN, 0}};
        if (poll(waits, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (waits[0].revents == 0) {
            continue;
        }
        ssize_t n = read(fileno(input), to, count);
        if (n >= 0 || errno != EINTR) {
            return static_cast<long>(n);
        }
    }
#endif
}

// Sleeps until the time, or until Ctrl-C: false then.
bool sleepUntil(Clock::time_point until) {
    for (;;) {
        if (interrupted) {
            return false;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0) {
            return true;
        }
#ifdef _WIN32
        std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
#else
        pollfd wake = {interruptPipe[0], POLLIN, 0};
        poll(&wake, 1, int(std::min<long long>(left.count() + 1, 1000)));
#endif
    }
}

// Puts frame k into the image segment: safe once the previous render was acknowledged.
FrameStatus produceFrame(Source *source, uint32_t frameIndex) {
    if (!source->input) {
        if (!source->filled || patternMoves(source->options->pattern)) {
            fillPatternInFormat(source->options->pattern, source->options->format, source->frame,
                                source->options->width, source->options->height, frameIndex);
            source->filled = true;
        }
        return FrameStatus::ready;
    }
    source->got = 0;
    while (source->got < source->frameBytes) {
        long n =
            readInput(source->input, source->frame + source->got, source->frameBytes - source->got);
        if (n < 0) {
            source->error = errno;
            return FrameStatus::readError;
        }
        if (n == 0) {
            break;
        }
        source->got += static_cast<size_t>(n);
    }
    if (source->got == source->frameBytes) {
        return FrameStatus::ready;
    }
    // A frame cut short by Ctrl-C is dropped: the stream ends as if the input had.
    return source->got == 0 || interrupted ? FrameStatus::end : FrameStatus::shortInput;
}

class Progress {
public:
    explicit Progress(bool quiet)
        : quiet_(quiet), terminal_(stderrIsTerminal()), last_(Clock::now()) {}

    void frameDone(uint64_t frames, uint64_t latencyUs) {
        if (quiet_) {
            return;
        }
        Clock::time_point now = Clock::now();
        double interval = std::chrono::duration<double>(now - last_).count();
        if (interval < 1.0) {
            return;
        }
        double rate = static_cast<double>(frames - lastFrames_) / interval;
        std::fprintf(stderr, "%sframecast: frame %llu, %.2f fps, last ack %.2f ms%s",
                     terminal_ ? "\r" : "", static_cast<unsigned long long>(frames), rate,
                     milliseconds(latencyUs), terminal_ ? "   " : "\n");
        std::fflush(stderr);
        printed_ = true;
        last_ = now;
        lastFrames_ = frames;
    }

    // Ends a line left open by \r.
    void finish() {
        if (printed_ && terminal_) {
            std::fputc('\n', stderr);
            printed_ = false;
        }
    }

private:
    bool quiet_;
    bool terminal_;
    bool printed_ = false;
    Clock::time_point last_;
    uint64_t lastFrames_ = 0;
};

int printSummary(uint64_t frames, Clock::time_point firstAck, Clock::time_point lastAck,
                 const LatencyStats &latencies);

int stream(const Options &options, fc_producer *producer, FILE *input) {
    size_t frameBytes = fc_frame_bytes(options.width, options.height, options.format);
    void *frame = nullptr;
    fc_result result = fc_create_image(producer, static_cast<uint32_t>(frameBytes), &frame);
    if (result == FC_TIMEOUT) {
        return failure("the view did not acknowledge the stop of the earlier stream on channel " +
                       std::to_string(options.channel) + " within " +
                       std::to_string(FC_TAKEOVER_TIMEOUT_MS) + " ms");
    }
    if (result == FC_CHANNEL_GONE || result == FC_CANCELLED) {
        return failure(commandFailure(options, producer, result));
    }
    if (result != FC_OK) {
        return failure(std::string("cannot create the image segment ") +
                       protocol::kImageSegmentPrefix + std::to_string(options.channel) +
                       ": system error " + std::to_string(fc_last_error(producer)));
    }

    std::unique_ptr<FILE, int (*)(FILE *)> checksums(nullptr, std::fclose);
    if (!options.checksums.empty()) {
        checksums.reset(std::fopen(options.checksums.c_str(), "w"));
        if (!checksums) {
            return failure("cannot write " + options.checksums + ": " + std::strerror(errno));
        }
    }

    Source source{&options, input, static_cast<uint8_t *>(frame), frameBytes, 0, 0, false};
    FrameStatus status = produceFrame(&source, 0);
    // Ctrl-C while the first frame was read: the stream still starts and stops, briefly.
    uint32_t startTimeoutMs = options.timeoutMs;
    if (interrupted) {
        fc_cancel_clear(producer);
        startTimeoutMs = std::min(options.timeoutMs, kInterruptStopMs);
    }
    result = fc_start(producer, options.width, options.height, options.format, startTimeoutMs);
    if (result != FC_OK) {
        return failure(commandFailure(options, producer, result));
    }

    // Frame slots are counted in seconds from the beginning, so that F fps for S seconds
    // gives exactly the frames whose slot falls before S.
    const bool paced = options.fps > 0;
    const Clock::time_point begin = Clock::now();
    auto secondsSinceBegin = [begin](Clock::time_point t) {
        return std::chrono::duration<double>(t - begin).count();
    };
    double slotBase = 0;
    uint64_t slotsSinceBase = 0;
    double slot = 0;
    Clock::time_point firstAck;
    Clock::time_point lastAck;
    LatencyStats latencies;
    Progress progress(options.quiet);
    uint64_t frames = 0;

    for (;;) {
        Clock::time_point now = Clock::now();
        if (interrupted || (options.haveFrames && frames >= options.frames) ||
            (options.haveSeconds && (paced ? slot : secondsSinceBegin(now)) >= options.seconds)) {
            break;
        }
        if (frames > 0) {
            status = produceFrame(&source, static_cast<uint32_t>(frames));
        }
        if (status != FrameStatus::ready) {
            break;
        }
        if (paced && !sleepUntil(begin + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(slot)))) {
            break;
        }
        if (checksums) {
            std::fprintf(checksums.get(), "%u\n",
                         static_cast<unsigned>(frameCrc32(source.frame, frameBytes)));
        }
        if (options.stamp) {
            // Last, so that the time is the render's own.
            writeSendStampInFormat(source.frame, frameBytes, options.format, sendStampNow());
        }
        Clock::time_point sent = Clock::now();
        result = fc_render(producer, options.timeoutMs);
        Clock::time_point acked = Clock::now();
        if (result == FC_CANCELLED && interrupted) {
            break;
        }
        if (result != FC_OK) {
            progress.finish();
            return failure(commandFailure(options, producer, result));
        }
        uint64_t latencyUs = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(acked - sent).count());
        latencies.add(latencyUs);
        if (frames == 0) {
            firstAck = acked;
        }
        lastAck = acked;
        ++frames;
        progress.frameDone(frames, latencyUs);
        if (paced) {
            slot = slotBase + static_cast<double>(++slotsSinceBase) / options.fps;
            // After a stall, resume the rate instead of rushing to catch up.
            double ackedAt = secondsSinceBegin(acked);
            if (slot + 1.0 / options.fps < ackedAt) {
                slotBase = slot = ackedAt;
                slotsSinceBase = 0;
            }
        }
    }
    progress.finish();

    // After Ctrl-C the stop waits only briefly for the view to answer what it owes.
    const bool interruptedNow = interrupted != 0;
    fc_cancel_clear(producer);
    result = fc_stop(producer, interruptedNow ? std::min(options.timeoutMs, kInterruptStopMs)
                                              : options.timeoutMs);
    if (status == FrameStatus::shortInput) {
        return failure("short input: got " + std::to_string(source.got) + " of " +
                       std::to_string(frameBytes) + " bytes");
    }
    if (status == FrameStatus::readError) {
        return failure(std::string("cannot read input: ") + std::strerror(source.error));
    }
    if (result != FC_OK && interruptedNow) {
        printSummary(frames, firstAck, lastAck, latencies);
        return failure("interrupted: the view on channel " + std::to_string(options.channel) +
                       " did not answer within " +
                       std::to_string(std::min(options.timeoutMs, kInterruptStopMs)) +
                       " ms, so it got no stop (the next producer's stops it)");
    }
    if (result != FC_OK) {
        return failure(commandFailure(options, producer, result));
    }
    return printSummary(frames, firstAck, lastAck, latencies);
}

int printSummary(uint64_t frames, Clock::time_point firstAck, Clock::time_point lastAck,
                 const LatencyStats &latencies) {
    double span = std::chrono::duration<double>(lastAck - firstAck).count();
    double rate = frames > 1 && span > 0 ? static_cast<double>(frames - 1) / span : 0.0;
    int printed = std::printf(
        "frames %llu, %.2f fps, ack latency p50 %.2f ms p99 %.2f ms max %.2f ms\n",
        static_cast<unsigned long long>(frames), rate, milliseconds(latencies.percentile(0.50)),
        milliseconds(latencies.percentile(0.99)), milliseconds(latencies.max()));
    if (printed < 0 || std::fflush(stdout) != 0) {
        return failure(std::string("cannot write the summary: ") + std::strerror(errno));
    }
    return 0;
}

std::string formatSeconds(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%g s", seconds);
    return text;
}

const char *commandName(uint32_t code) {
    switch (code) {
    case 0:
        return "none";
    case FC_COMMAND_START:
        return "start";
    case FC_COMMAND_RENDER:
        return "render";
    case FC_COMMAND_STOP:
        return "stop";
    case FC_COMMAND_QUIT:
        return "quit";
    default:
        return "other";
    }
}

const char *viewName(int32_t view) {
    switch (view) {
    case FC_VIEW_LISTENING:
        return "listening";
    case FC_VIEW_GONE:
        return "gone";
    default:
        return "none";
    }
}

// Started and not stopped: the block's arguments are the size of the frames going by.
bool streaming(const fc_channel_info &info) {
    return info.producer && (info.command == FC_COMMAND_START || info.command == FC_COMMAND_RENDER);
}

// Prints the user's channels as a table or as JSON; looks only, sends nothing.
int listChannels(bool json) {
    std::vector<fc_channel_info> channels(16);
    uint32_t count = 0;
    for (;;) {
        if (fc_list_channels(channels.data(), uint32_t(channels.size()), &count) != FC_OK) {
            return failure("cannot list the channels: system error " +
                           std::to_string(fc_thread_error()));
        }
        if (count <= channels.size()) {
            break;
        }
        channels.resize(count);
    }
    channels.resize(count);
    if (json) {
        std::printf("[");
        for (size_t i = 0; i < channels.size(); ++i) {
            const fc_channel_info &c = channels[i];
            std::printf("%s\n  {\"channel\": %d, \"view\": \"%s\", \"producer\": %s, "
                        "\"streaming\": %s, \"width\": %d, \"height\": %d, "
                        "\"bytes_per_pixel\": %d, \"command\": \"%s\", \"command_code\": %u}",
                        i ? "," : "", int(c.channel), viewName(c.view),
                        c.producer ? "true" : "false", streaming(c) ? "true" : "false",
                        int(c.width), int(c.height), int(c.bytes_per_pixel), commandName(c.command),
                        unsigned(c.command));
        }
        std::printf("%s]\n", channels.empty() ? "" : "\n");
    } else if (channels.empty()) {
        std::printf("no channels: no view listens and no producer runs\n");
    } else {
        std::printf("%-12s %-10s %-9s %-14s %s\n", "CHANNEL", "VIEW", "PRODUCER", "STREAMING",
                    "LAST COMMAND");
        for (const fc_channel_info &c : channels) {
            char size[48] = "-";
            if (streaming(c)) {
                std::snprintf(size, sizeof size, "%dx%dx%d", int(c.width), int(c.height),
                              int(c.bytes_per_pixel));
            }
            std::printf("%-12d %-10s %-9s %-14s %s\n", int(c.channel), viewName(c.view),
                        c.producer ? "yes" : "no", size, commandName(c.command));
        }
    }
    if (std::fflush(stdout) != 0) {
        return failure(std::string("cannot write the list: ") + std::strerror(errno));
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
#ifndef _WIN32
    holdStandardDescriptors();
#endif
    Options options;
    std::string reason = parseOptions(argc, argv, &options);
    if (!reason.empty()) {
        std::fprintf(stderr, "framecast: %s\n%s", reason.c_str(), kUsage);
        return 2;
    }
    if (options.help) {
        std::printf("%s%s", kUsage, kHelp);
        return 0;
    }
    if (options.version) {
        std::printf("framecast %s\n", fc_version());
        return 0;
    }

    FILE *input = nullptr;
    if (options.input == "-") {
        input = stdin;
#ifdef _WIN32
        _setmode(_fileno(stdin), _O_BINARY);
#endif
    } else if (!options.input.empty()) {
        input = std::fopen(options.input.c_str(), "rb");
        if (!input) {
            return failure("cannot open input " + options.input + ": " + std::strerror(errno));
        }
    }

    if (options.list) {
        return listChannels(options.json);
    }

    // Ctrl-C ends the wait for a view as it ends the stream.
    waitToken = fc_cancel_token_new();
    catchInterrupt();
    fc_producer *producer = nullptr;
    const uint32_t waitMs = static_cast<uint32_t>(std::min(options.waitSeconds * 1000, 4e9));
    fc_result result = fc_open_wait_cancellable(options.channel, waitMs, waitToken, &producer);
    int status = 0;
    std::string channel = std::to_string(options.channel);
    // Where fc_open looked, on Linux: a view the producer cannot see is not told from none.
    const std::string where =
        fc_thread_error_text()[0] ? std::string(" (") + fc_thread_error_text() + ")" : "";
    if (result == FC_NO_VIEW) {
        status =
            failure("no view listens on channel " + channel +
                    (options.waitSeconds > 0
                         ? " after waiting " + formatSeconds(options.waitSeconds) + where +
                               ": start the view on it"
                         : where + ": start the view first, or wait for it with --wait SECONDS"));
    } else if (result == FC_CANCELLED) {
        status = failure("interrupted while waiting for a view on channel " + channel);
    } else if (result == FC_CHANNEL_GONE) {
        status = failure("channel " + channel + " closed by the view");
    } else if (result == FC_IN_USE) {
        status = failure("channel " + channel + " is in use by another producer");
    } else if (result != FC_OK) {
        status = failure("cannot open channel " + channel + ": system error " +
                         std::to_string(GetLastError()) + where);
    } else {
        Canceller canceller{producer};
        HANDLE thread = CreateThread(nullptr, 0, cancelAfterInterrupt, &canceller, 0, nullptr);
        status = stream(options, producer, input);
        canceller.done.store(true);
        if (thread) {
            WaitForSingleObject(thread, INFINITE);
            CloseHandle(thread);
        }
    }
    fc_close(producer);
    fc_cancel_token_free(waitToken);
    if (input && input != stdin) {
        std::fclose(input);
    }
    return status;
}

// framecast run as a child process, against no view or against the fake view.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fake_view.h"
#include "framecaster_producer.h"
#include "patterns.h"
#include "send_stamp.h"

namespace {

struct ChildRun {
    bool finished;  // false: killed at the safety timeout
    int exitCode;
    std::string out;
    std::string err;
};

std::string readAll(FILE *file) {
    std::string text;
    std::rewind(file);
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        text.append(buffer, n);
    }
    std::fclose(file);
    return text;
}

// Where a child's standard output goes.
enum class Output { file, devFull, closed, pipeWithoutReader };

// A framecast child; its standard error, and its standard output unless redirected, go to
// temporary files that finish() reads.
struct Child {
    pid_t pid = -1;
    FILE *out = nullptr;
    FILE *err = nullptr;
};

Child startFramecast(const std::vector<std::string> &args, int inputFd, Output output) {
    Child child;
    child.out = std::tmpfile();
    child.err = std::tmpfile();
    if (!child.out || !child.err) {
        ADD_FAILURE() << "no temporary files";
        return child;
    }
    int pipeEnds[2] = {-1, -1};
    if (output == Output::pipeWithoutReader) {
        if (pipe(pipeEnds) != 0) {
            ADD_FAILURE() << "no pipe";
            return child;
        }
        close(pipeEnds[0]);
    }

    std::vector<char *> argv;
    std::string program = FRAMECAST_PATH;
    argv.push_back(&program[0]);
    std::vector<std::string> copies(args);
    for (std::string &arg : copies) {
        argv.push_back(&arg[0]);
    }
    argv.push_back(nullptr);

    child.pid = fork();
    if (child.pid == 0) {
        dup2(inputFd, 0);
        switch (output) {
        case Output::file:
            dup2(fileno(child.out), 1);
            break;
        case Output::devFull:
            dup2(open("/dev/full", O_WRONLY), 1);
            break;
        case Output::closed:
            close(1);
            break;
        case Output::pipeWithoutReader:
            dup2(pipeEnds[1], 1);
            break;
        }
        dup2(fileno(child.err), 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    if (pipeEnds[1] >= 0) {
        close(pipeEnds[1]);
    }
    if (child.pid < 0) {
        ADD_FAILURE() << "fork failed";
    }
    return child;
}

// Waits for the child, killing it at the safety timeout.
ChildRun finish(const Child &child) {
    if (child.pid < 0) {
        return {false, -1, child.out ? readAll(child.out) : "",
                child.err ? readAll(child.err) : ""};
    }
    pid_t pid = child.pid;
    std::promise<int> exited;
    std::future<int> status = exited.get_future();
    std::thread waiter([&] {
        int s = 0;
        waitpid(pid, &s, 0);
        exited.set_value(s);
    });
    bool finished = status.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!finished) {
        kill(pid, SIGKILL);
    }
    int s = status.get();
    waiter.join();
    int code = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
    return {finished, code, readAll(child.out), readAll(child.err)};
}

ChildRun runFramecast(const std::vector<std::string> &args, const std::string &input = {},
                      Output output = Output::file) {
    FILE *in = std::tmpfile();
    if (!in) {
        ADD_FAILURE() << "no temporary file";
        return {false, -1, {}, {}};
    }
    std::fwrite(input.data(), 1, input.size(), in);
    std::fflush(in);
    std::rewind(in);
    Child child = startFramecast(args, fileno(in), output);
    std::fclose(in);
    return finish(child);
}

// Whether the process has a handler for SIGINT, from the SigCgt mask of /proc/PID/status.
bool catchesInterrupt(pid_t pid) {
    FILE *status = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (!status) {
        return false;
    }
    char line[256];
    unsigned long long caught = 0;
    while (std::fgets(line, sizeof line, status)) {
        if (std::sscanf(line, "SigCgt: %llx", &caught) == 1) {
            break;
        }
    }
    std::fclose(status);
    return (caught >> (SIGINT - 1)) & 1u;
}

std::string channelArg(int32_t channel) {
    return std::to_string(channel);
}

std::vector<uint32_t> codes(const std::vector<ViewCommand> &commands) {
    std::vector<uint32_t> result;
    for (const ViewCommand &c : commands) {
        result.push_back(c.code);
    }
    return result;
}

// start, then renders, then stop: the codes framecast sends for a stream of n frames.
std::vector<uint32_t> streamCodes(size_t renders) {
    std::vector<uint32_t> result{1};
    result.insert(result.end(), renders, 2);
    result.push_back(3);
    return result;
}

// Another producer in the middle of a 4x4 stream on the channel: it holds its image
// segment until fc_close.
void startOtherProducer(int32_t channel, fc_producer **producer) {
    ASSERT_EQ(fc_open(channel, producer), FC_OK);
    void *frame = nullptr;
    ASSERT_EQ(fc_create_image(*producer, 64, &frame), FC_OK);
    ASSERT_EQ(fc_start(*producer, 4, 4, 4, 2000), FC_OK);
}

const std::regex
    kSummary("frames ([0-9]+), [0-9]+\\.[0-9]{2} fps, ack latency p50 [0-9]+\\.[0-9]{2} ms "
             "p99 [0-9]+\\.[0-9]{2} ms max [0-9]+\\.[0-9]{2} ms\n");

TEST(FramecastOptions, BadOptionsPrintTheReasonAndUsage) {
    struct Case {
        std::vector<std::string> args;
        const char *reason;
    } cases[] = {
        {{}, "--channel is required"},
        {{"--channel", "seven"}, "bad channel number seven"},
        {{"--channel", "99999999999"}, "bad channel number"},
        {{"--channel"}, "option --channel needs a value"},
        {{"--channel", "1", "--size", "0x10"}, "bad size 0x10"},
        {{"--channel", "1", "--size", "640"}, "bad size 640"},
        {{"--channel", "1", "--size", "65536x65536"}, "bad size"},
        {{"--channel", "1", "--fps", "-1"}, "bad frame rate -1"},
        {{"--channel", "1", "--frames", "3", "--seconds", "1"}, "exclude each other"},
        {{"--channel", "1", "--pattern", "plaid"}, "unknown pattern plaid"},
        {{"--channel", "1", "--input", "-", "--pattern", "bars"}, "exclude each other"},
        {{"--channel", "1", "--timeout", "0"}, "bad timeout 0"},
        {{"--channel", "1", "--quiet=yes"}, "takes no value"},
        {{"--channel", "1", "--colour", "red"}, "unknown option --colour"},
        {{"--channel", "1", "--wait", "-1"}, "bad wait -1"},
        {{"--channel", "1", "--json"}, "--json goes with --list"},
        {{"--list", "--channel", "1"}, "--list takes no --channel"},
        {{"--channel", "1", "--format", "rgb"}, "unknown format rgb"},
        {{"--channel", "1", "--format", "4"}, "unknown format 4"},
        {{"--channel", "1", "--size", "46341x46341", "--format", "gray"}, "bad size 46341x46341"},
        {{"--channel", "1", "--size", "23171x23171"}, "bad size 23171x23171"},
        {{"--channel", "1", "--format", "gray", "--stamp"}, "--stamp needs --format bgr or bgrx"},
        {{"--channel", "1", "--format", "gray16", "--stamp"}, "--stamp needs"},
    };
    for (const Case &c : cases) {
        std::string joined;
        for (const std::string &a : c.args) {
            joined += a + " ";
        }
        SCOPED_TRACE(joined);
        ChildRun run = runFramecast(c.args);
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_EQ(run.err.rfind(std::string("framecast: "), 0), 0u) << run.err;
        EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("\nusage: framecast --channel N"), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
    }
}

// The limit of 2 GiB a frame counts the format's bytes: a size too large in BGRx passes in
// gray, and the run goes on to look for the view (which is not there) without making the
// frame.
TEST(FramecastOptions, SizeLimitFollowsTheFormat) {
    const int32_t channel = rawchannel::freshChannel();
    ChildRun run = runFramecast(
        {"--channel", channelArg(channel), "--size", "23171x23171", "--format", "gray", "--quiet"});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("no view listens on channel"), std::string::npos) << run.err;
}

TEST(FramecastErrors, NoViewIsOneLineAndFails) {
    const int32_t channel = rawchannel::freshChannel();
    ChildRun run = runFramecast({"--channel", channelArg(channel), "--frames", "1"});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 1);
    // One line, which names the directory of names searched and --wait.
    const std::string head = "framecast: no view listens on channel " + channelArg(channel) + " (" +
                             rawchannel::objectName(rawchannel::kCommandSegment, channel) + ": ";
    EXPECT_EQ(run.err.rfind(head, 0), 0u) << run.err;
    EXPECT_NE(run.err.find("not in " + rawchannel::objectDirectory()), std::string::npos)
        << run.err;
    const std::string tail = "): start the view first, or wait for it with --wait SECONDS\n";
    EXPECT_EQ(run.err.find(tail), run.err.size() - tail.size()) << run.err;
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;

    run = runFramecast({"--channel", channelArg(channel), "--frames", "1", "--wait", "0.2"});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 1);
    const std::string waited = "framecast: no view listens on channel " + channelArg(channel) +
                               " after waiting 0.2 s (" + rawchannel::kCommandSegment;
    EXPECT_EQ(run.err.rfind(waited, 0), 0u) << run.err;
    EXPECT_NE(run.err.find("): start the view on it\n"), std::string::npos) << run.err;
}

// Started before its view, framecast waits for it and streams.
TEST(FramecastWait, StreamsIntoAViewThatComesLater) {
    const int32_t channel = rawchannel::freshChannel();
    Child child = startFramecast({"--channel", channelArg(channel), "--size", "4x4", "--frames",
                                  "3", "--fps", "0", "--quiet", "--wait", "60"},
                                 0, Output::file);
    for (int i = 0; i < 1000 && !catchesInterrupt(child.pid); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    FakeView view(channel);
    ASSERT_TRUE(view.created());
    ChildRun run = finish(child);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out.rfind("frames 3,", 0), 0u) << run.out;
    EXPECT_EQ(codes(view.commands()), streamCodes(3));
}

// SIGINT and SIGTERM end framecast at once whatever it waits for: a view that does not come,
// or a render the view holds for longer than any stop could wait. The held view gets no stop
// and is told why; one that answers gets its stop (InterruptWhileWaitingForInput).
TEST(FramecastStream, InterruptEndsAnyWaitAtOnce) {
    for (int signal : {SIGINT, SIGTERM}) {
        for (bool view : {false, true}) {
            SCOPED_TRACE(testing::Message()
                         << "signal " << signal << (view ? ", held render" : ", no view yet"));
            const int32_t channel = rawchannel::freshChannel();
            std::unique_ptr<FakeView> fake;
            if (view) {
                fake = std::make_unique<FakeView>(channel);
                ASSERT_TRUE(fake->created());
                fake->setPolicy(
                    [](size_t index, uint32_t) { return index == 2 ? Reply::hold : Reply::ack; });
            }
            Child child =
                startFramecast({"--channel", channelArg(channel), "--size", "4x4", "--fps", "0",
                                "--quiet", "--timeout", "60000", "--wait", "60"},
                               0, Output::file);
            for (int i = 0; i < 1000 && !catchesInterrupt(child.pid); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            if (view) {
                ASSERT_TRUE(fake->waitForCommands(3));
            }
            const auto signalled = std::chrono::steady_clock::now();
            kill(child.pid, signal);
            ChildRun run = finish(child);
            const double ms = std::chrono::duration<double, std::milli>(
                                  std::chrono::steady_clock::now() - signalled)
                                  .count();
            std::printf("FIGURE framecast ended %.1f ms after signal %d (%s)\n", ms, signal,
                        view ? "held render" : "waiting for a view");
            ASSERT_TRUE(run.finished);
            // Far below the 60 s it would otherwise wait; the 100 ms aim is printed above.
            EXPECT_LT(ms, 10000);
            EXPECT_EQ(run.exitCode, 1);
            if (view) {
                fake->release();
                EXPECT_NE(run.err.find("framecast: interrupted: the view on channel " +
                                       channelArg(channel) +
                                       " did not answer within 60 ms, so it got no stop"),
                          std::string::npos)
                    << run.err;
                EXPECT_EQ(codes(fake->commands()), std::vector<uint32_t>({1, 2, 2}));
            } else {
                EXPECT_EQ(run.err, "framecast: interrupted while waiting for a view on channel " +
                                       channelArg(channel) + "\n");
            }
        }
    }
}

// A view whose process was killed mid-stream is said to be gone, not slow.
TEST(FramecastErrors, AKilledViewIsNotASlowOne) {
    const int32_t channel = rawchannel::freshChannel();
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t viewPid = fork();
    if (viewPid == 0) {
        FakeView view(channel);
        view.setPolicy(
            [](size_t index, uint32_t) { return index == 2 ? Reply::ignore : Reply::ack; });
        char byte = view.created() ? 1 : 0;
        ssize_t ignored = write(ready[1], &byte, 1);
        (void)ignored;
        for (;;) {
            pause();
        }
    }
    ASSERT_GT(viewPid, 0);
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    ASSERT_EQ(byte, 1);
    Child child = startFramecast({"--channel", channelArg(channel), "--size", "4x4", "--fps", "0",
                                  "--quiet", "--timeout", "1000"},
                                 0, Output::file);
    // The second render is the one the view ignores: once it is in the block, the view dies.
    uint32_t code = 0;
    for (int i = 0; i < 6000 && !(readCommandCode(channel, &code) && code == rawchannel::kRender);
         ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(viewPid, SIGKILL);
    waitpid(viewPid, nullptr, 0);
    ChildRun run = finish(child);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "framecast: the view on channel " + channelArg(channel) +
                           " has gone without closing the channel (its process ended): nothing "
                           "answers; start the view again\n");
}

// The list shows a stream as it goes and sends nothing into it; --json says the same.
TEST(FramecastList, ShowsAStreamAndLeavesItAlone) {
    const int32_t idle = rawchannel::freshChannel();
    FakeView idleView(idle);
    ASSERT_TRUE(idleView.created());
    const int32_t channel = rawchannel::freshChannel();
    FakeView view(channel);
    ASSERT_TRUE(view.created());
    view.setPolicy([](size_t index, uint32_t) { return index == 3 ? Reply::hold : Reply::ack; });
    // The held render must outlast both listings, which open every channel of the user.
    Child child = startFramecast({"--channel", channelArg(channel), "--size", "12x8", "--frames",
                                  "5", "--fps", "0", "--timeout", "60000", "--quiet"},
                                 0, Output::file);
    ASSERT_TRUE(view.waitForCommands(4));

    ChildRun table = runFramecast({"--list"});
    ChildRun json = runFramecast({"--list", "--json"});
    view.release();
    ChildRun run = finish(child);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(codes(view.commands()), streamCodes(5)) << "the listing sent something";

    ASSERT_TRUE(table.finished);
    EXPECT_EQ(table.exitCode, 0) << table.err;
    EXPECT_EQ(table.out.rfind("CHANNEL      VIEW       PRODUCER  STREAMING      LAST COMMAND\n", 0),
              0u)
        << table.out;
    EXPECT_TRUE(std::regex_search(
        table.out, std::regex("\n" + channelArg(channel) + " +listening +yes +12x8x4 +render\n")))
        << table.out;
    EXPECT_TRUE(std::regex_search(
        table.out, std::regex("\n" + channelArg(idle) + " +listening +no +- +none\n")))
        << table.out;
    ASSERT_TRUE(json.finished);
    EXPECT_EQ(json.exitCode, 0) << json.err;
    EXPECT_NE(json.out.find("{\"channel\": " + channelArg(channel) +
                            ", \"view\": \"listening\", \"producer\": true, \"streaming\": true, "
                            "\"width\": 12, \"height\": 8, \"bytes_per_pixel\": 4, "
                            "\"command\": \"render\", \"command_code\": 2}"),
              std::string::npos)
        << json.out;
}

// Every pattern's frames arrive as the pattern functions make them, k for the k-th render.
TEST(FramecastStream, PatternFramesReachTheView) {
    const int w = 32, h = 16;
    for (const char *name : {"moving", "bars", "gradient"}) {
        SCOPED_TRACE(name);
        Pattern pattern = Pattern::moving;
        ASSERT_TRUE(parsePattern(name, &pattern));
        const int32_t channel = rawchannel::freshChannel();
        FakeView view(channel);
        ASSERT_TRUE(view.created());

        ChildRun run = runFramecast({"--channel", channelArg(channel), "--size", "32x16",
                                     "--frames", "5", "--fps", "0", "--pattern", name, "--quiet"});
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        std::smatch match;
        ASSERT_TRUE(std::regex_match(run.out, match, kSummary)) << run.out;
        EXPECT_EQ(match[1], "5");
        EXPECT_EQ(run.err, "");

        std::vector<ViewCommand> seen = view.commands();
        ASSERT_EQ(codes(seen), streamCodes(5));
        EXPECT_EQ(seen[0].args[0], w);
        EXPECT_EQ(seen[0].args[1], h);
        EXPECT_EQ(seen[0].args[2], 4);
        EXPECT_TRUE(seen[0].imageMapped);
        std::vector<uint8_t> expected(w * h * 4);
        for (uint32_t k = 0; k < 5; ++k) {
            fillPattern(pattern, expected.data(), w, h, k);
            EXPECT_EQ(seen[1 + k].imageHash, hashBytes(expected.data(), expected.size()))
                << "frame " << k;
        }
    }
}

struct FormatCase {
    const char *name;
    int32_t bytesPerPixel;
};
const FormatCase kFormats[] = {{"gray", 1}, {"gray16", 2}, {"bgr", 3}, {"bgrx", 4}};

// Each format's pattern goes out as start (width, height, bytes per pixel) and frames of
// exactly that many packed bytes, each listed by --checksums; without --format, BGRx.
TEST(FramecastStream, EachFormatStartsWithItsBytesPerPixel) {
    const int w = 33, h = 17;  // odd, so that a row padded to 4 bytes would show
    std::vector<FormatCase> formats(std::begin(kFormats), std::end(kFormats));
    formats.push_back({nullptr, 4});
    for (const FormatCase &format : formats) {
        for (const char *name : {"moving", "gradient"}) {
            SCOPED_TRACE(testing::Message()
                         << (format.name ? format.name : "default") << " " << name);
            Pattern pattern = Pattern::moving;
            ASSERT_TRUE(parsePattern(name, &pattern));
            const int32_t channel = rawchannel::freshChannel();
            FakeView view(channel);
            ASSERT_TRUE(view.created());
            std::string path = "/tmp/framecast-format-" + std::to_string(channel);
            std::vector<std::string> args{"--channel",   channelArg(channel),
                                          "--size",      "33x17",
                                          "--frames",    "3",
                                          "--fps",       "0",
                                          "--pattern",   name,
                                          "--checksums", path,
                                          "--quiet"};
            if (format.name) {
                args.insert(args.end(), {"--format", format.name});
            }
            ChildRun run = runFramecast(args);
            ASSERT_TRUE(run.finished);
            EXPECT_EQ(run.exitCode, 0) << run.err;
            FILE *file = std::fopen(path.c_str(), "r");
            ASSERT_NE(file, nullptr);
            std::string written = readAll(file);
            std::remove(path.c_str());

            std::vector<ViewCommand> seen = view.commands();
            ASSERT_EQ(codes(seen), streamCodes(3));
            EXPECT_EQ(seen[0].args[0], w);
            EXPECT_EQ(seen[0].args[1], h);
            EXPECT_EQ(seen[0].args[2], format.bytesPerPixel);
            EXPECT_TRUE(seen[0].imageMapped);
            std::vector<uint8_t> expected(static_cast<size_t>(w) * h * format.bytesPerPixel);
            std::string checksums;
            for (uint32_t k = 0; k < 3; ++k) {
                fillPatternInFormat(pattern, format.bytesPerPixel, expected.data(), w, h, k);
                EXPECT_EQ(seen[1 + k].imageHash, hashBytes(expected.data(), expected.size()))
                    << "frame " << k;
                checksums += std::to_string(frameCrc32(expected.data(), expected.size())) + "\n";
            }
            EXPECT_EQ(written, checksums);
        }
    }
}

// From standard input each format's frames are W*H*bytes per pixel, sent as they are; a
// short one is counted in the format's bytes.
TEST(FramecastStream, EachFormatFromStandardInput) {
    for (const FormatCase &format : kFormats) {
        SCOPED_TRACE(format.name);
        const size_t frameBytes = static_cast<size_t>(5) * 3 * format.bytesPerPixel;
        std::string frames;
        for (size_t i = 0; i < 2 * frameBytes + 1; ++i) {
            frames.push_back(static_cast<char>(i * 37 + 11));
        }
        const int32_t channel = rawchannel::freshChannel();
        FakeView view(channel);
        ASSERT_TRUE(view.created());
        ChildRun run = runFramecast({"--channel", channelArg(channel), "--size", "5x3", "--input",
                                     "-", "--format", format.name, "--fps", "0", "--quiet"},
                                    frames);
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.err,
                  "framecast: short input: got 1 of " + std::to_string(frameBytes) + " bytes\n");
        std::vector<ViewCommand> seen = view.commands();
        ASSERT_EQ(codes(seen), streamCodes(2));
        EXPECT_EQ(seen[0].args[2], format.bytesPerPixel);
        for (size_t k = 0; k < 2; ++k) {
            EXPECT_EQ(seen[1 + k].imageHash, hashBytes(frames.data() + k * frameBytes, frameBytes))
                << "frame " << k;
        }
    }
}

// --checksums lists, for each render in order, the CRC-32 of the frame it showed.
TEST(FramecastStream, ChecksumsNameEachRenderedFrame) {
    const int32_t channel = rawchannel::freshChannel();
    FakeView view(channel);
    ASSERT_TRUE(view.created());
    std::string path = "/tmp/framecast-checksums-" + std::to_string(channel);
    ChildRun run = runFramecast({"--channel", channelArg(channel), "--size", "8x4", "--frames", "3",
                                 "--fps", "0", "--checksums", path, "--quiet"});
    ASSERT_TRUE(run.finished);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    FILE *file = std::fopen(path.c_str(), "r");
    ASSERT_NE(file, nullptr);
    std::string written = readAll(file);
    std::remove(path.c_str());

    std::string expected;
    std::vector<uint8_t> frame(8 * 4 * 4);
    for (uint32_t k = 0; k < 3; ++k) {
        fillPattern(Pattern::moving, frame.data(), 8, 4, k);
        expected += std::to_string(frameCrc32(frame.data(), frame.size())) + "\n";
    }
    EXPECT_EQ(written, expected);
}

// --stamp writes each frame's send time, taken between the run's start and end, into its
// first pixels and leaves the rest of the pattern as it was. In BGR the stamp takes the same
// B, G, R bytes as in BGRx, so that both show it alike.
TEST(FramecastStream, StampsCarryEachFramesSendTime) {
    const int w = 8, h = 4;
    for (const FormatCase &format : {kFormats[3], kFormats[2]}) {
        SCOPED_TRACE(format.name);
        const int32_t channel = rawchannel::freshChannel();
        FakeView view(channel);
        ASSERT_TRUE(view.created());
        const uint64_t before = sendStampNow();
        ChildRun run = runFramecast({"--channel", channelArg(channel), "--size", "8x4", "--frames",
                                     "3", "--fps", "0", "--pattern", "bars", "--format",
                                     format.name, "--stamp", "--quiet"});
        const uint64_t after = sendStampNow();
        ASSERT_TRUE(run.finished);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        std::vector<ViewCommand> seen = view.commands();
        ASSERT_EQ(codes(seen), streamCodes(3));
        uint64_t previous = before;
        const int bpp = format.bytesPerPixel;
        std::vector<uint8_t> expected(static_cast<size_t>(w) * h * bpp);
        std::vector<uint8_t> plain(expected.size());
        fillPatternInFormat(Pattern::bars, bpp, plain.data(), w, h, 0);
        for (size_t k = 0; k < 3; ++k) {
            SCOPED_TRACE(k);
            // The first pixels as a BGRx view shows them.
            uint8_t shown[kSendStampPixels * 4];
            for (int i = 0; i < kSendStampPixels * 4; ++i) {
                shown[i] = i % 4 == 3 ? 255 : seen[1 + k].imageHead[i / 4 * bpp + i % 4];
            }
            uint64_t sent = 0;
            ASSERT_TRUE(readSendStamp(shown, sizeof shown, &sent));
            EXPECT_GE(sent, previous);
            EXPECT_LE(sent, after);
            previous = sent;
            fillPatternInFormat(Pattern::bars, bpp, expected.data(), w, h,
                                static_cast<uint32_t>(k));
            writeSendStampInFormat(expected.data(), expected.size(), bpp, sent);
            EXPECT_EQ(seen[1 + k].imageHash, hashBytes(expected.data(), expected.size()));
            // Past the stamp, the bars as they were.
            EXPECT_TRUE(std::equal(expected.begin() + kSendStampPixels * bpp, expected.end(),
                                   plain.begin() + kSendStampPixels * bpp));
        }
    }
}

// A stamp reads back only as written: another frame's first pixels, or one byte changed in
// a stamp, hold none.
TEST(SendStamp, ReadsBackOnlyWhatWasWritten) {
    std::vector<uint8_t> frame(kSendStampPixels * 4, 0);
    uint64_t time = 0;
    EXPECT_FALSE(readSendStamp(frame.data(), frame.size(), &time));
    writeSendStamp(frame.data(), frame.size(), 0x0123456789abcdefull);
    ASSERT_TRUE(readSendStamp(frame.data(), frame.size(), &time));
    EXPECT_EQ(time, 0x0123456789abcdefull);
    EXPECT_EQ(frame[3], 255);
    for (size_t i = 0; i < frame.size(); ++i) {
        if (i % 4 == 3) {
            continue;
        }
        SCOPED_TRACE(i);
        std::vector<uint8_t> changed(frame);
        changed[i] ^= 0x10;
        EXPECT_FALSE(readSendStamp(changed.data(), changed.size(), &time));
    }
    std::vector<uint8_t> small(kSendStampPixels * 4 - 4, 7);
    writeSendStamp(small.data(), small.size(), 1);
    EXPECT_EQ(small, std::vector<uint8_t>(kSendStampPixels * 4 - 4, 7));
}

// Standard input: whole frames are sent as they are; a partial one is an error after stop.
TEST(FramecastStream, FramesFromStandardInput) {
    const size_t frameBytes = 8 * 4 * 4;
    std::string frames;
    for (size_t i = 0; i < 3 * frameBytes; ++i) {
        frames.push_back(static_cast<char>(i * 31 + i / frameBytes));
    }
    struct Case {
        size_t inputBytes;
        int exitCode;
        size_t renders;
        const char *err;
    } cases[] = {
        {3 * frameBytes, 0, 3, ""},
        {0, 0, 0, ""},
        {2 * frameBytes + 100, 1, 2, "framecast: short input: got 100 of 128 bytes\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.inputBytes);
        const int32_t channel = rawchannel::freshChannel();
        FakeView view(channel);
        ASSERT_TRUE(view.created());
        ChildRun run = runFramecast({"--channel", channelArg(channel), "--size", "8x4", "--input",
                                     "-", "--fps", "0", "--quiet"},
                                    frames.substr(0, c.inputBytes));
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exitCode, c.exitCode);
        EXPECT_EQ(run.err, c.err);
        if (c.exitCode == 0) {
            EXPECT_TRUE(std::regex_match(run.out, kSummary)) << run.out;
            EXPECT_EQ(run.out.rfind("frames " + std::to_string(c.renders) + ",", 0), 0u);
        }
        std::vector<ViewCommand> seen = view.commands();
        ASSERT_EQ(codes(seen), streamCodes(c.renders));
        for (size_t k = 0; k < c.renders; ++k) {
            EXPECT_EQ(seen[1 + k].imageHash, hashBytes(frames.data() + k * frameBytes, frameBytes))
                << "frame " << k;
        }
    }
}

// A producer that ended without stop leaves its image mapped by the view: framecast has
// the view release it before it makes its own.
TEST(FramecastStream, TakesOverFromAProducerThatDidNotStop) {
    const int32_t channel = rawchannel::freshChannel();
    FakeView view(channel);
    ASSERT_TRUE(view.created());
    fc_producer *earlier = nullptr;
    ASSERT_NO_FATAL_FAILURE(startOtherProducer(channel, &earlier));
    fc_close(earlier);

    ChildRun run = runFramecast({"--channel", channelArg(channel), "--size", "4x4", "--frames", "2",
                                 "--fps", "0", "--quiet"});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(std::regex_match(run.out, kSummary)) << run.out;
    std::vector<uint32_t> expected{1, 3};
    for (uint32_t code : streamCodes(2)) {
        expected.push_back(code);
    }
    EXPECT_EQ(codes(view.commands()), expected);
}

// framecast killed mid-stream frees the channel at once, which it held against others until
// then; the next producer's first image stops the stream it left in the view.
TEST(FramecastStream, KilledMidStreamIsTakenOverAtOnce) {
    const int32_t channel = rawchannel::freshChannel();
    FakeView view(channel);
    ASSERT_TRUE(view.created());
    int input = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(input, 0);
    Child child =
        startFramecast({"--channel", channelArg(channel), "--size", "4x4", "--fps", "0", "--quiet"},
                       input, Output::file);
    close(input);
    ASSERT_TRUE(view.waitForAcks(20));
    fc_producer *intruder = nullptr;
    EXPECT_EQ(fc_open(channel, &intruder), FC_IN_USE);
    kill(child.pid, SIGKILL);
    ChildRun killed = finish(child);
    ASSERT_TRUE(killed.finished);
    EXPECT_EQ(killed.exitCode, -1) << killed.err;
    // A command it signalled just before it died is acknowledged into nothing.
    ASSERT_TRUE(view.waitForAcks(view.commands().size()));

    fc_producer *next = nullptr;
    ASSERT_EQ(fc_open(channel, &next), FC_OK);
    void *frame = nullptr;
    EXPECT_EQ(fc_create_image(next, 64, &frame), FC_OK);
    EXPECT_EQ(fc_start(next, 4, 4, 4, 2000), FC_OK);
    EXPECT_EQ(fc_render(next, 2000), FC_OK);
    fc_close(next);
    std::vector<uint32_t> seen = codes(view.commands());
    ASSERT_GE(seen.size(), 20u + 3);
    EXPECT_EQ(seen.front(), 1u);
    EXPECT_EQ(std::vector<uint32_t>(seen.end() - 3, seen.end()), std::vector<uint32_t>({3, 1, 2}));
    // Killed between writing a render and signalling it, framecast leaves the code unmarked in
    // the block: the next producer's stop then follows a probe (code 0) of its own.
    auto streamEnd = seen.end() - 3;
    if (*(streamEnd - 1) == 0u) {
        --streamEnd;
    }
    EXPECT_EQ(std::count(seen.begin(), streamEnd, 2u), streamEnd - seen.begin() - 1)
        << "every command between the first start and the take-over is a render";
}

// The view stops answering or quits on the third render.
TEST(FramecastErrors, ViewFailingMidStream) {
    struct Case {
        Reply reply;
        const char *reason;  // after "framecast: "; %d is the channel
    } cases[] = {
        {Reply::ignore, "acknowledgement timed out after 200 ms (a slow view or a large frame may "
                        "need a longer --timeout)"},
        {Reply::quit, "channel %d closed by the view"},
    };
    for (const Case &c : cases) {
        const int32_t channel = rawchannel::freshChannel();
        char reason[128];
        std::snprintf(reason, sizeof reason, c.reason, static_cast<int>(channel));
        SCOPED_TRACE(reason);
        FakeView view(channel);
        ASSERT_TRUE(view.created());
        Reply reply = c.reply;
        view.setPolicy([reply](size_t index, uint32_t) { return index == 3 ? reply : Reply::ack; });
        ChildRun run = runFramecast({"--channel", channelArg(channel), "--size", "8x8", "--fps",
                                     "0", "--timeout", "200", "--quiet"});
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.err, std::string("framecast: ") + reason + "\n");
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(codes(view.commands()), std::vector<uint32_t>({1, 2, 2, 2}));
    }
}

// Paced at 20 fps for 0.3 s: frame deadlines 0, 50, ..., 250 ms fit, so at most 6 frames;
// fewer only if the machine stalls. Unpaced, thousands would go.
TEST(FramecastStream, SecondsAndRateBoundTheStream) {
    const int32_t channel = rawchannel::freshChannel();
    FakeView view(channel);
    ASSERT_TRUE(view.created());
    ChildRun run = runFramecast(
        {"--channel", channelArg(channel), "--size", "16x16", "--fps", "20", "--seconds", "0.3"});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    std::smatch match;
    ASSERT_TRUE(std::regex_match(run.out, match, kSummary)) << run.out;
    size_t frames = std::stoul(match[1]);
    EXPECT_GE(frames, 1u);
    EXPECT_LE(frames, 6u);
    EXPECT_EQ(codes(view.commands()), streamCodes(frames));
}

// A producer still running on the channel keeps it: framecast says so, sends nothing, and
// the other stream goes on.
TEST(FramecastErrors, ChannelInUseByAnotherProducer) {
    const int32_t channel = rawchannel::freshChannel();
    FakeView view(channel);
    ASSERT_TRUE(view.created());
    fc_producer *other = nullptr;
    ASSERT_NO_FATAL_FAILURE(startOtherProducer(channel, &other));

    ChildRun run = runFramecast({"--channel", channelArg(channel), "--size", "4x4", "--frames", "2",
                                 "--fps", "0", "--quiet"});
    EXPECT_EQ(fc_render(other, 2000), FC_OK);
    EXPECT_EQ(fc_stop(other, 2000), FC_OK);
    fc_close(other);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err,
              "framecast: channel " + channelArg(channel) + " is in use by another producer\n");
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(codes(view.commands()), streamCodes(1));
}

// The stream went through, but its summary cannot be written: exit 1 and say why, also
// when the reader has gone (no silent death by SIGPIPE).
TEST(FramecastErrors, SummaryThatCannotBeWritten) {
    struct Case {
        Output output;
        const char *reason;
    } cases[] = {
        {Output::devFull, "No space left on device"},
        {Output::closed, "Bad file descriptor"},
        {Output::pipeWithoutReader, "Broken pipe"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reason);
        const int32_t channel = rawchannel::freshChannel();
        FakeView view(channel);
        ASSERT_TRUE(view.created());
        ChildRun run = runFramecast({"--channel", channelArg(channel), "--size", "4x4", "--frames",
                                     "2", "--fps", "0", "--quiet"},
                                    {}, c.output);
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exitCode, 1) << "-1 is a death by signal";
        EXPECT_EQ(run.err, std::string("framecast: cannot write the summary: ") + c.reason + "\n");
        EXPECT_EQ(codes(view.commands()), streamCodes(2));
    }
}

// Ctrl-C while framecast waits for input that does not come, before the first frame and
// after one: it ends at once with stop and its summary.
TEST(FramecastStream, InterruptWhileWaitingForInput) {
    const size_t frameBytes = size_t{4} * 4 * 4;
    for (size_t framesBefore : {0u, 1u}) {
        SCOPED_TRACE(framesBefore);
        const int32_t channel = rawchannel::freshChannel();
        FakeView view(channel);
        ASSERT_TRUE(view.created());
        int input[2];
        ASSERT_EQ(pipe(input), 0);
        Child child = startFramecast({"--channel", channelArg(channel), "--size", "4x4", "--input",
                                      "-", "--fps", "0", "--quiet"},
                                     input[0], Output::file);
        close(input[0]);
        std::string frames(framesBefore * frameBytes, '\x5a');
        EXPECT_EQ(write(input[1], frames.data(), frames.size()),
                  static_cast<ssize_t>(frames.size()));
        // Start and the renders of the frames given: then it can only be waiting for more.
        if (framesBefore > 0) {
            EXPECT_TRUE(view.waitForAcks(1 + framesBefore));
        }
        for (int i = 0; i < 1000 && !catchesInterrupt(child.pid); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(catchesInterrupt(child.pid)) << "framecast never set its SIGINT handler";
        kill(child.pid, SIGINT);
        ChildRun run = finish(child);
        close(input[1]);
        ASSERT_TRUE(run.finished) << "still waiting for input after Ctrl-C";
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.out.rfind("frames " + std::to_string(framesBefore) + ",", 0), 0u) << run.out;
        EXPECT_EQ(codes(view.commands()), streamCodes(framesBefore));
    }
}

}  // namespace

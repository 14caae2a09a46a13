// The producer side of the benchmarks that run against a Java process.
//
//   bench_producer library channel=N width=W height=H depth=D warmup=N iterations=N
//                  seconds=S name=NAME [readpass=1] [stamp=1] [format=F]
//       streams frames into the view on channel N through the SDK: one start, renders
//       (each timed from the command's signal to its acknowledgement), one stop.
//       readpass=1 also times one native checksum pass over the frame; stamp=1 writes
//       the monotonic clock in nanoseconds into the frame's first 8 bytes before each
//       render, for the view to tell how long the command took to reach it. format=F
//       only names the pixel format that depth gives, in the result.
//   bench_producer socket path=P width=W height=H depth=D warmup=N iterations=N
//                  seconds=S name=NAME
//       sends the same frames over the Unix domain socket P, each answered by one byte.
//   bench_producer streams channel=N count=C width=W height=H depth=D rate=HZ
//                  seconds=S name=NAME
//       C threads, one per channel N..N+C-1, each rendering at HZ for S seconds.
//
// A run stops at its iteration count or once its seconds are up, whichever comes first.
// Results are BENCH lines on stdout; the frame's checksum goes with them so that the
// Java side can tell that it read the frame that was sent.

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "bench_util.h"
#include "framecaster_producer.h"
#include "win32.h"

namespace {

const uint32_t kAckTimeoutMs = 10000;
// A warm-up ends after this long even if its count is not reached.
const double kMaxWarmupSeconds = 0.25;
const int kMinIterations = 3;

struct Options {
    std::map<std::string, std::string> values;

    std::string text(const char *key) const {
        auto it = values.find(key);
        if (it == values.end()) {
            fprintf(stderr, "bench_producer: missing %s=\n", key);
            exit(2);
        }
        return it->second;
    }
    long number(const char *key) const { return atol(text(key).c_str()); }
    double real(const char *key) const { return atof(text(key).c_str()); }
    bool flag(const char *key) const { return values.count(key) && values.at(key) == "1"; }
};

struct Frame {
    int32_t width;
    int32_t height;
    int32_t depth;
    uint32_t bytes() const {
        return static_cast<uint32_t>(width) * static_cast<uint32_t>(height) *
               static_cast<uint32_t>(depth);
    }
};

Frame frameOf(const Options &o) {
    return Frame{static_cast<int32_t>(o.number("width")), static_cast<int32_t>(o.number("height")),
                 static_cast<int32_t>(o.number("depth"))};
}

std::string hex(uint64_t value) {
    char text[24];
    snprintf(text, sizeof text, "%016" PRIx64, value);
    return text;
}

[[noreturn]] void die(const char *what, fc_result result) {
    fprintf(stderr, "bench_producer: %s: %s (error %u)\n", what, fc_result_text(result),
            static_cast<unsigned>(GetLastError()));
    exit(1);
}

void check(const char *what, fc_result result) {
    if (result != FC_OK) {
        die(what, result);
    }
}

// The view has called init before this process starts; the retries only cover a slow
// file system.
fc_producer *openChannel(int32_t channel) {
    fc_producer *producer = nullptr;
    fc_result result = FC_NO_VIEW;
    for (int attempt = 0; attempt < 500 && result == FC_NO_VIEW; ++attempt) {
        result = fc_open(channel, &producer);
        if (result == FC_NO_VIEW) {
            usleep(10000);
        }
    }
    check("fc_open", result);
    return producer;
}

// Runs step for the warm-up, then times it until the count or the time is reached.
template <typename Step>
std::vector<int64_t> timedLoop(long warmup, long iterations, double seconds, int64_t *elapsed,
                               Step step) {
    int64_t warmupEnd = bench::nowNs() + static_cast<int64_t>(kMaxWarmupSeconds * 1e9);
    for (long i = 0; i < warmup && bench::nowNs() < warmupEnd; ++i) {
        step();
    }
    std::vector<int64_t> samples;
    samples.reserve(static_cast<size_t>(std::min(iterations, 1000000L)));
    const int64_t begin = bench::nowNs();
    const int64_t deadline = begin + static_cast<int64_t>(seconds * 1e9);
    int64_t t0 = begin;
    for (long i = 0; i < iterations; ++i) {
        step();
        int64_t t1 = bench::nowNs();
        samples.push_back(t1 - t0);
        t0 = t1;
        if (t1 >= deadline && static_cast<long>(samples.size()) >= kMinIterations) {
            break;
        }
    }
    *elapsed = t0 - begin;
    return samples;
}

// How often this process has gone to sleep of its own accord.
long voluntarySwitches() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nvcsw;
}

int64_t processCpuNs() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::vector<int64_t> timeReadPass(const void *frame, uint32_t bytes, int passes,
                                  uint64_t *checksum) {
    std::vector<int64_t> samples;
    for (int i = 0; i < passes; ++i) {
        int64_t t0 = bench::nowNs();
        *checksum = bench::frameChecksum(frame, bytes);
        samples.push_back(bench::nowNs() - t0);
    }
    return samples;
}

int runLibrary(const Options &o) {
    const Frame f = frameOf(o);
    fc_producer *producer = openChannel(static_cast<int32_t>(o.number("channel")));
    void *frame = nullptr;
    check("fc_create_image", fc_create_image(producer, f.bytes(), &frame));
    bench::fillFrame(frame, f.bytes(), f.bytes());
    uint64_t checksum = bench::frameChecksum(frame, f.bytes());
    if (o.flag("readpass")) {
        // Enough passes for a stable median without dwarfing the render loop.
        int passes = f.bytes() >= (8u << 20) ? 15 : 200;
        bench::Record("read.native")
            .add("bytes", static_cast<int64_t>(f.bytes()))
            .addLatencies(timeReadPass(frame, f.bytes(), passes, &checksum))
            .print();
    }
    const int64_t cpuBefore = processCpuNs();
    const long sleepsBefore = voluntarySwitches();
    check("fc_start", fc_start(producer, f.width, f.height, f.depth, kAckTimeoutMs));
    const bool stamp = o.flag("stamp") && f.bytes() >= sizeof(int64_t);
    int64_t commands = 2;  // the start and the stop
    int64_t elapsed = 0;
    std::vector<int64_t> samples =
        timedLoop(o.number("warmup"), o.number("iterations"), o.real("seconds"), &elapsed,
                  [producer, frame, stamp, &commands] {
                      if (stamp) {
                          int64_t now = bench::nowNs();
                          memcpy(frame, &now, sizeof now);
                      }
                      check("fc_render", fc_render(producer, kAckTimeoutMs));
                      ++commands;
                  });
    check("fc_stop", fc_stop(producer, kAckTimeoutMs));
    const int64_t cpu = processCpuNs() - cpuBefore;
    const long sleeps = voluntarySwitches() - sleepsBefore;
    fc_close(producer);
    bench::Record record(o.text("name"));
    if (o.values.count("format") != 0) {
        record.addText("format", o.text("format"));
    }
    record.add("bytes", static_cast<int64_t>(f.bytes()))
        .addText("checksum", hex(checksum))
        .addLatencies(samples)
        .add("per_second", static_cast<double>(samples.size()) * 1e9 / static_cast<double>(elapsed))
        .add("commands", commands)
        .add("cpu_us_per_command",
             static_cast<double>(cpu) / 1000.0 / static_cast<double>(commands))
        .add("sleeps_per_command", static_cast<double>(sleeps) / static_cast<double>(commands))
        .print();
    return 0;
}

void sendAll(int fd, const unsigned char *data, size_t bytes) {
    while (bytes > 0) {
        ssize_t n = write(fd, data, bytes);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            perror("bench_producer: write");
            exit(1);
        }
        data += n;
        bytes -= static_cast<size_t>(n);
    }
}

void receiveAck(int fd) {
    unsigned char ack;
    ssize_t n;
    do {
        n = read(fd, &ack, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1) {
        fprintf(stderr, "bench_producer: no acknowledgement byte\n");
        exit(1);
    }
}

int runSocket(const Options &o) {
    const Frame f = frameOf(o);
    std::string path = o.text("path");
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd < 0 || path.size() >= sizeof address.sun_path) {
        fprintf(stderr, "bench_producer: bad socket path %s\n", path.c_str());
        return 1;
    }
    path.copy(address.sun_path, path.size());
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        perror("bench_producer: connect");
        return 1;
    }
    std::vector<unsigned char> frame(f.bytes());
    bench::fillFrame(frame.data(), frame.size(), f.bytes());
    const uint64_t checksum = bench::frameChecksum(frame.data(), frame.size());
    int64_t elapsed = 0;
    std::vector<int64_t> samples = timedLoop(o.number("warmup"), o.number("iterations"),
                                             o.real("seconds"), &elapsed, [fd, &frame] {
                                                 sendAll(fd, frame.data(), frame.size());
                                                 receiveAck(fd);
                                             });
    close(fd);
    bench::Record(o.text("name"))
        .add("bytes", static_cast<int64_t>(f.bytes()))
        .addText("checksum", hex(checksum))
        .addLatencies(samples)
        .add("per_second", static_cast<double>(samples.size()) * 1e9 / static_cast<double>(elapsed))
        .print();
    return 0;
}

int runStreams(const Options &o) {
    const Frame f = frameOf(o);
    const int32_t base = static_cast<int32_t>(o.number("channel"));
    const long count = o.number("count");
    const double rate = o.real("rate");
    const int64_t period = static_cast<int64_t>(1e9 / rate);
    const double seconds = o.real("seconds");

    std::vector<fc_producer *> producers;
    for (long i = 0; i < count; ++i) {
        producers.push_back(openChannel(base + static_cast<int32_t>(i)));
        void *frame = nullptr;
        check("fc_create_image", fc_create_image(producers.back(), f.bytes(), &frame));
        bench::fillFrame(frame, f.bytes(), static_cast<uint64_t>(i));
        check("fc_start", fc_start(producers.back(), f.width, f.height, f.depth, kAckTimeoutMs));
    }
    std::vector<std::vector<int64_t>> samples(static_cast<size_t>(count));
    std::atomic<long> late{0};
    const int64_t begin = bench::nowNs() + 50000000;
    const int64_t end = begin + static_cast<int64_t>(seconds * 1e9);
    std::vector<std::thread> threads;
    for (long i = 0; i < count; ++i) {
        threads.emplace_back([&, i] {
            // Streams are spread over the period so that they do not all fire at once.
            int64_t next = begin + period * i / count;
            std::vector<int64_t> &mine = samples[static_cast<size_t>(i)];
            while (next < end) {
                std::this_thread::sleep_for(std::chrono::nanoseconds(next - bench::nowNs()));
                int64_t t0 = bench::nowNs();
                check("fc_render", fc_render(producers[static_cast<size_t>(i)], kAckTimeoutMs));
                int64_t t1 = bench::nowNs();
                mine.push_back(t1 - t0);
                // A missed slot is skipped, not made up with a burst.
                for (next += period; next < t1; next += period) {
                    late.fetch_add(1);
                }
            }
        });
    }
    for (std::thread &t : threads) {
        t.join();
    }
    std::vector<int64_t> all;
    for (auto &s : samples) {
        all.insert(all.end(), s.begin(), s.end());
    }
    for (fc_producer *p : producers) {
        check("fc_stop", fc_stop(p, kAckTimeoutMs));
        fc_close(p);
    }
    bench::Record(o.text("name"))
        .add("views", static_cast<int64_t>(count))
        .add("rate_hz", rate)
        .add("bytes", static_cast<int64_t>(f.bytes()))
        .add("late", static_cast<int64_t>(late.load()))
        .addLatencies(all)
        .add("per_second", static_cast<double>(all.size()) / seconds)
        .print();
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: bench_producer library|socket|streams key=value...\n");
        return 2;
    }
    Options options;
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        size_t eq = arg.find('=');
        if (eq == std::string::npos) {
            fprintf(stderr, "bench_producer: expected key=value, got %s\n", argv[i]);
            return 2;
        }
        options.values[arg.substr(0, eq)] = arg.substr(eq + 1);
    }
    std::string mode = argv[1];
    if (mode == "library") {
        return runLibrary(options);
    }
    if (mode == "socket") {
        return runSocket(options);
    }
    if (mode == "streams") {
        return runStreams(options);
    }
    fprintf(stderr, "bench_producer: unknown mode %s\n", mode.c_str());
    return 2;
}

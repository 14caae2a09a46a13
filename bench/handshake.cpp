// Floor of the command/acknowledgement handshake: two processes ping-pong over two named
// auto-reset events, with no JVM.
//
//   bench_handshake raw   WARMUP ITERATIONS [CPU,CPU]   bare futex words in one shared file
//   bench_handshake layer WARMUP ITERATIONS [CPU,CPU]   CreateEventA/SetEvent/WaitForSingleObject
//
// The parent times each round trip (signal the command, wait for the ack); a child it
// spawns from the same executable answers each command. With two processor numbers the
// parent runs on the first and the child on the second; otherwise the kernel places both.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <linux/futex.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench_util.h"
#include "win32.h"

extern char **environ;

namespace {

// The layer waits with a timeout, as the library and the SDK do.
const DWORD kWaitMs = 10000;

// ---- Raw futexes ----------------------------------------------------------------------

// An auto-reset event in shared memory: a state word and a count of sleepers, each event
// on a cache line of its own.
struct alignas(64) RawEvent {
    uint32_t state;
    uint32_t waiters;
};

struct RawChannel {
    RawEvent command;
    RawEvent ack;
};

long futex(uint32_t *word, int op, uint32_t value) {
    return syscall(SYS_futex, word, op, value, nullptr, nullptr, 0);
}

void rawSet(RawEvent *e) {
    __atomic_store_n(&e->state, 1, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&e->waiters, __ATOMIC_SEQ_CST) != 0) {
        futex(&e->state, FUTEX_WAKE, 1);
    }
}

bool rawTake(RawEvent *e) {
    uint32_t one = 1;
    return __atomic_compare_exchange_n(&e->state, &one, 0, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST);
}

void rawWait(RawEvent *e) {
    if (rawTake(e)) {
        return;
    }
    __atomic_add_fetch(&e->waiters, 1, __ATOMIC_SEQ_CST);
    while (!rawTake(e)) {
        if (futex(&e->state, FUTEX_WAIT, 0) != 0 && errno != EAGAIN && errno != EINTR) {
            perror("futex");
            exit(1);
        }
    }
    __atomic_sub_fetch(&e->waiters, 1, __ATOMIC_SEQ_CST);
}

RawChannel *mapRaw(const char *path, bool create) {
    int fd = open(path, create ? O_RDWR | O_CREAT | O_EXCL : O_RDWR, 0600);
    if (fd < 0 || (create && ftruncate(fd, sizeof(RawChannel)) != 0)) {
        perror(path);
        exit(1);
    }
    void *p = mmap(nullptr, sizeof(RawChannel), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) {
        perror("mmap");
        exit(1);
    }
    return static_cast<RawChannel *>(p);
}

// ---- The layer --------------------------------------------------------------------------

HANDLE createEvent(const std::string &name) {
    HANDLE h = CreateEventA(nullptr, FALSE, FALSE, name.c_str());
    if (!h || GetLastError() == ERROR_ALREADY_EXISTS) {
        fprintf(stderr, "CreateEventA %s failed: %u\n", name.c_str(), GetLastError());
        exit(1);
    }
    return h;
}

HANDLE openEvent(const std::string &name) {
    HANDLE h = OpenEventA(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, name.c_str());
    if (!h) {
        fprintf(stderr, "OpenEventA %s failed: %u\n", name.c_str(), GetLastError());
        exit(1);
    }
    return h;
}

void layerWait(HANDLE event) {
    if (WaitForSingleObject(event, kWaitMs) != WAIT_OBJECT_0) {
        fprintf(stderr, "WaitForSingleObject did not see the signal\n");
        exit(1);
    }
}

// ---- Both -------------------------------------------------------------------------------

// Processors for the two processes; -1: wherever the kernel puts them.
struct Placement {
    int parent = -1;
    int child = -1;
    std::string suffix() const {
        if (parent < 0) {
            return "";
        }
        return parent == child ? ".same_cpu" : ".two_cpus";
    }
};

void pinTo(int cpu) {
    if (cpu < 0) {
        return;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) {
        perror("sched_setaffinity");
        exit(1);
    }
}

pid_t spawnChild(const char *role, const std::string &name, long total, int cpu) {
    std::string count = std::to_string(total);
    std::string where = std::to_string(cpu);
    char *argv[] = {const_cast<char *>("bench_handshake"), const_cast<char *>(role),
                    const_cast<char *>(name.c_str()),      const_cast<char *>(count.c_str()),
                    const_cast<char *>(where.c_str()),     nullptr};
    pid_t pid;
    if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, environ) != 0) {
        perror("posix_spawn");
        exit(1);
    }
    return pid;
}

// Gives the child's processor time in nanoseconds.
int64_t reapChild(pid_t pid) {
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "the answering process failed\n");
        exit(1);
    }
    return (static_cast<int64_t>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000 +
            usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) *
           1000;
}

int64_t processCpuNs() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void report(const std::string &name, const std::vector<int64_t> &samples, long roundTrips,
            int64_t elapsed, int64_t parentCpu, int64_t childCpu) {
    const double trips = static_cast<double>(roundTrips);
    bench::Record(name)
        .addLatencies(samples)
        .add("per_second", trips * 1e9 / static_cast<double>(elapsed))
        .add("signaller_cpu_us_per_round_trip", static_cast<double>(parentCpu) / 1000.0 / trips)
        .add("answerer_cpu_us_per_round_trip", static_cast<double>(childCpu) / 1000.0 / trips)
        .print();
}

template <typename RoundTrip>
std::vector<int64_t> measure(long warmup, long iterations, RoundTrip roundTrip) {
    for (long i = 0; i < warmup; ++i) {
        roundTrip();
    }
    std::vector<int64_t> samples;
    samples.reserve(static_cast<size_t>(iterations));
    for (long i = 0; i < iterations; ++i) {
        int64_t t0 = bench::nowNs();
        roundTrip();
        samples.push_back(bench::nowNs() - t0);
    }
    return samples;
}

int runRaw(long warmup, long iterations, const Placement &placement) {
    std::string path = "/dev/shm/fcbench_raw_" + std::to_string(getpid());
    RawChannel *channel = mapRaw(path.c_str(), true);
    pinTo(placement.parent);
    pid_t child = spawnChild("raw-answer", path, warmup + iterations, placement.child);
    const int64_t begin = bench::nowNs();
    const int64_t cpu = processCpuNs();
    std::vector<int64_t> samples = measure(warmup, iterations, [channel] {
        rawSet(&channel->command);
        rawWait(&channel->ack);
    });
    const int64_t parentCpu = processCpuNs() - cpu;
    const int64_t elapsed = bench::nowNs() - begin;
    const int64_t childCpu = reapChild(child);
    unlink(path.c_str());
    report("handshake.raw" + placement.suffix(), samples, warmup + iterations, elapsed, parentCpu,
           childCpu);
    return 0;
}

int runLayer(long warmup, long iterations, const Placement &placement) {
    std::string base = "fcbench_layer_" + std::to_string(getpid());
    HANDLE command = createEvent(base + "_cmd");
    HANDLE ack = createEvent(base + "_ack");
    pinTo(placement.parent);
    pid_t child = spawnChild("layer-answer", base, warmup + iterations, placement.child);
    const int64_t begin = bench::nowNs();
    const int64_t cpu = processCpuNs();
    std::vector<int64_t> samples = measure(warmup, iterations, [command, ack] {
        SetEvent(command);
        layerWait(ack);
    });
    const int64_t parentCpu = processCpuNs() - cpu;
    const int64_t elapsed = bench::nowNs() - begin;
    const int64_t childCpu = reapChild(child);
    CloseHandle(command);
    CloseHandle(ack);
    report("handshake.layer" + placement.suffix(), samples, warmup + iterations, elapsed, parentCpu,
           childCpu);
    return 0;
}

int answerRaw(const char *path, long total) {
    RawChannel *channel = mapRaw(path, false);
    for (long i = 0; i < total; ++i) {
        rawWait(&channel->command);
        rawSet(&channel->ack);
    }
    return 0;
}

int answerLayer(const std::string &base, long total) {
    HANDLE command = openEvent(base + "_cmd");
    HANDLE ack = openEvent(base + "_ack");
    for (long i = 0; i < total; ++i) {
        layerWait(command);
        SetEvent(ack);
    }
    CloseHandle(command);
    CloseHandle(ack);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    std::string role = argc > 1 ? argv[1] : "";
    if ((role == "raw" || role == "layer") && (argc == 4 || argc == 5)) {
        Placement placement;
        if (argc == 5 && sscanf(argv[4], "%d,%d", &placement.parent, &placement.child) != 2) {
            fprintf(stderr, "bench_handshake: expected CPU,CPU, got %s\n", argv[4]);
            return 2;
        }
        long warmup = atol(argv[2]);
        long iterations = atol(argv[3]);
        return role == "raw" ? runRaw(warmup, iterations, placement)
                             : runLayer(warmup, iterations, placement);
    }
    if ((role == "raw-answer" || role == "layer-answer") && argc == 5) {
        pinTo(atoi(argv[4]));
        long total = atol(argv[3]);
        return role == "raw-answer" ? answerRaw(argv[2], total) : answerLayer(argv[2], total);
    }
    fprintf(stderr, "usage: bench_handshake raw|layer WARMUP ITERATIONS [CPU,CPU]\n");
    return 2;
}

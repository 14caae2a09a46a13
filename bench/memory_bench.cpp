// What a copy costs: one memcpy of a frame, the copy followed by one read pass over it,
// and one read pass alone. The source lies in shared memory (a memfd, the same kind of
// tmpfs pages as /dev/shm), the destination in private memory; both are touched first.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/mman.h>
#include <unistd.h>

#include "bench_util.h"

namespace {

struct Buffers {
    unsigned char *source = nullptr;
    unsigned char *destination = nullptr;
};

Buffers buffersOf(size_t bytes) {
    Buffers b;
    int fd = memfd_create("fcbench_frame", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
        perror("memfd");
        exit(1);
    }
    void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    b.destination = static_cast<unsigned char *>(malloc(bytes));
    if (p == MAP_FAILED || !b.destination) {
        perror("frame buffers");
        exit(1);
    }
    b.source = static_cast<unsigned char *>(p);
    bench::fillFrame(b.source, bytes, bytes);
    memset(b.destination, 1, bytes);
    return b;
}

void release(Buffers b, size_t bytes) {
    munmap(b.source, bytes);
    free(b.destination);
}

void BM_Memcpy(benchmark::State &state) {
    const size_t bytes = static_cast<size_t>(state.range(0));
    Buffers b = buffersOf(bytes);
    for (auto _ : state) {
        memcpy(b.destination, b.source, bytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    release(b, bytes);
}

void BM_MemcpyThenRead(benchmark::State &state) {
    const size_t bytes = static_cast<size_t>(state.range(0));
    Buffers b = buffersOf(bytes);
    for (auto _ : state) {
        memcpy(b.destination, b.source, bytes);
        benchmark::ClobberMemory();
        benchmark::DoNotOptimize(bench::frameChecksum(b.destination, bytes));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    release(b, bytes);
}

void BM_ReadPass(benchmark::State &state) {
    const size_t bytes = static_cast<size_t>(state.range(0));
    Buffers b = buffersOf(bytes);
    for (auto _ : state) {
        benchmark::DoNotOptimize(bench::frameChecksum(b.source, bytes));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    release(b, bytes);
}

// The frame sizes of the sweep: 64 B, 4 KiB, 64 KiB, 1 MiB, 640x480, 1920x1080 and
// 3840x2160 at 4 bytes per pixel.
void frameSizes(benchmark::internal::Benchmark *b) {
    for (int64_t bytes :
         {64L, 4096L, 65536L, 1048576L, 640L * 480 * 4, 1920L * 1080 * 4, 3840L * 2160 * 4}) {
        b->Arg(bytes);
    }
    b->Unit(benchmark::kMicrosecond)->UseRealTime();
}

}  // namespace

BENCHMARK(BM_Memcpy)->Apply(frameSizes);
BENCHMARK(BM_MemcpyThenRead)->Apply(frameSizes);
BENCHMARK(BM_ReadPass)->Apply(frameSizes);

BENCHMARK_MAIN();

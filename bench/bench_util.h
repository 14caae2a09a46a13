// Shared by the native benchmark programs: clocks, percentiles, the frame checksum and
// the one-line JSON records that run-bench.sh collects.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace bench {

inline int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Sum of the frame's little-endian 64-bit words, each byte past the last whole word
// added on its own; the Java side computes the same.
inline uint64_t frameChecksum(const void *frame, size_t bytes) {
    const unsigned char *p = static_cast<const unsigned char *>(frame);
    const size_t words = bytes / 8;
    uint64_t sum = 0;
    for (size_t i = 0; i < words; ++i) {
        uint64_t word;
        memcpy(&word, p + i * 8, sizeof word);
        sum += word;
    }
    for (size_t i = words * 8; i < bytes; ++i) {
        sum += p[i];
    }
    return sum;
}

// A pattern that differs in every word, so that a checksum tells frames apart.
inline void fillFrame(void *frame, size_t bytes, uint64_t seed) {
    unsigned char *p = static_cast<unsigned char *>(frame);
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (size_t i = 0; i + 8 <= bytes; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        memcpy(p + i, &x, sizeof x);
    }
    for (size_t i = bytes / 8 * 8; i < bytes; ++i) {
        p[i] = static_cast<unsigned char>(i);
    }
}

// One result line: BENCH {"name":...,...}. Fields are added in order.
class Record {
public:
    explicit Record(const std::string &name) { text_ = "{\"name\":\"" + name + "\""; }
    Record &add(const char *key, double value) {
        char number[64];
        snprintf(number, sizeof number, "%.6g", value);
        text_ += std::string(",\"") + key + "\":" + number;
        return *this;
    }
    Record &add(const char *key, int64_t value) {
        text_ += std::string(",\"") + key + "\":" + std::to_string(value);
        return *this;
    }
    Record &addText(const char *key, const std::string &value) {
        text_ += std::string(",\"") + key + "\":\"" + value + "\"";
        return *this;
    }
    // Nearest-rank percentiles of latencies in nanoseconds, reported in microseconds.
    Record &addLatencies(std::vector<int64_t> samples) {
        std::sort(samples.begin(), samples.end());
        add("count", static_cast<int64_t>(samples.size()));
        if (samples.empty()) {
            return *this;
        }
        double total = 0;
        for (int64_t s : samples) {
            total += static_cast<double>(s);
        }
        add("mean_us", total / static_cast<double>(samples.size()) / 1000.0);
        add("p50_us", percentile(samples, 0.50) / 1000.0);
        add("p99_us", percentile(samples, 0.99) / 1000.0);
        add("p999_us", percentile(samples, 0.999) / 1000.0);
        add("max_us", static_cast<double>(samples.back()) / 1000.0);
        return *this;
    }
    void print() const {
        printf("BENCH %s}\n", text_.c_str());
        fflush(stdout);
    }

private:
    static double percentile(const std::vector<int64_t> &sorted, double fraction) {
        size_t rank = static_cast<size_t>(std::ceil(fraction * static_cast<double>(sorted.size())));
        rank = std::min(std::max<size_t>(rank, 1), sorted.size());
        return static_cast<double>(sorted[rank - 1]);
    }
    std::string text_;
};

}  // namespace bench

// Acknowledgement latencies of a stream in bounded memory: exact below 1024 us, within
// 0.2 % above, however long the stream runs.
#pragma once

#include <cstdint>
#include <vector>

class LatencyStats {
public:
    LatencyStats();
    void add(uint64_t microseconds);
    uint64_t count() const { return count_; }
    uint64_t max() const { return max_; }
    // The nearest-rank percentile (0 < fraction <= 1) in microseconds; 0 when empty.
    uint64_t percentile(double fraction) const;

private:
    std::vector<uint64_t> buckets_;
    uint64_t count_ = 0;
    uint64_t max_ = 0;
};

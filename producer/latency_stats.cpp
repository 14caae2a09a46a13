/*
 * Maps each latency to a bucket and counts it there, so memory stays fixed as samples accumulate.
 * A percentile adds up the counts from the lowest bucket until they reach the wanted rank. It then
 * returns that bucket's lowest value, so above the exact range the answer can fall slightly below
 * the real sample.
 */
#include "latency_stats.h"

#include <cmath>

namespace {

// Values below 1024 have a bucket each; above, each power of two is split into 512.
const int kExact = 1024;
const int kPerOctave = 512;
// Bit lengths 11 to 64 give 54 octaves, so every uint64_t has a bucket.
const int kOctaves = 54;

int bitLength(uint64_t value) {
    int length = 0;
    while (value) {
        ++length;
        value >>= 1;
    }
    return length;
}

size_t bucketOf(uint64_t value) {
    if (value < static_cast<uint64_t>(kExact)) {
        return static_cast<size_t>(value);
    }
    // Keeps the top ten bits, 512 to 1023: 3000 shifts by 2 to 750 and lands in bucket 1024 + 512
    // + 238 = 1774.
    int shift = bitLength(value) - 10;
    return kExact + static_cast<size_t>(shift - 1) * kPerOctave +
           static_cast<size_t>((value >> shift) - kPerOctave);
}

uint64_t lowestOf(size_t bucket) {
    if (bucket < static_cast<size_t>(kExact)) {
        return bucket;
    }
    size_t above = bucket - kExact;
    int shift = static_cast<int>(above / kPerOctave) + 1;
    return (static_cast<uint64_t>(above % kPerOctave) + kPerOctave) << shift;
}

}  // namespace

LatencyStats::LatencyStats() : buckets_(kExact + kOctaves * kPerOctave, 0) {}

void LatencyStats::add(uint64_t microseconds) {
    ++buckets_[bucketOf(microseconds)];
    ++count_;
    if (microseconds > max_) {
        max_ = microseconds;
    }
}

uint64_t LatencyStats::percentile(double fraction) const {
    if (count_ == 0) {
        return 0;
    }
    double wanted = std::ceil(fraction * static_cast<double>(count_));
    uint64_t rank = wanted < 1 ? 1 : static_cast<uint64_t>(wanted);
    uint64_t seen = 0;
    for (size_t bucket = 0; bucket < buckets_.size(); ++bucket) {
        seen += buckets_[bucket];
        if (seen >= rank) {
            uint64_t value = lowestOf(bucket);
            return value < max_ ? value : max_;
        }
    }
    return max_;
}

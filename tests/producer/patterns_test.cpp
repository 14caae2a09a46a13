#include <gtest/gtest.h>

#include <vector>

#include "latency_stats.h"
#include "patterns.h"

namespace {

struct Size {
    int width;
    int height;
};

const Size kSizes[] = {{1, 1}, {7, 3}, {64, 48}, {640, 480}};
const Pattern kPatterns[] = {Pattern::bars, Pattern::gradient, Pattern::moving};

std::vector<uint8_t> frame(Pattern pattern, Size size, uint32_t index, uint8_t garbage) {
    std::vector<uint8_t> bytes(static_cast<size_t>(size.width) * size.height * 4, garbage);
    fillPattern(pattern, bytes.data(), size.width, size.height, index);
    return bytes;
}

// Over memory holding anything before, every byte is the same: the frame is a pure function.
TEST(Patterns, FramesArePureAndOpaque) {
    for (Pattern pattern : kPatterns) {
        for (Size size : kSizes) {
            for (uint32_t index : {0u, 1u, 4294967295u}) {
                SCOPED_TRACE(testing::Message()
                             << "pattern " << static_cast<int>(pattern) << " " << size.width << "x"
                             << size.height << " frame " << index);
                std::vector<uint8_t> a = frame(pattern, size, index, 0x00);
                ASSERT_EQ(a, frame(pattern, size, index, 0xFF));
                for (size_t i = 3; i < a.size(); i += 4) {
                    ASSERT_EQ(a[i], 255) << "alpha of pixel " << i / 4;
                }
            }
        }
    }
}

// framecast fills a still pattern once, so those must not change with the index.
TEST(Patterns, OnlyMovingPatternsChangeFromFrameToFrame) {
    for (Pattern pattern : kPatterns) {
        for (Size size : {Size{64, 48}, Size{640, 480}}) {
            SCOPED_TRACE(testing::Message() << "pattern " << static_cast<int>(pattern) << " "
                                            << size.width << "x" << size.height);
            for (uint32_t index : {0u, 1u, 9u, 63u, 64u, 1000u}) {
                bool same = frame(pattern, size, index, 0) == frame(pattern, size, index + 1, 0);
                EXPECT_EQ(same, !patternMoves(pattern)) << "frames " << index << " and next";
            }
        }
    }
    EXPECT_TRUE(patternMoves(Pattern::moving));
}

// The bar enters at the left edge as it leaves at the right. 64 pixels wide, it is 4 pixels
// moving 1 a frame: frame 62 shows it in columns 62, 63, 0 and 1 (below the counter, which
// covers the top 7 rows at this height), frame 64 back in 0 to 3 alone.
TEST(Patterns, MovingBarWrapsAroundTheRightEdge) {
    const Size size{64, 8};
    auto whiteColumns = [size](uint32_t index) {
        std::vector<uint8_t> bytes = frame(Pattern::moving, size, index, 0);
        std::vector<int> columns;
        const uint8_t *row = bytes.data() + static_cast<size_t>(size.height - 1) * size.width * 4;
        for (int x = 0; x < size.width; ++x) {
            const uint8_t *pixel = row + static_cast<size_t>(x) * 4;
            if (pixel[0] == 255 && pixel[1] == 255 && pixel[2] == 255) {
                columns.push_back(x);
            }
        }
        return columns;
    };
    EXPECT_EQ(whiteColumns(10), std::vector<int>({10, 11, 12, 13}));
    EXPECT_EQ(whiteColumns(62), std::vector<int>({0, 1, 62, 63}));
    EXPECT_EQ(whiteColumns(64), std::vector<int>({0, 1, 2, 3}));
}

TEST(LatencyStats, NearestRankPercentiles) {
    LatencyStats empty;
    EXPECT_EQ(empty.percentile(0.5), 0u);
    EXPECT_EQ(empty.max(), 0u);

    LatencyStats stats;
    for (uint64_t v = 1000; v >= 1; --v) {
        stats.add(v);
    }
    EXPECT_EQ(stats.count(), 1000u);
    EXPECT_EQ(stats.percentile(0.50), 500u);
    EXPECT_EQ(stats.percentile(0.99), 990u);
    EXPECT_EQ(stats.percentile(1.0), 1000u);
    EXPECT_EQ(stats.max(), 1000u);
}

// Above the exact range a percentile is at most 0.2 % low, and never above the maximum.
TEST(LatencyStats, LargeValuesStayClose) {
    for (uint64_t value : {1024ull, 1500ull, 123456ull, 2000000ull, 987654321ull}) {
        LatencyStats stats;
        stats.add(value);
        stats.add(value + 1);
        uint64_t p50 = stats.percentile(0.5);
        EXPECT_LE(p50, value);
        EXPECT_GE(p50, value - value / 500) << value;
        uint64_t top = stats.percentile(1.0);
        EXPECT_LE(top, value + 1);
        EXPECT_GE(top, value + 1 - (value + 1) / 500) << value;
        EXPECT_EQ(stats.max(), value + 1);
    }
}

}  // namespace

TEST(FrameChecksum, MatchesTheStandardCrc32) {
    // The check value of CRC-32/IEEE, which java.util.zip.CRC32 gives as well.
    const char text[] = "123456789";
    EXPECT_EQ(frameCrc32(reinterpret_cast<const uint8_t *>(text), 9), 0xCBF43926u);
    EXPECT_EQ(frameCrc32(nullptr, 0), 0u);
}

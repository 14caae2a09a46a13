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

std::vector<uint8_t> frameIn(int format, Pattern pattern, Size size, uint32_t index,
                             uint8_t garbage) {
    std::vector<uint8_t> bytes(static_cast<size_t>(size.width) * size.height * format, garbage);
    fillPatternInFormat(pattern, format, bytes.data(), size.width, size.height, index);
    return bytes;
}

uint16_t gray16At(const std::vector<uint8_t> &bytes, size_t pixel) {
    return static_cast<uint16_t>(bytes[pixel * 2] | bytes[pixel * 2 + 1] << 8);
}

// Each format's frame is pure and consistent with the others: B G R is the colour without
// its fourth byte, gray 8-bit the top byte of gray 16-bit, and 4 the BGRA frame itself.
TEST(Patterns, FormatsAgreeWithEachOther) {
    for (Pattern pattern : kPatterns) {
        for (Size size : kSizes) {
            for (uint32_t index : {0u, 7u, 4294967295u}) {
                SCOPED_TRACE(testing::Message()
                             << "pattern " << static_cast<int>(pattern) << " " << size.width << "x"
                             << size.height << " frame " << index);
                std::vector<uint8_t> bgra = frame(pattern, size, index, 0x5A);
                ASSERT_EQ(frameIn(4, pattern, size, index, 0xA5), bgra);
                std::vector<uint8_t> bgr = frameIn(3, pattern, size, index, 0x00);
                std::vector<uint8_t> gray16 = frameIn(2, pattern, size, index, 0x00);
                std::vector<uint8_t> gray = frameIn(1, pattern, size, index, 0x00);
                ASSERT_EQ(frameIn(3, pattern, size, index, 0xFF), bgr);
                ASSERT_EQ(frameIn(2, pattern, size, index, 0xFF), gray16);
                ASSERT_EQ(frameIn(1, pattern, size, index, 0xFF), gray);
                const size_t pixels = static_cast<size_t>(size.width) * size.height;
                for (size_t i = 0; i < pixels; ++i) {
                    ASSERT_EQ(bgr[i * 3], bgra[i * 4]) << "pixel " << i;
                    ASSERT_EQ(bgr[i * 3 + 1], bgra[i * 4 + 1]) << "pixel " << i;
                    ASSERT_EQ(bgr[i * 3 + 2], bgra[i * 4 + 2]) << "pixel " << i;
                    ASSERT_EQ(gray[i], gray16At(gray16, i) >> 8) << "pixel " << i;
                }
            }
        }
    }
}

// Gray is the bars' brightness: white, yellow, cyan, green, magenta, red, blue, black in
// falling luma, from 65535 down to 0 in gray 16-bit.
TEST(Patterns, GrayBarsFallFromWhiteToBlack) {
    const Size size{8, 2};
    std::vector<uint8_t> gray = frameIn(1, Pattern::bars, size, 0, 0);
    std::vector<uint8_t> gray16 = frameIn(2, Pattern::bars, size, 0, 0);
    EXPECT_EQ(gray16At(gray16, 0), 65535);
    EXPECT_EQ(gray16At(gray16, 7), 0);
    EXPECT_EQ(gray[0], 255);
    EXPECT_EQ(gray[7], 0);
    for (int x = 1; x < size.width; ++x) {
        EXPECT_LT(gray[x], gray[x - 1]) << "bar " << x;
        EXPECT_EQ(gray[size.width + x], gray[x]) << "bar " << x;
    }
    // The BT.601 weights: green the brightest primary, blue the darkest.
    EXPECT_EQ(gray[3], 149);  // green
    EXPECT_EQ(gray[5], 77);   // red
    EXPECT_EQ(gray[6], 29);   // blue
}

// The gray gradient spans the whole range, 0 at the top left to the top at the bottom right,
// and in 16 bits it has more than 256 levels: a window onto a part of the range still shows
// a ramp, not one flat band.
TEST(Patterns, GrayGradientSpansTheRangeInSixteenBits) {
    const Size size{640, 480};
    std::vector<uint8_t> gray16 = frameIn(2, Pattern::gradient, size, 0, 0);
    std::vector<uint8_t> gray = frameIn(1, Pattern::gradient, size, 0, 0);
    const size_t last = static_cast<size_t>(size.width) * size.height - 1;
    EXPECT_EQ(gray16At(gray16, 0), 0);
    EXPECT_EQ(gray16At(gray16, last), 65535);
    EXPECT_EQ(gray[0], 0);
    EXPECT_EQ(gray[last], 255);
    std::vector<bool> seen(65536, false);
    size_t levels = 0;
    size_t inWindow = 0;  // levels between 1000 and 2000, a narrow window's range
    for (size_t i = 0; i <= last; ++i) {
        uint16_t value = gray16At(gray16, i);
        if (!seen[value]) {
            seen[value] = true;
            ++levels;
            inWindow += value >= 1000 && value <= 2000;
        }
    }
    EXPECT_GT(levels, 1000u);
    EXPECT_GT(inWindow, 10u);
    // Along the top row, brightness only grows.
    for (int x = 1; x < size.width; ++x) {
        ASSERT_GE(gray16At(gray16, x), gray16At(gray16, x - 1)) << "column " << x;
    }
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

#include <gtest/gtest.h>

#include <cstdint>

#include "framecaster_producer.h"

extern "C" uint32_t frameBytesFromC(int32_t width, int32_t height, int32_t format);

namespace {

struct Case {
    int32_t width;
    int32_t height;
    int32_t format;
    uint32_t bytes;
};

// The products of each format, values out of range, and the edge of what a view can map:
// 2^31 - 1 is the largest count a Java buffer holds, and products that pass 32 bits must not
// wrap back into range.
const Case kCases[] = {
    {1, 1, FC_FORMAT_GRAY8, 1},
    {640, 480, FC_FORMAT_GRAY8, 307200},
    {640, 480, FC_FORMAT_GRAY16, 614400},
    {640, 480, FC_FORMAT_BGR, 921600},
    {1920, 1080, FC_FORMAT_BGRX, 8294400},
    {7, 3, FC_FORMAT_BGR, 63},
    {0, 480, FC_FORMAT_GRAY8, 0},
    {640, 0, FC_FORMAT_GRAY8, 0},
    {-640, -480, FC_FORMAT_GRAY8, 0},
    {640, 480, 0, 0},
    {640, 480, 5, 0},
    {640, 480, -4, 0},
    {2147483647, 1, FC_FORMAT_GRAY8, 2147483647u},
    {2147483647, 1, FC_FORMAT_GRAY16, 0},
    {46341, 46341, FC_FORMAT_GRAY8, 0},
    {32768, 32768, FC_FORMAT_BGRX, 0},  // 2^32: wraps to 0 in 32 bits
    {65536, 65537, FC_FORMAT_BGRX, 0},  // wraps to 2^18 in 32 bits
    {2147483647, 2147483647, FC_FORMAT_BGRX, 0},
};

TEST(Formats, FrameBytesTable) {
    EXPECT_EQ(FC_FORMAT_GRAY8, 1);
    EXPECT_EQ(FC_FORMAT_GRAY16, 2);
    EXPECT_EQ(FC_FORMAT_BGR, 3);
    EXPECT_EQ(FC_FORMAT_BGRX, 4);
    for (const Case &c : kCases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " format " << c.format);
        EXPECT_EQ(fc_frame_bytes(c.width, c.height, c.format), c.bytes);
        EXPECT_EQ(frameBytesFromC(c.width, c.height, c.format), c.bytes);
    }
}

}  // namespace

#include "patterns.h"

#include <cstring>

namespace {

struct Bgra {
    uint8_t b, g, r, a;
};

// A frame of any of the four formats (bytes per pixel 1 to 4), rows packed.
struct Canvas {
    uint8_t *bytes;
    int width;
    int height;
    int format;
};

// BT.601 luma in integers; white gives 255 exactly, black 0.
uint8_t luma(Bgra colour) {
    return static_cast<uint8_t>((29 * colour.b + 150 * colour.g + 77 * colour.r + 128) >> 8);
}

void putGray16(uint8_t *pixel, uint16_t value) {
    pixel[0] = static_cast<uint8_t>(value);
    pixel[1] = static_cast<uint8_t>(value >> 8);
}

// Gray 16-bit takes the luma times 257, so that its top byte is the 8-bit gray and white
// is 65535.
void put(const Canvas &canvas, int x, int y, Bgra colour) {
    uint8_t *pixel = canvas.bytes + (static_cast<size_t>(y) * canvas.width + x) * canvas.format;
    switch (canvas.format) {
    case 1:
        pixel[0] = luma(colour);
        break;
    case 2:
        putGray16(pixel, static_cast<uint16_t>(luma(colour) * 257));
        break;
    case 3:
        pixel[0] = colour.b;
        pixel[1] = colour.g;
        pixel[2] = colour.r;
        break;
    default:
        pixel[0] = colour.b;
        pixel[1] = colour.g;
        pixel[2] = colour.r;
        pixel[3] = colour.a;
        break;
    }
}

void fillRect(const Canvas &canvas, int x0, int y0, int w, int h, Bgra colour) {
    int x1 = x0 + w < canvas.width ? x0 + w : canvas.width;
    int y1 = y0 + h < canvas.height ? y0 + h : canvas.height;
    for (int y = y0 < 0 ? 0 : y0; y < y1; ++y) {
        for (int x = x0 < 0 ? 0 : x0; x < x1; ++x) {
            put(canvas, x, y, colour);
        }
    }
}

void fillBars(const Canvas &canvas) {
    static const Bgra bars[8] = {
        {255, 255, 255, 255}, {0, 255, 255, 255}, {255, 255, 0, 255}, {0, 255, 0, 255},
        {255, 0, 255, 255},   {0, 0, 255, 255},   {255, 0, 0, 255},   {0, 0, 0, 255},
    };
    for (int x = 0; x < canvas.width; ++x) {
        Bgra colour = bars[static_cast<int64_t>(x) * 8 / canvas.width];
        for (int y = 0; y < canvas.height; ++y) {
            put(canvas, x, y, colour);
        }
    }
}

uint32_t ramp(int position, int length, uint32_t top) {
    return length > 1 ? static_cast<uint32_t>(static_cast<int64_t>(position) * top / (length - 1))
                      : 0;
}

// In colour, blue ramps left to right and green top to bottom. In gray, whose luma would
// span only part of the range, the value ramps diagonally from 0 at the top left to the
// top at the bottom right; gray 16-bit in steps of 16-bit precision, so that a window onto
// part of the range still shows a ramp, and gray 8-bit as its top byte.
void fillGradient(const Canvas &canvas) {
    for (int y = 0; y < canvas.height; ++y) {
        for (int x = 0; x < canvas.width; ++x) {
            if (canvas.format > 2) {
                put(canvas, x, y,
                    Bgra{static_cast<uint8_t>(ramp(x, canvas.width, 255)),
                         static_cast<uint8_t>(ramp(y, canvas.height, 255)), 128, 255});
                continue;
            }
            uint32_t value = (ramp(x, canvas.width, 65535) + ramp(y, canvas.height, 65535)) / 2;
            uint8_t *pixel =
                canvas.bytes + (static_cast<size_t>(y) * canvas.width + x) * canvas.format;
            if (canvas.format == 2) {
                putGray16(pixel, static_cast<uint16_t>(value));
            } else {
                pixel[0] = static_cast<uint8_t>(value >> 8);
            }
        }
    }
}

// 3x5 digits: one octal digit per row, top row first, high bit on the left.
const uint16_t kDigits[10] = {
    075557, 026227, 071747, 071717, 055711, 074717, 074757, 071111, 075757, 075717,
};

void drawCounter(const Canvas &canvas, uint32_t value) {
    uint8_t digits[16];
    int count = 0;
    do {
        digits[count++] = static_cast<uint8_t>(value % 10);
        value /= 10;
    } while (value);
    int scale = canvas.height / 48 > 1 ? canvas.height / 48 : 1;
    fillRect(canvas, 0, 0, (count * 4 + 1) * scale, 7 * scale, Bgra{0, 0, 0, 255});
    for (int i = 0; i < count; ++i) {
        uint16_t glyph = kDigits[digits[count - 1 - i]];
        int left = (1 + i * 4) * scale;
        for (int row = 0; row < 5; ++row) {
            for (int column = 0; column < 3; ++column) {
                if (glyph >> ((4 - row) * 3 + (2 - column)) & 1) {
                    fillRect(canvas, left + column * scale, (1 + row) * scale, scale, scale,
                             Bgra{0, 255, 255, 255});
                }
            }
        }
    }
}

// A bar sweeping right and wrapping, over a dim background, and the frame index.
void fillMoving(const Canvas &canvas, uint32_t frameIndex) {
    const int width = canvas.width;
    fillRect(canvas, 0, 0, width, canvas.height, Bgra{64, 32, 32, 255});
    int step = width / 64 > 1 ? width / 64 : 1;
    int barWidth = width / 16 > 1 ? width / 16 : 1;
    int left = static_cast<int>(static_cast<uint64_t>(frameIndex) * step % width);
    fillRect(canvas, left, 0, barWidth, canvas.height, Bgra{255, 255, 255, 255});
    fillRect(canvas, left - width, 0, barWidth, canvas.height, Bgra{255, 255, 255, 255});
    drawCounter(canvas, frameIndex);
}

}  // namespace

bool parsePattern(const char *name, Pattern *pattern) {
    static const struct {
        const char *name;
        Pattern pattern;
    } names[] = {
        {"bars", Pattern::bars}, {"gradient", Pattern::gradient}, {"moving", Pattern::moving}};
    for (const auto &entry : names) {
        if (std::strcmp(name, entry.name) == 0) {
            *pattern = entry.pattern;
            return true;
        }
    }
    return false;
}

bool patternMoves(Pattern pattern) {
    return pattern == Pattern::moving;
}

void fillPattern(Pattern pattern, uint8_t *bgra, int width, int height, uint32_t frameIndex) {
    fillPatternInFormat(pattern, 4, bgra, width, height, frameIndex);
}

void fillPatternInFormat(Pattern pattern, int format, uint8_t *frame, int width, int height,
                         uint32_t frameIndex) {
    if (!frame || width <= 0 || height <= 0 || format < 1 || format > 4) {
        return;
    }
    const Canvas canvas{frame, width, height, format};
    switch (pattern) {
    case Pattern::bars:
        fillBars(canvas);
        break;
    case Pattern::gradient:
        fillGradient(canvas);
        break;
    case Pattern::moving:
        fillMoving(canvas, frameIndex);
        break;
    }
}

// The common reflected CRC-32, as in zlib; the table is built on the first call, and an empty
// input gives 0.
uint32_t frameCrc32(const uint8_t *bytes, size_t size) {
    static const struct Table {
        uint32_t entries[256];
        Table() : entries() {
            for (uint32_t i = 0; i < 256; ++i) {
                uint32_t crc = i;
                for (int bit = 0; bit < 8; ++bit) {
                    crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
                }
                entries[i] = crc;
            }
        }
    } table;
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) {
        crc = table.entries[(crc ^ bytes[i]) & 0xFFu] ^ (crc >> 8);
    }
    return ~crc;
}

#include "patterns.h"

#include <cstring>

namespace {

struct Bgra {
    uint8_t b, g, r, a;
};

void put(uint8_t *pixel, Bgra colour) {
    pixel[0] = colour.b;
    pixel[1] = colour.g;
    pixel[2] = colour.r;
    pixel[3] = colour.a;
}

void fillRect(uint8_t *bgra, int width, int height, int x0, int y0, int w, int h, Bgra colour) {
    int x1 = x0 + w < width ? x0 + w : width;
    int y1 = y0 + h < height ? y0 + h : height;
    for (int y = y0 < 0 ? 0 : y0; y < y1; ++y) {
        for (int x = x0 < 0 ? 0 : x0; x < x1; ++x) {
            put(bgra + (static_cast<size_t>(y) * width + x) * 4, colour);
        }
    }
}

void fillBars(uint8_t *bgra, int width, int height) {
    static const Bgra bars[8] = {
        {255, 255, 255, 255}, {0, 255, 255, 255}, {255, 255, 0, 255}, {0, 255, 0, 255},
        {255, 0, 255, 255},   {0, 0, 255, 255},   {255, 0, 0, 255},   {0, 0, 0, 255},
    };
    for (int x = 0; x < width; ++x) {
        Bgra colour = bars[static_cast<int64_t>(x) * 8 / width];
        for (int y = 0; y < height; ++y) {
            put(bgra + (static_cast<size_t>(y) * width + x) * 4, colour);
        }
    }
}

uint8_t ramp(int position, int length) {
    return length > 1 ? static_cast<uint8_t>(static_cast<int64_t>(position) * 255 / (length - 1))
                      : 0;
}

void fillGradient(uint8_t *bgra, int width, int height) {
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            put(bgra + (static_cast<size_t>(y) * width + x) * 4,
                Bgra{ramp(x, width), ramp(y, height), 128, 255});
        }
    }
}

// 3x5 digits: one octal digit per row, top row first, high bit on the left.
const uint16_t kDigits[10] = {
    075557, 026227, 071747, 071717, 055711, 074717, 074757, 071111, 075757, 075717,
};

void drawCounter(uint8_t *bgra, int width, int height, uint32_t value) {
    uint8_t digits[16];
    int count = 0;
    do {
        digits[count++] = static_cast<uint8_t>(value % 10);
        value /= 10;
    } while (value);
    int scale = height / 48 > 1 ? height / 48 : 1;
    fillRect(bgra, width, height, 0, 0, (count * 4 + 1) * scale, 7 * scale, Bgra{0, 0, 0, 255});
    for (int i = 0; i < count; ++i) {
        uint16_t glyph = kDigits[digits[count - 1 - i]];
        int left = (1 + i * 4) * scale;
        for (int row = 0; row < 5; ++row) {
            for (int column = 0; column < 3; ++column) {
                if (glyph >> ((4 - row) * 3 + (2 - column)) & 1) {
                    fillRect(bgra, width, height, left + column * scale, (1 + row) * scale, scale,
                             scale, Bgra{0, 255, 255, 255});
                }
            }
        }
    }
}

// A bar sweeping right and wrapping, over a dim background, and the frame index.
void fillMoving(uint8_t *bgra, int width, int height, uint32_t frameIndex) {
    fillRect(bgra, width, height, 0, 0, width, height, Bgra{64, 32, 32, 255});
    int step = width / 64 > 1 ? width / 64 : 1;
    int barWidth = width / 16 > 1 ? width / 16 : 1;
    int left = static_cast<int>(static_cast<uint64_t>(frameIndex) * step % width);
    fillRect(bgra, width, height, left, 0, barWidth, height, Bgra{255, 255, 255, 255});
    fillRect(bgra, width, height, left - width, 0, barWidth, height, Bgra{255, 255, 255, 255});
    drawCounter(bgra, width, height, frameIndex);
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
    if (!bgra || width <= 0 || height <= 0) {
        return;
    }
    switch (pattern) {
    case Pattern::bars:
        fillBars(bgra, width, height);
        break;
    case Pattern::gradient:
        fillGradient(bgra, width, height);
        break;
    case Pattern::moving:
        fillMoving(bgra, width, height, frameIndex);
        break;
    }
}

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

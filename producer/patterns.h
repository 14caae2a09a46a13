// Test frames for framecast. Each is a pure function of (pattern, width, height, frame
// index), so a reader of the stream can recompute the bytes of any frame.
#pragma once

#include <cstddef>
#include <cstdint>

enum class Pattern { bars, gradient, moving };

// Gives false for a name that is none of "bars", "gradient", "moving".
bool parsePattern(const char *name, Pattern *pattern);

// Whether the pattern's frames differ from one frame index to the next.
bool patternMoves(Pattern pattern);

// Fills width * height pixels of 4 bytes in B, G, R, A order, rows top to bottom, no padding.
void fillPattern(Pattern pattern, uint8_t *bgra, int width, int height, uint32_t frameIndex);

// The same in one of the four formats, by bytes per pixel: 1 gray, 2 gray 16-bit
// little-endian, 3 B G R, 4 B G R A as above. Gray is the colour's BT.601 luma, and gray
// 16-bit is that times 257, but for the gradient, which in gray ramps from 0 at the top left
// to white at the bottom right, at 16-bit precision in gray 16-bit. Gray 8-bit is always the
// top byte of gray 16-bit, and B G R the colour without its fourth byte.
void fillPatternInFormat(Pattern pattern, int format, uint8_t *frame, int width, int height,
                         uint32_t frameIndex);

// The CRC-32 (IEEE 802.3, as java.util.zip.CRC32 computes it) of a frame, so that a view
// can check each frame it received against what was sent.
uint32_t frameCrc32(const uint8_t *bytes, size_t size);

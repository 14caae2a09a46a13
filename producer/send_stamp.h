// The send time that framecast --stamp writes into each frame's first pixels, so that a
// reader of the screen can tell how long the frame took to get there.
//
// Four pixels carry 12 bytes in their B, G, R bytes in turn (alpha stays 255): the time in
// microseconds of the sender's monotonic clock (CLOCK_MONOTONIC on Linux, the clock of
// Java's System.nanoTime), 8 bytes least significant first, then 'F', 'C', 'S', then the
// XOR of the 11 bytes before it.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int kSendStampPixels = 4;

// The monotonic clock's time now, in microseconds.
uint64_t sendStampNow();

// Writes the stamp of microseconds into the first pixels of a BGRA frame of bytes bytes;
// a frame of fewer than kSendStampPixels pixels takes none.
void writeSendStamp(uint8_t *bgra, size_t bytes, uint64_t microseconds);

// The same for a frame of 3 (B G R) or 4 bytes a pixel: the stamp's 12 bytes go into the
// same B, G, R bytes of the first 4 pixels, so that both show the same on the screen. Other
// formats take none: a gray pixel shows one byte as B, G and R alike.
void writeSendStampInFormat(uint8_t *frame, size_t bytes, int format, uint64_t microseconds);

// Reads a stamp back from pixels laid out as written; false where they hold none.
bool readSendStamp(const uint8_t *bgra, size_t bytes, uint64_t *microseconds);

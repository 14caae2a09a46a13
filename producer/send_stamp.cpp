#include "send_stamp.h"

#include <chrono>

namespace {

const uint8_t kMark[] = {'F', 'C', 'S'};
const size_t kStampBytes = 12;

}  // namespace

uint64_t sendStampNow() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

void writeSendStamp(uint8_t *bgra, size_t bytes, uint64_t microseconds) {
    writeSendStampInFormat(bgra, bytes, 4, microseconds);
}

void writeSendStampInFormat(uint8_t *frame, size_t bytes, int format, uint64_t microseconds) {
    if ((format != 3 && format != 4) || bytes < static_cast<size_t>(kSendStampPixels) * format) {
        return;
    }
    uint8_t stamp[kStampBytes];
    uint8_t check = 0;
    for (size_t i = 0; i < kStampBytes - 1; ++i) {
        stamp[i] = i < 8 ? static_cast<uint8_t>(microseconds >> (8 * i)) : kMark[i - 8];
        check ^= stamp[i];
    }
    stamp[kStampBytes - 1] = check;
    for (size_t i = 0; i < kStampBytes; ++i) {
        frame[i / 3 * format + i % 3] = stamp[i];
    }
    if (format == 4) {
        for (int pixel = 0; pixel < kSendStampPixels; ++pixel) {
            frame[pixel * 4 + 3] = 255;
        }
    }
}

bool readSendStamp(const uint8_t *bgra, size_t bytes, uint64_t *microseconds) {
    if (bytes < kSendStampPixels * 4) {
        return false;
    }
    uint8_t check = 0;
    uint64_t time = 0;
    for (size_t i = 0; i < kStampBytes; ++i) {
        uint8_t byte = bgra[i / 3 * 4 + i % 3];
        if (i < 8) {
            time |= static_cast<uint64_t>(byte) << (8 * i);
        } else if (i < kStampBytes - 1 && byte != kMark[i - 8]) {
            return false;
        }
        check ^= byte;
    }
    if (check != 0) {
        return false;
    }
    *microseconds = time;
    return true;
}

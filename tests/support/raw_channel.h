// The channel as docs/protocol.md spells it, for tests that play a producer by hand: the
// command block, the object names, fresh channel numbers, the frame checksum and the
// directory where the layer keeps a user's named objects.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "win32.h"

namespace rawchannel {

// The command codes. Quit is the view's own, never acknowledged.
const uint32_t kStart = 1;
const uint32_t kRender = 2;
const uint32_t kStop = 3;
const uint32_t kQuit = 255;
// The view sets the top bit of the code it has carried out, just before it acknowledges.
const uint32_t kDoneMark = 0x80000000u;

// The objects' name prefixes: a name is its prefix and the channel number in decimal.
const char kCommandSegment[] = "swt_event_data_";
const char kCommandEvent[] = "swt_event_";
const char kAckEvent[] = "swt_ack_";
const char kImageSegment[] = "swt_image_data_";
// The SDK's: held by the producer that has taken the channel.
const char kProducerEvent[] = "framecaster_producer_";

// The 16 bytes of the command segment. The producer may write them at any time.
struct CommandBlock {
    uint32_t command;
    int32_t startArg1;
    int32_t startArg2;
    int32_t startArg3;
};

// A channel object's name, built without the library's formatting, so that both must agree
// with the documented names.
inline std::string objectName(const char *prefix, int32_t channel) {
    char name[64];
    std::snprintf(name, sizeof name, "%s%d", prefix, static_cast<int>(channel));
    return name;
}

// The CRC-32 of zlib and java.util.zip.CRC32, so that every side of a test agrees on a frame.
inline uint32_t crc32(const uint8_t *data, size_t size) {
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t n = 0; n < 256; n++) {
            uint32_t c = n;
            for (int k = 0; k < 8; k++) {
                c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
            }
            t[n] = c;
        }
        return t;
    }();
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; i++) {
        crc = table[(crc ^ data[i]) & 0xFFu] ^ (crc >> 8);
    }
    return ~crc;
}

#ifndef _WIN32
// A channel number no other test process uses at the same time: ctest runs tests in
// parallel, each in a process of its own, and a process takes up to 1000 numbers.
inline int32_t freshChannel() {
    static int counter = 0;
    return static_cast<int32_t>(getpid() % 1000000) * 1000 + counter++ % 1000;
}

// The effective user's directory of named objects: in the user's runtime directory when it
// is theirs alone to write, else in /dev/shm.
inline std::string objectDirectory() {
    const std::string runtime = "/run/user/" + std::to_string(geteuid());
    struct stat st {};
    if (lstat(runtime.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
        (st.st_mode & 022) == 0) {
        return runtime + "/w32o";
    }
    return "/dev/shm/w32o-" + std::to_string(geteuid());
}

inline std::string objectPath(const std::string &name) {
    return objectDirectory() + "/" + name;
}
#endif

// The producer's end of a channel in this process, opened by the documented names. Every
// wait has the given safety timeout.
struct RawProducer {
    int32_t channel = 0;
    DWORD timeoutMs = 5000;
    HANDLE commandMapping = nullptr;
    volatile CommandBlock *block = nullptr;
    HANDLE commandEvent = nullptr;
    HANDLE ackEvent = nullptr;
    HANDLE imageMapping = nullptr;
    unsigned char *image = nullptr;
    size_t imageBytes = 0;
    // Whether the last createImage found the segment already there.
    bool imageExisted = false;

    RawProducer() = default;
    RawProducer(const RawProducer &) = delete;
    RawProducer &operator=(const RawProducer &) = delete;
    ~RawProducer() { close(); }

    bool open(int32_t id) {
        channel = id;
        commandMapping =
            OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, objectName(kCommandSegment, id).c_str());
        if (commandMapping) {
            block = static_cast<volatile CommandBlock *>(
                MapViewOfFile(commandMapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(CommandBlock)));
        }
        commandEvent = OpenEventA(EVENT_ALL_ACCESS, FALSE, objectName(kCommandEvent, id).c_str());
        ackEvent = OpenEventA(EVENT_ALL_ACCESS, FALSE, objectName(kAckEvent, id).c_str());
        return block && commandEvent && ackEvent;
    }

    std::string imageName() const { return objectName(kImageSegment, channel); }

    // Creates and maps the image segment; its bytes are the caller's to write.
    bool createImage(size_t bytes) {
        imageMapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                          static_cast<DWORD>(bytes), imageName().c_str());
        if (!imageMapping) {
            return false;
        }
        imageExisted = GetLastError() == ERROR_ALREADY_EXISTS;
        image = static_cast<unsigned char *>(
            MapViewOfFile(imageMapping, FILE_MAP_ALL_ACCESS, 0, 0, bytes));
        imageBytes = image ? bytes : 0;
        return image != nullptr;
    }

    void closeImage() {
        if (image) {
            UnmapViewOfFile(image);
        }
        if (imageMapping) {
            CloseHandle(imageMapping);
        }
        image = nullptr;
        imageMapping = nullptr;
        imageBytes = 0;
    }

    void closeChannel() {
        if (block) {
            UnmapViewOfFile(const_cast<CommandBlock *>(block));
        }
        for (HANDLE *handle : {&commandMapping, &commandEvent, &ackEvent}) {
            if (*handle) {
                CloseHandle(*handle);
            }
            *handle = nullptr;
        }
        block = nullptr;
    }

    void close() {
        closeImage();
        closeChannel();
    }

    // The arguments first: a view may read the block as soon as the code is there.
    void write(uint32_t command, int32_t a1 = 0, int32_t a2 = 0, int32_t a3 = 0) {
        block->startArg1 = a1;
        block->startArg2 = a2;
        block->startArg3 = a3;
        block->command = command;
    }

    void post(uint32_t command, int32_t a1 = 0, int32_t a2 = 0, int32_t a3 = 0) {
        write(command, a1, a2, a3);
        SetEvent(commandEvent);
    }

    bool acked() const { return WaitForSingleObject(ackEvent, timeoutMs) == WAIT_OBJECT_0; }

    uint32_t code() const { return __atomic_load_n(&block->command, __ATOMIC_SEQ_CST); }

    // Acknowledged, and the block reads the command with the view's done mark.
    bool send(uint32_t command, int32_t a1 = 0, int32_t a2 = 0, int32_t a3 = 0) {
        post(command, a1, a2, a3);
        return acked() && code() == (command | kDoneMark);
    }
};

}  // namespace rawchannel

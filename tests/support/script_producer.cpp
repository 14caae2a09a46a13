// A producer for tests: opens channel N and runs the steps given on its command line,
// printing one line per step so that a test can check what the view acknowledged.
//
//   script_producer N STEP...
//   image SIZE     create the image segment of SIZE bytes
//   fill K         write frame K's bytes into the image; prints "fill K crc=C"
//   drop-image     close the image segment (its name goes with the last handle)
//   start A B C    write start with its arguments, signal, await the ack
//   render | stop  write the command, signal, await the ack
//   code X         write command code X, signal, await the ack
//   signal         signal again without writing anything, await the ack
//   write X        write command code X without signalling
//   post           signal without awaiting the ack
//   ack            await one ack
//   await-file P   wait (at most the ack timeout) until file P exists
//   quit           write quit and signal; no ack is awaited
//   timeout MS     how long later steps wait for their ack (default 5000)
//   sleep MS       pause
//   exists PATH    prints "exists PATH yes|no" (for order checks against the view)
//   hold           wait until a line arrives on standard input
//
// A command step prints "<step> ack" or "<step> timeout", or "<step> unmarked" when the
// acknowledgement came but the block does not read the code with the view's done mark (for
// signal: any code with it). Exit code 2: the channel could not be opened.
//
//   script_producer probe NAME...     print "NAME yes|no": whether a named object of
//                                     either kind can be opened
//   script_producer hold-event NAME   create event NAME, print "holding", and keep it
//                                     until a line arrives on standard input

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <unistd.h>

#include "raw_channel.h"
#include "win32.h"

namespace {

using rawchannel::CommandBlock;
using rawchannel::crc32;
using rawchannel::kDoneMark;
using rawchannel::objectName;

struct Channel {
    int32_t number;
    volatile CommandBlock *block;
    HANDLE commandEvent;
    HANDLE ackEvent;
    HANDLE image;
    uint8_t *imageBytes;
    uint32_t imageSize;
    DWORD ackTimeoutMs;
};

bool openChannel(Channel *channel) {
    const std::string name = objectName(rawchannel::kCommandSegment, channel->number);
    HANDLE mapping = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name.c_str());
    if (!mapping) {
        fprintf(stderr, "script_producer: cannot open %s (error %u)\n", name.c_str(),
                static_cast<unsigned>(GetLastError()));
        return false;
    }
    channel->block = static_cast<volatile CommandBlock *>(
        MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(CommandBlock)));
    CloseHandle(mapping);
    channel->commandEvent = OpenEventA(
        EVENT_ALL_ACCESS, FALSE, objectName(rawchannel::kCommandEvent, channel->number).c_str());
    channel->ackEvent = OpenEventA(EVENT_ALL_ACCESS, FALSE,
                                   objectName(rawchannel::kAckEvent, channel->number).c_str());
    if (!channel->block || !channel->commandEvent || !channel->ackEvent) {
        fprintf(stderr, "script_producer: channel %d is incomplete (error %u)\n", channel->number,
                static_cast<unsigned>(GetLastError()));
        return false;
    }
    return true;
}

void closeChannel(Channel *channel) {
    UnmapViewOfFile(const_cast<CommandBlock *>(channel->block));
    CloseHandle(channel->commandEvent);
    CloseHandle(channel->ackEvent);
    if (channel->image) {
        UnmapViewOfFile(channel->imageBytes);
        CloseHandle(channel->image);
    }
}

bool createImage(Channel *channel, uint32_t size) {
    const std::string name = objectName(rawchannel::kImageSegment, channel->number);
    channel->image =
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size, name.c_str());
    if (!channel->image) {
        fprintf(stderr, "script_producer: cannot create %s (error %u)\n", name.c_str(),
                static_cast<unsigned>(GetLastError()));
        return false;
    }
    channel->imageBytes =
        static_cast<uint8_t *>(MapViewOfFile(channel->image, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    channel->imageSize = size;
    return channel->imageBytes != nullptr;
}

void fillFrame(Channel *channel, uint32_t frame) {
    for (uint32_t i = 0; i < channel->imageSize; i++) {
        channel->imageBytes[i] = static_cast<uint8_t>(i * 131u + frame * 7u + (i >> 8));
    }
    printf("fill %u crc=%u\n", frame, crc32(channel->imageBytes, channel->imageSize));
}

// marked: whether the block must then read that code with the done mark (0: any code).
void awaitAck(const Channel *channel, const std::string &step, bool check, uint32_t marked) {
    DWORD result = WaitForSingleObject(channel->ackEvent, channel->ackTimeoutMs);
    const uint32_t now = channel->block->command;
    const bool markShown = marked ? now == marked : (now & kDoneMark) != 0;
    const char *outcome = result != WAIT_OBJECT_0 ? "timeout"
                          : !check || markShown   ? "ack"
                                                  : "unmarked";
    printf("%s %s\n", step.c_str(), outcome);
    fflush(stdout);
}

void send(Channel *channel, uint32_t code, const std::string &step) {
    channel->block->command = code;
    SetEvent(channel->commandEvent);
    awaitAck(channel, step, true, code | kDoneMark);
}

const char *word(int argc, char **argv, int *index) {
    if (*index + 1 >= argc) {
        fprintf(stderr, "script_producer: %s needs a value\n", argv[*index]);
        exit(2);
    }
    return argv[++*index];
}

long argument(int argc, char **argv, int *index) {
    return strtol(word(argc, argv, index), nullptr, 0);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: script_producer CHANNEL STEP...\n");
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc == 3 && strcmp(argv[1], "hold-event") == 0) {
        HANDLE event = CreateEventA(nullptr, FALSE, FALSE, argv[2]);
        printf("holding %s\n", event ? "yes" : "no");
        char line[16];
        return event && fgets(line, sizeof line, stdin) ? 0 : 2;
    }
    if (strcmp(argv[1], "probe") == 0) {
        for (int i = 2; i < argc; i++) {
            HANDLE object = OpenFileMappingA(FILE_MAP_READ, FALSE, argv[i]);
            // An event under the name answers as the wrong kind.
            bool exists = object || GetLastError() == ERROR_INVALID_HANDLE;
            printf("%s %s\n", argv[i], exists ? "yes" : "no");
            if (object) {
                CloseHandle(object);
            }
        }
        return 0;
    }
    Channel channel = {};
    channel.number = static_cast<int32_t>(strtol(argv[1], nullptr, 10));
    channel.ackTimeoutMs = 5000;
    if (!openChannel(&channel)) {
        return 2;
    }
    for (int i = 2; i < argc; i++) {
        std::string step = argv[i];
        if (step == "image") {
            if (!createImage(&channel, static_cast<uint32_t>(argument(argc, argv, &i)))) {
                return 2;
            }
        } else if (step == "fill") {
            fillFrame(&channel, static_cast<uint32_t>(argument(argc, argv, &i)));
        } else if (step == "drop-image") {
            UnmapViewOfFile(channel.imageBytes);
            CloseHandle(channel.image);
            channel.image = nullptr;
            channel.imageBytes = nullptr;
        } else if (step == "start") {
            int32_t a1 = static_cast<int32_t>(argument(argc, argv, &i));
            int32_t a2 = static_cast<int32_t>(argument(argc, argv, &i));
            int32_t a3 = static_cast<int32_t>(argument(argc, argv, &i));
            channel.block->startArg1 = a1;
            channel.block->startArg2 = a2;
            channel.block->startArg3 = a3;
            send(&channel, rawchannel::kStart, step);
        } else if (step == "render") {
            send(&channel, rawchannel::kRender, step);
        } else if (step == "stop") {
            send(&channel, rawchannel::kStop, step);
        } else if (step == "code") {
            long code = argument(argc, argv, &i);
            send(&channel, static_cast<uint32_t>(code), step + " " + std::to_string(code));
        } else if (step == "signal") {
            SetEvent(channel.commandEvent);
            awaitAck(&channel, step, true, 0);
        } else if (step == "write") {
            channel.block->command = static_cast<uint32_t>(argument(argc, argv, &i));
        } else if (step == "post") {
            SetEvent(channel.commandEvent);
        } else if (step == "ack") {
            awaitAck(&channel, step, false, 0);
        } else if (step == "await-file") {
            const char *path = word(argc, argv, &i);
            for (DWORD waited = 0; access(path, F_OK) != 0 && waited < channel.ackTimeoutMs;
                 waited += 2) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        } else if (step == "quit") {
            channel.block->command = rawchannel::kQuit;
            SetEvent(channel.commandEvent);
        } else if (step == "timeout") {
            channel.ackTimeoutMs = static_cast<DWORD>(argument(argc, argv, &i));
        } else if (step == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(argument(argc, argv, &i)));
        } else if (step == "exists") {
            const char *path = word(argc, argv, &i);
            printf("exists %s %s\n", path, access(path, F_OK) == 0 ? "yes" : "no");
        } else if (step == "hold") {
            char line[16];
            if (!fgets(line, sizeof line, stdin)) {
                break;
            }
        } else {
            fprintf(stderr, "script_producer: unknown step %s\n", step.c_str());
            return 2;
        }
    }
    closeChannel(&channel);
    return 0;
}

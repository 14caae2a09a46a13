// The channel as both of its ends speak it (docs/protocol.md): the object names, and for C++
// the command block, the command codes and the name formatter. The library, the SDK, the view
// side of framecastsrc, the GStreamer plugin's messages and the benchmarks compile these same
// definitions. Private to the build: never installed, and no public header includes it. The
// tests keep their own copy in tests/support/raw_channel.h, so that a change here that breaks
// the wire shows.
#pragma once

// Each object's name is its prefix and the channel number in signed decimal. String literals,
// so that C messages can be built around them.
#define FC_CHANNEL_COMMAND_SEGMENT "swt_event_data_"
#define FC_CHANNEL_COMMAND_EVENT "swt_event_"
#define FC_CHANNEL_ACK_EVENT "swt_ack_"
#define FC_CHANNEL_IMAGE_SEGMENT "swt_image_data_"
// The SDK's own: held by the producer that has taken the channel.
#define FC_CHANNEL_PRODUCER_EVENT "framecaster_producer_"

#ifdef __cplusplus
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace protocol {

const uint32_t kStartCommand = 1;
const uint32_t kRenderCommand = 2;
const uint32_t kStopCommand = 3;
// Written by the view when it goes; obeyed from any writer, and never acknowledged.
const uint32_t kQuitCommand = 255;
// Set by the view in the code it has carried out, just before it acknowledges, so that a
// producer can tell which command an acknowledgement answers: the event carries no identity.
const uint32_t kDoneMark = 0x80000000u;

// The 16 bytes of the command segment, in memory that another process writes at any time:
// every read must go to memory. The producer, the view's done mark and its quit write the code
// at any moment, so it is accessed atomically; a lock-free atomic works across processes, as
// the assertion below checks on every target (i386 and MinGW too). The arguments are written
// before the code and read after it.
struct CommandBlock {
    std::atomic<uint32_t> command;
    volatile int32_t startArg1;
    volatile int32_t startArg2;
    volatile int32_t startArg3;
};
static_assert(sizeof(CommandBlock) == 16, "the command block is 16 bytes");
static_assert(offsetof(CommandBlock, startArg1) == 4 && offsetof(CommandBlock, startArg3) == 12,
              "the arguments follow the code");
static_assert(std::atomic<uint32_t>::is_always_lock_free, "the code is shared between processes");

const char kCommandSegmentPrefix[] = FC_CHANNEL_COMMAND_SEGMENT;
const char kCommandEventPrefix[] = FC_CHANNEL_COMMAND_EVENT;
const char kAckEventPrefix[] = FC_CHANNEL_ACK_EVENT;
const char kImageSegmentPrefix[] = FC_CHANNEL_IMAGE_SEGMENT;
const char kProducerEventPrefix[] = FC_CHANNEL_PRODUCER_EVENT;

struct ObjectName {
    char text[64];
};

// Internal to each user, so that the SDK's static archive exports no name of its own for it.
static inline ObjectName objectName(const char *prefix, int32_t channel) {
    ObjectName name;
    snprintf(name.text, sizeof name.text, "%s%d", prefix, static_cast<int>(channel));
    return name;
}

}  // namespace protocol
#endif

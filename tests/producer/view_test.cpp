// The view API against a producer played by hand through the documented names and block:
// what a producer sees of it must be what it sees of the library's view.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framecaster_view.h"
#include "raw_channel.h"
#include "win32.h"

namespace {

using rawchannel::kDoneMark;
using rawchannel::kQuit;
using rawchannel::kRender;
using rawchannel::kStart;
using rawchannel::kStop;

struct Call {
    char kind;  // 's'tart, 'r'ender, 't' stop
    int32_t args[3];
    uint32_t bytes;
    uint32_t error;
    std::vector<uint8_t> seen;  // the frame's first bytes, read inside the callback
};

struct Recorder {
    std::mutex mutex;
    std::vector<Call> calls;
    uint32_t frameBytes = 0;
    const void *frame = nullptr;

    static Recorder *of(void *user) { return static_cast<Recorder *>(user); }
    static void start(void *user, int32_t a1, int32_t a2, int32_t a3, const void *frame,
                      uint32_t bytes, uint32_t error) {
        Recorder *r = of(user);
        std::lock_guard<std::mutex> lock(r->mutex);
        r->frame = frame;
        r->frameBytes = bytes;
        r->calls.push_back({'s', {a1, a2, a3}, bytes, error, {}});
    }
    static void render(void *user, const void *frame) {
        Recorder *r = of(user);
        std::lock_guard<std::mutex> lock(r->mutex);
        Call call{'r', {0, 0, 0}, 0, 0, {}};
        if (frame != nullptr) {
            const auto *bytes = static_cast<const uint8_t *>(frame);
            call.seen.assign(bytes, bytes + std::min<uint32_t>(r->frameBytes, 4));
        }
        r->calls.push_back(call);
    }
    static void stop(void *user) {
        Recorder *r = of(user);
        std::lock_guard<std::mutex> lock(r->mutex);
        r->calls.push_back({'t', {0, 0, 0}, 0, 0, {}});
    }
    std::vector<Call> snapshot() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }
};

const fc_view_callbacks kCallbacks = {Recorder::start, Recorder::render, Recorder::stop};

bool nameExists(const std::string &name) {
    struct stat st {};
    return stat(rawchannel::objectPath(name).c_str(), &st) == 0;
}

// Whether a channel's object goes within a generous time. A name goes with its last handle,
// and a listing of the channels in another process (fc_list_channels, framecast --list in a
// test running beside this one) holds the block and the acknowledgement event for a moment.
bool nameGoes(const std::string &name) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (nameExists(name)) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

uint32_t code(const rawchannel::RawProducer &producer) {
    return __atomic_load_n(&producer.block->command, __ATOMIC_SEQ_CST);
}

TEST(ViewTest, EachCommandIsCarriedOutMarkedDoneAndAcknowledged) {
    int32_t channel = rawchannel::freshChannel();
    Recorder recorder;
    fc_view *view = nullptr;
    ASSERT_EQ(fc_view_open(channel, &kCallbacks, &recorder, &view), 0u);
    rawchannel::RawProducer producer;
    ASSERT_TRUE(producer.open(channel));
    ASSERT_TRUE(producer.createImage(24));
    memcpy(producer.image, "\x01\x02\x03\x04", 4);

    struct Step {
        uint32_t code;
        int32_t args[3];
    };
    // 4 and a code already marked done: acknowledged; the marked render is a render again.
    for (const Step &step : {Step{kStart, {2, 3, 4}}, Step{kRender, {}}, Step{4, {}},
                             Step{kRender | kDoneMark, {}}, Step{kStop, {}}}) {
        ASSERT_TRUE(producer.send(step.code, step.args[0], step.args[1], step.args[2]))
            << step.code;
        EXPECT_EQ(code(producer), step.code | kDoneMark) << step.code;
    }
    std::vector<Call> calls = recorder.snapshot();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].kind, 's');
    EXPECT_EQ(std::vector<int32_t>(calls[0].args, calls[0].args + 3),
              (std::vector<int32_t>{2, 3, 4}));
    EXPECT_EQ(calls[0].bytes, 24u);
    EXPECT_EQ(calls[1].seen, (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(calls[2].kind, 'r');
    EXPECT_EQ(calls[3].kind, 't');

    // The stop let go of the frame: the segment's name goes with the producer's handle.
    producer.closeImage();
    EXPECT_FALSE(nameExists(producer.imageName()));
    fc_view_close(view);
}

// A start whose segment is missing or too small reaches the callback without a frame and
// is acknowledged; one too small keeps the segment open until the next start, as the
// library's view does, which is what a producer's take-over counts on.
TEST(ViewTest, StartsWithoutAFrame) {
    int32_t channel = rawchannel::freshChannel();
    Recorder recorder;
    fc_view *view = nullptr;
    ASSERT_EQ(fc_view_open(channel, &kCallbacks, &recorder, &view), 0u);
    rawchannel::RawProducer producer;
    ASSERT_TRUE(producer.open(channel));
    ASSERT_TRUE(producer.send(kStart, 2, 2, 4));
    ASSERT_TRUE(producer.createImage(16));
    ASSERT_TRUE(producer.send(kStart, -1, 1, 1));
    ASSERT_TRUE(producer.send(kStop));
    producer.closeImage();
    EXPECT_TRUE(nameExists(producer.imageName())) << "a stop keeps an unmapped segment open";
    ASSERT_TRUE(producer.send(kStart, 1, 1, 1));
    EXPECT_FALSE(nameExists(producer.imageName())) << "the next start lets go of it";

    std::vector<Call> calls = recorder.snapshot();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].error, ERROR_FILE_NOT_FOUND);
    EXPECT_NE(calls[1].error, 0u);
    for (int i : {0, 1, 3}) {
        EXPECT_EQ(calls[i].kind, 's');
        EXPECT_EQ(recorder.frame, nullptr);
    }
    fc_view_close(view);
}

// One view a channel, as init: every object of an existing channel is refused with 183, and
// the view's close writes quit, acknowledges nothing and frees the names.
TEST(ViewTest, OneViewAChannelAndCloseQuits) {
    int32_t channel = rawchannel::freshChannel();
    fc_view *view = nullptr;
    ASSERT_EQ(fc_view_open(channel, nullptr, nullptr, &view), 0u);
    fc_view *second = nullptr;
    EXPECT_EQ(fc_view_open(channel, nullptr, nullptr, &second), 183u);
    EXPECT_EQ(second, nullptr);

    int32_t other = rawchannel::freshChannel();
    for (const char *prefix :
         {rawchannel::kCommandSegment, rawchannel::kCommandEvent, rawchannel::kAckEvent}) {
        HANDLE squatter = std::string(prefix) == rawchannel::kCommandSegment
                              ? CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                                   sizeof(rawchannel::CommandBlock),
                                                   rawchannel::objectName(prefix, other).c_str())
                              : CreateEventA(nullptr, FALSE, FALSE,
                                             rawchannel::objectName(prefix, other).c_str());
        ASSERT_NE(squatter, nullptr);
        fc_view *refused = nullptr;
        EXPECT_EQ(fc_view_open(other, nullptr, nullptr, &refused), 183u) << prefix;
        CloseHandle(squatter);
        for (const char *name :
             {rawchannel::kCommandSegment, rawchannel::kCommandEvent, rawchannel::kAckEvent}) {
            EXPECT_TRUE(nameGoes(rawchannel::objectName(name, other)))
                << "a refused open leaves nothing of its own: " << name;
        }
    }

    rawchannel::RawProducer producer;
    producer.timeoutMs = 200;
    ASSERT_TRUE(producer.open(channel));
    fc_view_close(view);
    EXPECT_EQ(code(producer), kQuit);
    EXPECT_FALSE(producer.acked()) << "quit is never acknowledged";
    producer.close();
    EXPECT_TRUE(nameGoes(rawchannel::objectName(rawchannel::kCommandSegment, channel)));
}

TEST(ViewTest, ListsTheChannelsWhereAViewListens) {
    int32_t first = rawchannel::freshChannel();
    int32_t quitting = rawchannel::freshChannel();
    fc_view *a = nullptr;
    fc_view *b = nullptr;
    ASSERT_EQ(fc_view_open(first, nullptr, nullptr, &a), 0u);
    ASSERT_EQ(fc_view_open(quitting, nullptr, nullptr, &b), 0u);
    // A producer still holds the objects of a view that quit: it is listed no more.
    rawchannel::RawProducer holder;
    ASSERT_TRUE(holder.open(quitting));
    fc_view_close(b);

    auto listed = [](int32_t channel) {
        std::vector<int32_t> channels(4096);
        uint32_t error = 1;
        int64_t count = fc_view_list_channels(channels.data(), channels.size(), &error);
        EXPECT_GE(count, 0) << error;
        channels.resize(std::min<size_t>(channels.size(), size_t(std::max<int64_t>(count, 0))));
        EXPECT_TRUE(std::is_sorted(channels.begin(), channels.end()));
        return std::find(channels.begin(), channels.end(), channel) != channels.end();
    };
    EXPECT_TRUE(listed(first));
    EXPECT_FALSE(listed(quitting));
    fc_view_close(a);
    EXPECT_FALSE(listed(first));
}

}  // namespace

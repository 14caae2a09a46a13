// framecastsink in this process, against the fake view: what gst-launch-1.0 cannot show,
// such as each error's domain and code, how many errors a failure posts, and how long a
// state change waits for a stuck view.
#include <gtest/gtest.h>

// The layer's TRUE and FALSE first: GLib defines its own only where none is defined.
#include "fake_view_fixture.h"
#include "framecaster_producer.h"

#include <glib/gstdio.h>
#include <gst/check/gstharness.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Far beyond what any wait here should take, yet far below the sink's timeout: a state
// change that waited for the view would take the whole minute.
const auto kPrompt = std::chrono::seconds(10);
const guint kLongTimeout = 60000;

struct PostedError {
    GQuark domain;
    int code;
    std::string message;
    std::string debug;
};

GstElement *makeSink(int32_t channel, guint timeout, GstBus *bus) {
    GstElement *sink = gst_element_factory_make("framecastsink", nullptr);
    EXPECT_NE(sink, nullptr) << "framecastsink not found: GST_PLUGIN_PATH names the build's plugin";
    if (sink) {
        g_object_set(sink, "channel", channel, "timeout", timeout, "sync", FALSE, nullptr);
        gst_element_set_bus(sink, bus);
    }
    return sink;
}

std::vector<PostedError> errorsOn(GstBus *bus) {
    std::vector<PostedError> errors;
    while (GstMessage *message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
        GError *error = nullptr;
        gchar *debug = nullptr;
        gst_message_parse_error(message, &error, &debug);
        errors.push_back({error->domain, error->code, error->message, debug ? debug : ""});
        g_error_free(error);
        g_free(debug);
        gst_message_unref(message);
    }
    return errors;
}

// A harness around a sink of its own, with a bus to read its errors from.
class SinkHarness {
public:
    SinkHarness(int32_t channel, guint timeout, guint waitForView = 0) : bus_(gst_bus_new()) {
        GstElement *sink = makeSink(channel, timeout, bus_);
        g_object_set(sink, "wait-for-view", waitForView, nullptr);
        harness_ = gst_harness_new_with_element(sink, "sink", nullptr);
        gst_object_unref(sink);
    }
    ~SinkHarness() {
        if (harness_) {
            gst_harness_teardown(harness_);
        }
        gst_object_unref(bus_);
    }
    SinkHarness(const SinkHarness &) = delete;
    SinkHarness &operator=(const SinkHarness &) = delete;

    GstHarness *get() { return harness_; }
    GstElement *sink() { return harness_->element; }
    std::vector<PostedError> errors() { return errorsOn(bus_); }
    void setCaps(int width, int height) {
        gchar *caps = g_strdup_printf("video/x-raw,format=BGRA,width=%d,height=%d,framerate=30/1",
                                      width, height);
        gst_harness_set_src_caps_str(harness_, caps);
        g_free(caps);
    }
    // Ends the element, joining the thread that sends its last stop.
    void teardown() {
        gst_harness_teardown(harness_);
        harness_ = nullptr;
    }

private:
    GstBus *bus_;
    GstHarness *harness_ = nullptr;
};

// A frame whose rows are stride bytes apart from offset on, with bytes that differ per
// frame and a marker in the padding; packedHash is the hash of its rows without padding.
GstBuffer *makeFrame(int width, int height, int stride, int offset, int seed,
                     uint64_t *packedHash) {
    gsize size = gsize(offset) + gsize(stride) * height;
    GstBuffer *buffer = gst_buffer_new_allocate(nullptr, size, nullptr);
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_WRITE);
    std::memset(map.data, 0xEE, size);
    std::vector<uint8_t> packed;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width * 4; ++x) {
            auto byte = static_cast<uint8_t>(seed * 31 + x * 7 + y * 13);
            map.data[offset + gsize(y) * stride + x] = byte;
            packed.push_back(byte);
        }
    }
    gst_buffer_unmap(buffer, &map);
    gsize offsets[GST_VIDEO_MAX_PLANES] = {gsize(offset)};
    gint strides[GST_VIDEO_MAX_PLANES] = {stride};
    gst_buffer_add_video_meta_full(buffer, GST_VIDEO_FRAME_FLAG_NONE, GST_VIDEO_FORMAT_BGRA, width,
                                   height, 1, offsets, strides);
    GST_BUFFER_PTS(buffer) = gst_util_uint64_scale(seed, GST_SECOND, 30);
    if (packedHash) {
        *packedHash = hashBytes(packed.data(), packed.size());
    }
    return buffer;
}

GstBuffer *makeFrame(int width, int height, int seed, uint64_t *packedHash) {
    return makeFrame(width, height, width * 4, 0, seed, packedHash);
}

class SinkCaps : public FakeViewTest {};
class SinkFrames : public FakeViewTest {};
class SinkPool : public FakeViewTest {};

// The sink fails to start: the one error it posts says why, with its domain and code.
TEST(SinkErrors, StartWithoutAListeningView) {
    struct Case {
        const char *name;
        bool viewClosedFirst;
        const char *message;
    } cases[] = {
        {"no view", false, "no view listens on channel "},
        {"view closed before the pipeline", true, "has already closed the channel"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t channel = rawchannel::freshChannel();
        FakeView view(channel);
        fc_producer *holder = nullptr;
        if (c.viewClosedFirst) {
            ASSERT_TRUE(view.created());
            // Another producer keeps the objects alive after the view's unInit.
            ASSERT_EQ(fc_open(channel, &holder), FC_OK);
            view.unInit();
        } else {
            view.unInit();
        }
        GstBus *bus = gst_bus_new();
        GstElement *sink = makeSink(channel, 2000, bus);
        EXPECT_EQ(gst_element_set_state(sink, GST_STATE_READY), GST_STATE_CHANGE_FAILURE);
        std::vector<PostedError> errors = errorsOn(bus);
        // GstBaseSink adds its own CORE STATE_CHANGE error after any failed start.
        ASSERT_EQ(errors.size(), 2u);
        EXPECT_EQ(errors[1].domain, GST_CORE_ERROR);
        EXPECT_EQ(errors[1].code, GST_CORE_ERROR_STATE_CHANGE);
        EXPECT_EQ(errors[0].domain, GST_RESOURCE_ERROR);
        EXPECT_EQ(errors[0].code, GST_RESOURCE_ERROR_NOT_FOUND);
        EXPECT_NE(errors[0].message.find(c.message), std::string::npos) << errors[0].message;
        EXPECT_EQ(errors[0].message.find("cannot open"), std::string::npos) << errors[0].message;
        if (!c.viewClosedFirst) {
            EXPECT_NE(errors[0].message.find(rawchannel::objectDirectory()), std::string::npos)
                << errors[0].message;
        }
        gst_element_set_state(sink, GST_STATE_NULL);
        gst_object_unref(sink);
        gst_object_unref(bus);
        fc_close(holder);
    }
}

// With wait-for-view the pipeline may start before the view: the first frame waits for it,
// and the stream goes as usual once it listens.
TEST(SinkWaitForView, AViewThatComesLaterGetsTheStream) {
    const int32_t channel = rawchannel::freshChannel();
    SinkHarness h(channel, 2000, kLongTimeout);
    h.setCaps(8, 4);
    std::unique_ptr<FakeView> view;
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        view = std::make_unique<FakeView>(channel);
    });
    EXPECT_EQ(gst_harness_push(h.get(), makeFrame(8, 4, 0, nullptr)), GST_FLOW_OK);
    later.join();
    ASSERT_TRUE(view->created());
    EXPECT_EQ(gst_harness_push(h.get(), makeFrame(8, 4, 1, nullptr)), GST_FLOW_OK);
    h.teardown();
    EXPECT_TRUE(view->waitForCommands(4));
    EXPECT_EQ(codesOf(view->commands()), std::vector<uint32_t>({1, 2, 2, 3}));
    EXPECT_TRUE(h.errors().empty());
}

// No view within the time: one RESOURCE NOT_FOUND error that says how long it waited.
TEST(SinkWaitForView, NoViewWithinTheTime) {
    const int32_t channel = rawchannel::freshChannel();
    SinkHarness h(channel, 2000, 100);
    h.setCaps(8, 4);
    EXPECT_EQ(gst_harness_push(h.get(), makeFrame(8, 4, 0, nullptr)), GST_FLOW_ERROR);
    std::vector<PostedError> errors = h.errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].domain, GST_RESOURCE_ERROR);
    EXPECT_EQ(errors[0].code, GST_RESOURCE_ERROR_NOT_FOUND);
    EXPECT_EQ(errors[0].message,
              "no view listens on channel " + std::to_string(channel) + " after waiting 100 ms");
}

// A state change ends a wait without a limit at once, as it ends a wait for an
// acknowledgement.
TEST(SinkWaitForView, AStateChangeEndsTheWait) {
    const int32_t channel = rawchannel::freshChannel();
    SinkHarness h(channel, 2000, G_MAXUINT);
    h.setCaps(8, 4);
    GstFlowReturn flow = GST_FLOW_OK;
    std::thread pusher([&] { flow = gst_harness_push(h.get(), makeFrame(8, 4, 0, nullptr)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Clock::time_point begin = Clock::now();
    EXPECT_EQ(gst_element_set_state(h.sink(), GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
    pusher.join();
    EXPECT_LT(Clock::now() - begin, kPrompt);
    EXPECT_EQ(flow, GST_FLOW_FLUSHING);
    EXPECT_TRUE(h.errors().empty());
}

// A view that fails a command: one RESOURCE WRITE error that names the command, and the
// flow ends in an error. A timeout does not tell the user to raise it: the view may be dead.
TEST(SinkErrors, ViewThatFailsACommand) {
    struct Case {
        const char *name;
        Reply reply;
        size_t at;  // index of the command that fails: 0 start, 1 the first frame
        const char *message;
    } cases[] = {
        {"start unacknowledged", Reply::ignore, 0, "did not acknowledge start within 300 ms"},
        {"frame unacknowledged", Reply::ignore, 1, "did not acknowledge frame 1 within 300 ms"},
        {"quit instead of the ack", Reply::quit, 1, "closed the channel"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t channel = rawchannel::freshChannel();
        FakeView view(channel);
        ASSERT_TRUE(view.created());
        view.setPolicy(
            [&c](size_t index, uint32_t) { return index == c.at ? c.reply : Reply::ack; });
        SinkHarness h(channel, 300);
        h.setCaps(8, 4);
        EXPECT_EQ(gst_harness_push(h.get(), makeFrame(8, 4, 0, nullptr)), GST_FLOW_ERROR);
        std::vector<PostedError> errors = h.errors();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].domain, GST_RESOURCE_ERROR);
        EXPECT_EQ(errors[0].code, GST_RESOURCE_ERROR_WRITE);
        EXPECT_NE(errors[0].message.find(c.message), std::string::npos) << errors[0].message;
        EXPECT_EQ(errors[0].message.find("raise the timeout"), std::string::npos)
            << errors[0].message;
    }
}

// Caps the view cannot take: one STREAM FORMAT error at the caps, none again at a buffer.
TEST(SinkErrors, FramesBeyondTwoGibibytesAreRefusedOnce) {
    const int32_t channel = rawchannel::freshChannel();
    FakeView view(channel);
    ASSERT_TRUE(view.created());
    SinkHarness h(channel, 2000);
    // 32768 x 16385 x 4 bytes is just past 2 GiB; 32768 x 16383 x 4 is just below.
    h.setCaps(32768, 16385);
    EXPECT_NE(gst_harness_push(h.get(), makeFrame(8, 4, 0, nullptr)), GST_FLOW_OK);
    std::vector<PostedError> errors = h.errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].domain, GST_STREAM_ERROR);
    EXPECT_EQ(errors[0].code, GST_STREAM_ERROR_FORMAT);
    EXPECT_NE(errors[0].message.find("frames of 32768x16385 do not fit a view"), std::string::npos)
        << errors[0].message;
    EXPECT_TRUE(view.commands().empty());

    GstCaps *below =
        gst_caps_from_string("video/x-raw,format=BGRA,width=32768,height=16383,framerate=30/1");
    EXPECT_TRUE(gst_pad_query_accept_caps(h.get()->srcpad->peer, below));
    gst_caps_unref(below);
}

// Pixels are square: other aspect ratios are refused at negotiation, for videoscale to fix.
TEST_F(SinkCaps, OnlySquarePixels) {
    SinkHarness h(channel, 2000);
    GstPad *sinkpad = h.get()->srcpad->peer;
    const char *const ratios[] = {"1/1", "2/1", "10/11", nullptr};
    for (const char *par : ratios) {
        // Caps without the field (nullptr) have square pixels.
        gchar *text =
            par ? g_strdup_printf("video/x-raw,format=BGRx,width=64,height=48,framerate=30/1,"
                                  "pixel-aspect-ratio=%s",
                                  par)
                : g_strdup("video/x-raw,format=BGRx,width=64,height=48,framerate=30/1");
        GstCaps *caps = gst_caps_from_string(text);
        EXPECT_EQ(gst_pad_query_accept_caps(sinkpad, caps), !par || std::strcmp(par, "1/1") == 0)
            << text;
        gst_caps_unref(caps);
        g_free(text);
    }
}

struct Rows {
    int width, height, stride, offset;
};

void PrintTo(const Rows &rows, std::ostream *out) {
    *out << rows.width << "x" << rows.height << " stride " << rows.stride << " offset "
         << rows.offset;
}

class SinkRows : public FakeViewTest, public testing::WithParamInterface<Rows> {};

// Rows at any stride and offset, at odd and tiny sizes, reach the view packed.
TEST_P(SinkRows, OddStridesAndSizesArrivePacked) {
    const Rows &c = GetParam();
    SinkHarness h(channel, 2000);
    h.setCaps(c.width, c.height);
    std::vector<uint64_t> hashes;
    for (int i = 0; i < 3; ++i) {
        uint64_t hash = 0;
        ASSERT_EQ(
            gst_harness_push(h.get(), makeFrame(c.width, c.height, c.stride, c.offset, i, &hash)),
            GST_FLOW_OK);
        hashes.push_back(hash);
    }
    std::vector<ViewCommand> seen = view.commands();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].code, rawchannel::kStart);
    EXPECT_EQ(seen[0].args[0], c.width);
    EXPECT_EQ(seen[0].args[1], c.height);
    EXPECT_EQ(seen[0].args[2], 4);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(seen[1 + i].imageHash, hashes[i]) << "frame " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Strides, SinkRows,
                         testing::Values(Rows{33, 17, 160, 0}, Rows{33, 17, 136, 100},
                                         Rows{1, 5, 64, 4}, Rows{1, 1, 4, 0}, Rows{7, 3, 28, 3}),
                         [](const testing::TestParamInfo<Rows> &info) {
                             const Rows &rows = info.param;
                             return std::to_string(rows.width) + "x" + std::to_string(rows.height) +
                                    "Stride" + std::to_string(rows.stride) + "Offset" +
                                    std::to_string(rows.offset);
                         });

// A new height alone restarts the view at the new size; each frame arrives once; EOS stops.
TEST_F(SinkFrames, HeightOnlySizeChangeRestartsTheViewAndEosStops) {
    SinkHarness h(channel, 2000);
    std::vector<uint64_t> hashes(3);
    h.setCaps(64, 48);
    ASSERT_EQ(gst_harness_push(h.get(), makeFrame(64, 48, 0, &hashes[0])), GST_FLOW_OK);
    ASSERT_EQ(gst_harness_push(h.get(), makeFrame(64, 48, 1, &hashes[1])), GST_FLOW_OK);
    h.setCaps(64, 32);
    ASSERT_EQ(gst_harness_push(h.get(), makeFrame(64, 32, 2, &hashes[2])), GST_FLOW_OK);
    ASSERT_TRUE(gst_harness_push_event(h.get(), gst_event_new_eos()));

    std::vector<ViewCommand> seen = view.commands();
    const std::vector<uint32_t> expected = {1, 2, 2, 3, 1, 2, 3};
    ASSERT_EQ(codesOf(seen), expected);
    EXPECT_EQ(seen[0].args[1], 48);
    EXPECT_EQ(seen[4].args[0], 64);
    EXPECT_EQ(seen[4].args[1], 32);
    EXPECT_TRUE(seen[4].imageMapped);
    EXPECT_EQ(seen[1].imageHash, hashes[0]);
    EXPECT_EQ(seen[2].imageHash, hashes[1]);
    EXPECT_EQ(seen[5].imageHash, hashes[2]);
    EXPECT_TRUE(h.errors().empty());
}

// Ends a flush as a flushing seek does, with a new segment after it.
void endFlush(GstHarness *h) {
    ASSERT_TRUE(gst_harness_push_event(h, gst_event_new_flush_stop(TRUE)));
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    ASSERT_TRUE(gst_harness_push_event(h, gst_event_new_segment(&segment)));
}

enum class Interrupt { toNull, toReadyAndBack, flush };

class SinkUnlock : public FakeViewTest, public testing::WithParamInterface<Interrupt> {};

// A view stuck in its callback holds neither a state change nor a flush: the wait ends at
// once and the flow is FLUSHING. Gone to NULL, the view gets its stop once it comes back;
// back to PLAYING or after the flush, the next frame is written only once the view has
// acknowledged the one it was stuck on, and reaches it.
TEST_P(SinkUnlock, AStuckViewHoldsNothingUp) {
    view.setPolicy([](size_t index, uint32_t) { return index == 1 ? Reply::hold : Reply::ack; });
    SinkHarness h(channel, kLongTimeout);
    h.setCaps(16, 16);
    GstFlowReturn pushed = GST_FLOW_OK;
    std::thread streaming(
        [&] { pushed = gst_harness_push(h.get(), makeFrame(16, 16, 0, nullptr)); });
    ASSERT_TRUE(view.waitForCommands(2));

    const auto begin = Clock::now();
    switch (GetParam()) {
    case Interrupt::toNull:
        EXPECT_EQ(gst_element_set_state(h.sink(), GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
        break;
    case Interrupt::toReadyAndBack:
        EXPECT_EQ(gst_element_set_state(h.sink(), GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
        break;
    case Interrupt::flush:
        EXPECT_TRUE(gst_harness_push_event(h.get(), gst_event_new_flush_start()));
        break;
    }
    streaming.join();
    const auto took = Clock::now() - begin;
    EXPECT_LT(took, kPrompt);
    EXPECT_EQ(pushed, GST_FLOW_FLUSHING);
    std::printf("the wait for a stuck view ended after %.1f ms\n",
                std::chrono::duration<double, std::milli>(took).count());

    if (GetParam() == Interrupt::toNull) {
        view.release();
        ASSERT_TRUE(view.waitForCommands(3));
        EXPECT_EQ(view.commands()[2].code, rawchannel::kStop);
        h.teardown();
        EXPECT_EQ(view.commands().size(), 3u);
        return;
    }
    if (GetParam() == Interrupt::toReadyAndBack) {
        EXPECT_NE(gst_element_set_state(h.sink(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    } else {
        endFlush(h.get());
    }
    uint64_t hash = 0;
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        view.release();
    });
    EXPECT_EQ(gst_harness_push(h.get(), makeFrame(16, 16, 1, &hash)), GST_FLOW_OK);
    releaser.join();
    std::vector<ViewCommand> seen = view.commands();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[2].code, rawchannel::kRender);
    EXPECT_EQ(seen[2].imageHash, hash);
    EXPECT_TRUE(h.errors().empty());
}

INSTANTIATE_TEST_SUITE_P(Interrupts, SinkUnlock,
                         testing::Values(Interrupt::toNull, Interrupt::toReadyAndBack,
                                         Interrupt::flush),
                         [](const testing::TestParamInfo<Interrupt> &info) {
                             switch (info.param) {
                             case Interrupt::toNull:
                                 return "GoingToNull";
                             case Interrupt::toReadyAndBack:
                                 return "ReadyAndBack";
                             case Interrupt::flush:
                                 return "FlushingSeek";
                             }
                             return "";
                         });

// The pool the sink proposes for caps of width x height, active; deactivated and let go
// when the test is done with it.
class ProposedPool {
public:
    ProposedPool(SinkHarness &h, int width, int height) {
        gchar *text = g_strdup_printf("video/x-raw,format=BGRA,width=%d,height=%d,framerate=30/1",
                                      width, height);
        GstCaps *caps = gst_caps_from_string(text);
        g_free(text);
        GstQuery *query = gst_query_new_allocation(caps, TRUE);
        gst_caps_unref(caps);
        guint size = 0;
        if (gst_pad_peer_query(h.get()->srcpad, query) &&
            gst_query_get_n_allocation_pools(query) > 0) {
            gst_query_parse_nth_allocation_pool(query, 0, &pool_, &size, nullptr, nullptr);
        }
        gst_query_unref(query);
        EXPECT_EQ(size, guint(width * height * 4));
        if (pool_) {
            EXPECT_TRUE(gst_buffer_pool_set_active(pool_, TRUE));
        }
    }
    ~ProposedPool() { reset(); }
    ProposedPool(const ProposedPool &) = delete;
    ProposedPool &operator=(const ProposedPool &) = delete;

    GstBufferPool *get() const { return pool_; }
    void reset() {
        if (pool_) {
            gst_buffer_pool_set_active(pool_, FALSE);
            gst_object_unref(pool_);
            pool_ = nullptr;
        }
    }

private:
    GstBufferPool *pool_ = nullptr;
};

// Sees the frame segment as the view does, through a mapping of its own.
class SegmentWatch {
public:
    SegmentWatch(int32_t channel, size_t bytes) : bytes_(bytes) {
        HANDLE mapping =
            OpenFileMappingA(FILE_MAP_READ, FALSE,
                             rawchannel::objectName(rawchannel::kImageSegment, channel).c_str());
        if (mapping) {
            view_ =
                static_cast<const uint8_t *>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, bytes));
            // The view alone keeps the segment: its name goes with the sink's handle.
            CloseHandle(mapping);
        }
    }
    ~SegmentWatch() {
        if (view_) {
            UnmapViewOfFile(view_);
        }
    }
    SegmentWatch(const SegmentWatch &) = delete;
    SegmentWatch &operator=(const SegmentWatch &) = delete;
    // True if the buffer's bytes are the segment's: a byte written into one shows in the other.
    bool shows(GstBuffer *buffer) {
        if (!view_) {
            return false;
        }
        GstMapInfo map;
        gst_buffer_map(buffer, &map, GST_MAP_WRITE);
        bool same = map.size == bytes_;
        for (uint8_t probe : {uint8_t(0x3C), uint8_t(0xC3)}) {
            std::memset(map.data, probe, map.size);
            same = same && view_[0] == probe && view_[bytes_ - 1] == probe;
        }
        gst_buffer_unmap(buffer, &map);
        return same;
    }

private:
    size_t bytes_;
    const uint8_t *view_ = nullptr;
};

void fillFrame(GstBuffer *buffer, int seed, uint64_t *hash) {
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_WRITE);
    for (gsize i = 0; i < map.size; ++i) {
        map.data[i] = static_cast<uint8_t>(gsize(seed) * 17 + i * 3);
    }
    *hash = hashBytes(map.data, map.size);
    gst_buffer_unmap(buffer, &map);
    GST_BUFFER_PTS(buffer) = gst_util_uint64_scale(seed, GST_SECOND, 30);
}

// A new format at the same size is a new frame size in bytes: the view is stopped and
// started again with the new bytes a pixel, on a segment of the new size. BGRA and BGRx
// are the same to the view and go on without a restart.
TEST_F(SinkFrames, AFormatChangeAtTheSameSizeRestartsTheView) {
    SinkHarness h(channel, 2000);
    // 64 pixels a row: GStreamer's own rows are packed in every format.
    const struct {
        const char *format;
        int bytesPerPixel;
    } steps[] = {{"GRAY8", 1}, {"BGR", 3}, {"BGRA", 4}, {"BGRx", 4}, {"GRAY16_LE", 2}};
    std::vector<uint64_t> hashes;
    int seed = 0;
    for (const auto &step : steps) {
        gchar *caps =
            g_strdup_printf("video/x-raw,format=%s,width=64,height=48,framerate=30/1", step.format);
        gst_harness_set_src_caps_str(h.get(), caps);
        g_free(caps);
        GstBuffer *buffer = gst_buffer_new_allocate(nullptr, 64 * 48 * step.bytesPerPixel, nullptr);
        uint64_t hash = 0;
        fillFrame(buffer, seed++, &hash);
        hashes.push_back(hash);
        ASSERT_EQ(gst_harness_push(h.get(), buffer), GST_FLOW_OK) << step.format;
    }
    const std::vector<ViewCommand> seen = view.commands();
    const std::vector<uint32_t> expected = {1, 2, 3, 1, 2, 3, 1, 2, 2, 3, 1, 2};
    ASSERT_EQ(codesOf(seen), expected);
    const std::vector<size_t> starts = {0, 3, 6, 10};
    const std::vector<int32_t> bytesPerPixel = {1, 3, 4, 2};
    for (size_t i = 0; i < starts.size(); ++i) {
        EXPECT_EQ(seen[starts[i]].args[0], 64);
        EXPECT_EQ(seen[starts[i]].args[1], 48);
        EXPECT_EQ(seen[starts[i]].args[2], bytesPerPixel[i]);
    }
    const std::vector<size_t> renders = {1, 4, 7, 8, 11};
    for (size_t i = 0; i < renders.size(); ++i) {
        EXPECT_EQ(seen[renders[i]].imageHash, hashes[i]) << steps[i].format;
    }
    EXPECT_TRUE(h.errors().empty());
}

// Once the view runs, the pool's buffer is the frame segment itself, handed out again as
// soon as the sink has rendered it (no sample or preroll reference keeps it). While it is
// out the pool gives ordinary memory at once, and a frame in that memory makes the sink
// start a new segment rather than write over the one held upstream.
TEST_F(SinkPool, TheSegmentWhenFreeOrdinaryMemoryOtherwise) {
    SinkHarness h(channel, 2000);
    gboolean lastSample = TRUE;
    g_object_get(h.sink(), "enable-last-sample", &lastSample, nullptr);
    EXPECT_FALSE(lastSample);
    h.setCaps(64, 48);
    ProposedPool pool(h, 64, 48);
    ASSERT_NE(pool.get(), nullptr);
    const size_t bytes = size_t(64) * 48 * 4;
    std::vector<uint64_t> hashes;
    uint64_t hash = 0;

    // Before the view runs there is no segment to give.
    GstBuffer *first = nullptr;
    ASSERT_EQ(gst_buffer_pool_acquire_buffer(pool.get(), &first, nullptr), GST_FLOW_OK);
    fillFrame(first, 0, &hash);
    hashes.push_back(hash);
    // Prerolled and rendered, the first frame is left to its owner alone.
    gst_buffer_ref(first);
    ASSERT_EQ(gst_harness_push(h.get(), first), GST_FLOW_OK);
    EXPECT_EQ(GST_MINI_OBJECT_REFCOUNT_VALUE(first), 1);
    gst_buffer_unref(first);

    SegmentWatch segment(channel, bytes);
    for (int i = 1; i <= 3; ++i) {
        GstBuffer *buffer = nullptr;
        ASSERT_EQ(gst_buffer_pool_acquire_buffer(pool.get(), &buffer, nullptr), GST_FLOW_OK);
        EXPECT_TRUE(segment.shows(buffer)) << "frame " << i;
        fillFrame(buffer, i, &hash);
        hashes.push_back(hash);
        ASSERT_EQ(gst_harness_push(h.get(), buffer), GST_FLOW_OK);
    }

    GstBuffer *held = nullptr;
    ASSERT_EQ(gst_buffer_pool_acquire_buffer(pool.get(), &held, nullptr), GST_FLOW_OK);
    ASSERT_TRUE(segment.shows(held));
    uint64_t heldHash = 0;
    fillFrame(held, 99, &heldHash);
    GstBuffer *other = nullptr;
    ASSERT_EQ(gst_buffer_pool_acquire_buffer(pool.get(), &other, nullptr), GST_FLOW_OK);
    EXPECT_FALSE(segment.shows(other));
    fillFrame(other, 4, &hash);
    hashes.push_back(hash);
    ASSERT_EQ(gst_harness_push(h.get(), other), GST_FLOW_OK);
    GstMapInfo map;
    gst_buffer_map(held, &map, GST_MAP_READ);
    EXPECT_EQ(hashBytes(map.data, map.size), heldHash) << "the held segment was written over";
    gst_buffer_unmap(held, &map);
    gst_buffer_unref(held);

    std::vector<ViewCommand> seen = view.commands();
    const std::vector<uint32_t> expected = {1, 2, 2, 2, 2, 3, 1, 2};
    ASSERT_EQ(codesOf(seen), expected);
    const std::vector<uint64_t> shown = {seen[1].imageHash, seen[2].imageHash, seen[3].imageHash,
                                         seen[4].imageHash, seen[7].imageHash};
    EXPECT_EQ(shown, hashes);
}

// After a cancelled render the view may still read the segment: the pool keeps it back
// until the view has acknowledged, and then hands it out again.
TEST_F(SinkPool, NotHandedOutWhileTheViewMayStillReadIt) {
    view.setPolicy([](size_t index, uint32_t) { return index == 2 ? Reply::hold : Reply::ack; });
    SinkHarness h(channel, kLongTimeout);
    h.setCaps(16, 16);
    ProposedPool pool(h, 16, 16);
    ASSERT_NE(pool.get(), nullptr);
    uint64_t hash = 0;
    ASSERT_EQ(gst_harness_push(h.get(), makeFrame(16, 16, 0, nullptr)), GST_FLOW_OK);
    SegmentWatch segment(channel, size_t(16) * 16 * 4);
    GstBuffer *buffer = nullptr;
    ASSERT_EQ(gst_buffer_pool_acquire_buffer(pool.get(), &buffer, nullptr), GST_FLOW_OK);
    ASSERT_TRUE(segment.shows(buffer));
    fillFrame(buffer, 1, &hash);
    GstFlowReturn pushed = GST_FLOW_OK;
    std::thread streaming([&] { pushed = gst_harness_push(h.get(), buffer); });
    ASSERT_TRUE(view.waitForCommands(3));
    ASSERT_TRUE(gst_harness_push_event(h.get(), gst_event_new_flush_start()));
    streaming.join();
    EXPECT_EQ(pushed, GST_FLOW_FLUSHING);
    endFlush(h.get());

    GstBuffer *meanwhile = nullptr;
    ASSERT_EQ(gst_buffer_pool_acquire_buffer(pool.get(), &meanwhile, nullptr), GST_FLOW_OK);
    EXPECT_FALSE(segment.shows(meanwhile));
    view.release();
    fillFrame(meanwhile, 2, &hash);
    ASSERT_EQ(gst_harness_push(h.get(), meanwhile), GST_FLOW_OK);
    EXPECT_EQ(view.commands().back().imageHash, hash);
    GstBuffer *after = nullptr;
    ASSERT_EQ(gst_buffer_pool_acquire_buffer(pool.get(), &after, nullptr), GST_FLOW_OK);
    EXPECT_TRUE(segment.shows(after));
    gst_buffer_unref(after);
}

// A new size: stop, a new segment, start; the pool proposed for the new caps hands out the
// new segment.
TEST_F(SinkPool, ANewSizeGetsANewSegmentThroughTheNextPool) {
    SinkHarness h(channel, 2000);
    h.setCaps(64, 48);
    ProposedPool first(h, 64, 48);
    ASSERT_NE(first.get(), nullptr);
    ASSERT_EQ(gst_harness_push(h.get(), makeFrame(64, 48, 0, nullptr)), GST_FLOW_OK);
    GstBuffer *buffer = nullptr;
    ASSERT_EQ(gst_buffer_pool_acquire_buffer(first.get(), &buffer, nullptr), GST_FLOW_OK);
    ASSERT_EQ(gst_harness_push(h.get(), buffer), GST_FLOW_OK);

    h.setCaps(64, 32);
    ProposedPool second(h, 64, 32);
    ASSERT_NE(second.get(), nullptr);
    first.reset();
    uint64_t hash = 0;
    ASSERT_EQ(gst_harness_push(h.get(), makeFrame(64, 32, 1, &hash)), GST_FLOW_OK);
    SegmentWatch segment(channel, size_t(64) * 32 * 4);
    ASSERT_EQ(gst_buffer_pool_acquire_buffer(second.get(), &buffer, nullptr), GST_FLOW_OK);
    EXPECT_TRUE(segment.shows(buffer));
    fillFrame(buffer, 2, &hash);
    ASSERT_EQ(gst_harness_push(h.get(), buffer), GST_FLOW_OK);
    std::vector<ViewCommand> seen = view.commands();
    const std::vector<uint32_t> expected = {1, 2, 2, 3, 1, 2, 2};
    ASSERT_EQ(codesOf(seen), expected);
    EXPECT_EQ(seen[4].args[1], 32);
    EXPECT_EQ(seen[6].imageHash, hash);
}

// How the frames of a pipeline that ran to EOS reached the view, from the sink's stats.
struct SinkCounts {
    guint64 zeroCopy = 0, copied = 0, restarted = 0, rendered = 0, dropped = 0;
};

SinkCounts countsOf(GstElement *sink) {
    GstStructure *stats = nullptr;
    g_object_get(sink, "stats", &stats, nullptr);
    SinkCounts counts;
    EXPECT_NE(stats, nullptr);
    if (stats) {
        EXPECT_TRUE(gst_structure_get_uint64(stats, "zero-copy", &counts.zeroCopy));
        EXPECT_TRUE(gst_structure_get_uint64(stats, "copied", &counts.copied));
        EXPECT_TRUE(gst_structure_get_uint64(stats, "restarted", &counts.restarted));
        EXPECT_TRUE(gst_structure_get_uint64(stats, "rendered", &counts.rendered));
        EXPECT_TRUE(gst_structure_get_uint64(stats, "dropped", &counts.dropped));
        gst_structure_free(stats);
    }
    return counts;
}

GstPadProbeReturn countSinkPoolBuffers(GstPad *, GstPadProbeInfo *info, gpointer data) {
    GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (buffer->pool && std::strcmp(G_OBJECT_TYPE_NAME(buffer->pool), "GstFramecastPool") == 0) {
        ++*static_cast<int *>(data);
    }
    return GST_PAD_PROBE_OK;
}

// Runs launch, whose sink is named "sink", to EOS; gives the sink's counts, and in
// fromSinkPool the number of buffers that reached it from its own pool.
SinkCounts runToEos(const std::string &launch, int *fromSinkPool = nullptr) {
    GError *error = nullptr;
    GstElement *pipeline = gst_parse_launch(launch.c_str(), &error);
    EXPECT_NE(pipeline, nullptr) << (error ? error->message : launch);
    if (!pipeline) {
        return {};
    }
    if (fromSinkPool) {
        GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
        GstPad *pad = gst_element_get_static_pad(sink, "sink");
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, countSinkPoolBuffers, fromSinkPool,
                          nullptr);
        gst_object_unref(pad);
        gst_object_unref(sink);
    }
    EXPECT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    GstBus *bus = gst_element_get_bus(pipeline);
    GstMessage *end = gst_bus_timed_pop_filtered(
        bus, 60 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    EXPECT_NE(end, nullptr) << launch;
    if (end) {
        EXPECT_EQ(GST_MESSAGE_TYPE(end), GST_MESSAGE_EOS) << launch;
        gst_message_unref(end);
    }
    gst_object_unref(bus);
    GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    SinkCounts counts = sink ? countsOf(sink) : SinkCounts{};
    gst_clear_object(&sink);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return counts;
}

size_t rendersOf(FakeView &view) {
    size_t renders = 0;
    for (const ViewCommand &c : view.commands()) {
        renders += c.code == rawchannel::kRender;
    }
    return renders;
}

// The first 8 bytes of each frame become its timestamp, for the view to read back.
GstPadProbeReturn stampTimestamp(GstPad *, GstPadProbeInfo *info, gpointer) {
    GstBuffer *buffer = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
    GstClockTime pts = GST_BUFFER_PTS(buffer);
    gst_buffer_fill(buffer, 0, &pts, sizeof pts);
    return GST_PAD_PROBE_OK;
}

// The timestamp stampTimestamp wrote into the frame the view is showing.
GstClockTime shownTimestamp(int32_t channel) {
    GstClockTime pts = GST_CLOCK_TIME_NONE;
    HANDLE mapping = OpenFileMappingA(
        FILE_MAP_READ, FALSE, rawchannel::objectName(rawchannel::kImageSegment, channel).c_str());
    if (mapping) {
        if (const void *view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, sizeof pts)) {
            std::memcpy(&pts, view, sizeof pts);
            UnmapViewOfFile(view);
        }
        CloseHandle(mapping);
    }
    return pts;
}

// A view that takes 50 ms a frame, slower than the 30 frames a second it is given. From a
// file (behind a decoder, whose QoS would drop frames) every frame reaches it. From a live
// source the sink drops late frames, and the delay of the frames shown past their time
// stays within two frame intervals instead of growing with every frame.
TEST(SinkPipeline, SlowViewFileExactLiveBounded) {
    struct Case {
        const char *name;
        const char *source;
        bool live;
    } cases[] = {
        {"file behind a decoder",
         "videotestsrc num-buffers=90 pattern=ball ! video/x-raw,width=64,height=48,"
         "framerate=30/1 ! jpegenc ! decodebin ! videoconvert",
         false},
        {"live source",
         "videotestsrc is-live=true num-buffers=90 pattern=ball ! video/x-raw,format=BGRA,"
         "width=64,height=48,framerate=30/1",
         true},
    };
    const double interval = 1000.0 / 30;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t channel = rawchannel::freshChannel();
        FakeView view(channel);
        ASSERT_TRUE(view.created());
        gchar *launch =
            g_strdup_printf("%s ! framecastsink name=sink channel=%d", c.source, channel);
        GError *error = nullptr;
        GstElement *pipeline = gst_parse_launch(launch, &error);
        g_free(launch);
        ASSERT_NE(pipeline, nullptr) << (error ? error->message : "");
        GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
        GstPad *pad = gst_element_get_static_pad(sink, "sink");
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, stampTimestamp, nullptr, nullptr);
        gst_object_unref(pad);
        // Each frame's age when the view shows it: now in running time less its timestamp.
        std::mutex mutex;
        std::vector<GstClockTimeDiff> ages;
        view.setPolicy([&](size_t, uint32_t code) {
            if (code == rawchannel::kRender) {
                GstClockTime pts = shownTimestamp(channel);
                if (GstClock *clock = gst_pipeline_get_clock(GST_PIPELINE(pipeline))) {
                    GstClockTime now =
                        gst_clock_get_time(clock) - gst_element_get_base_time(pipeline);
                    std::lock_guard<std::mutex> lock(mutex);
                    ages.push_back(GST_CLOCK_DIFF(pts, now));
                    gst_object_unref(clock);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            return Reply::ack;
        });
        ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
        GstBus *bus = gst_element_get_bus(pipeline);
        GstMessage *end = gst_bus_timed_pop_filtered(
            bus, 60 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
        ASSERT_NE(end, nullptr);
        EXPECT_EQ(GST_MESSAGE_TYPE(end), GST_MESSAGE_EOS);
        gst_message_unref(end);
        gst_object_unref(bus);
        // The frames are due at their timestamp plus the pipeline's latency.
        const GstClockTime latency = gst_base_sink_get_latency(GST_BASE_SINK(sink));
        SinkCounts counts = countsOf(sink);
        gst_object_unref(sink);
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
        view.setPolicy(nullptr);

        const size_t renders = rendersOf(view);
        if (!c.live) {
            EXPECT_EQ(renders, 90u);
            continue;
        }
        std::vector<double> late;
        for (GstClockTimeDiff age : ages) {
            late.push_back(double(age - GstClockTimeDiff(latency)) / GST_MSECOND);
        }
        ASSERT_FALSE(late.empty());
        std::sort(late.begin(), late.end());
        const double median = late[late.size() / 2];
        std::printf("live: %zu of 90 shown, %" G_GUINT64_FORMAT
                    " dropped, latency %.1f ms, late by %.1f ms (median) to %.1f ms\n",
                    renders, counts.dropped, double(latency) / GST_MSECOND, median, late.back());
        EXPECT_GT(counts.dropped, 0u);
        EXPECT_GE(renders, 20u);
        EXPECT_LE(median, 2 * interval);
        // Without dropping, the delay grows by 17 ms a frame: 1.5 s by the last.
        EXPECT_LT(late.back(), 500.0);
    }
}

// Where upstream writes the frames: straight into the segment wherever each frame has been
// shown before upstream writes the next, never restarting the view (a queue once made it
// restart and copy every frame from then on), and copied where a frame waits ahead of the
// next (a queue that runs ahead, videorate keeping one), where GStreamer passes no pool (a
// tee) or where the user asks for it. Every frame is counted once.
TEST(SinkPipeline, ZeroCopyCounts) {
    const int frames = 60;
    struct Case {
        const char *name;
        const char *source;  // up to the caps
        const char *between;
        const char *sinkOptions;
        guint64 leastZeroCopy;
        guint64 mostZeroCopy;
        bool sinkPool;  // the buffers that reach the sink are those of its pool
    } cases[] = {
        {"straight", "videotestsrc", "videoconvert", "", frames - 2, frames, true},
        {"live, straight", "videotestsrc is-live=true", "videoconvert", "", frames - 2, frames,
         true},
        // The source asks for the next buffer as soon as the queue has taken the last: the
        // frames wait in the queue, each in memory of its own.
        {"behind a queue", "videotestsrc", "videoconvert ! queue", "sync=false", 0, frames, true},
        {"live behind a queue", "videotestsrc is-live=true", "videoconvert ! queue", "", 0, frames,
         true},
        // videorate keeps each frame until the next has come: it keeps the pool (see
        // SinkPool.VideorateKeepsIt), but no frame is shown before the next is written, and
        // what it pushes are its own buffers over that memory.
        {"videorate", "videotestsrc", "videorate ! video/x-raw,framerate=30/1 ! videoconvert", "",
         0, frames, false},
        {"tee", "videotestsrc", "tee ! queue", "", 0, 0, false},
        {"force-copy", "videotestsrc", "videoconvert", "force-copy=true", 0, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t channel = rawchannel::freshChannel();
        FakeView view(channel);
        ASSERT_TRUE(view.created());
        char launch[512];
        std::snprintf(launch, sizeof launch,
                      "%s num-buffers=%d ! video/x-raw,format=BGRA,width=64,height=48,"
                      "framerate=30/1 ! %s ! framecastsink name=sink channel=%d %s",
                      c.source, frames, c.between, channel, c.sinkOptions);
        int fromSinkPool = 0;
        SinkCounts counts = runToEos(launch, &fromSinkPool);
        // The first frame comes before the pool has its segment, or before the caps.
        EXPECT_EQ(fromSinkPool >= frames - 1, c.sinkPool) << fromSinkPool;
        std::printf("%s: %" G_GUINT64_FORMAT " zero-copy, %" G_GUINT64_FORMAT
                    " copied, %" G_GUINT64_FORMAT " restarted\n",
                    c.name, counts.zeroCopy, counts.copied, counts.restarted);
        EXPECT_EQ(counts.restarted, 0u);
        EXPECT_EQ(counts.zeroCopy + counts.copied, guint64(frames));
        EXPECT_EQ(rendersOf(view), size_t(frames));
        EXPECT_GE(counts.zeroCopy, c.leastZeroCopy);
        EXPECT_LE(counts.zeroCopy, c.mostZeroCopy);
        const std::vector<ViewCommand> seen = view.commands();
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(std::count_if(seen.begin(), seen.end(),
                                [](const ViewCommand &v) { return v.code == rawchannel::kStart; }),
                  1);
    }
}

// The hash of each frame's rows, packed, in a file of frames of caps as GStreamer lays them
// out by default (GRAY8 and BGR rows at odd widths padded to 4 bytes).
std::vector<uint64_t> packedFrameHashes(const std::string &path, const std::string &caps) {
    std::vector<uint64_t> hashes;
    GstCaps *parsed = gst_caps_from_string(caps.c_str());
    GstVideoInfo info;
    const bool known = parsed && gst_video_info_from_caps(&info, parsed);
    gst_clear_caps(&parsed);
    gchar *contents = nullptr;
    gsize length = 0;
    if (!known || !g_file_get_contents(path.c_str(), &contents, &length, nullptr)) {
        ADD_FAILURE() << "cannot read " << path << " as " << caps;
        return hashes;
    }
    const gsize rowBytes =
        gsize(GST_VIDEO_INFO_WIDTH(&info)) * GST_VIDEO_INFO_COMP_PSTRIDE(&info, 0);
    const gsize stride = gsize(GST_VIDEO_INFO_PLANE_STRIDE(&info, 0));
    std::vector<uint8_t> packed;
    for (gsize at = 0; at + GST_VIDEO_INFO_SIZE(&info) <= length;
         at += GST_VIDEO_INFO_SIZE(&info)) {
        packed.clear();
        for (int y = 0; y < GST_VIDEO_INFO_HEIGHT(&info); ++y) {
            const auto *row = reinterpret_cast<const uint8_t *>(contents) + at + y * stride;
            packed.insert(packed.end(), row, row + rowBytes);
        }
        hashes.push_back(hashBytes(packed.data(), packed.size()));
    }
    EXPECT_EQ(length % GST_VIDEO_INFO_SIZE(&info), 0u) << path;
    g_free(contents);
    return hashes;
}

// Each format goes in as it is, without videoconvert: the start names its bytes a pixel and
// the view reads every frame packed, byte for byte the source's. At 63 pixels a row GStreamer
// pads the rows of GRAY8, GRAY16_LE and BGR: straight into the pool, upstream writes them
// packed through the pool's video meta; with force-copy, the source's own padded buffers are
// copied row by row.
TEST(SinkFormats, EachFormatArrivesPackedZeroCopyOrCopied) {
    const int frames = 8;
    const int width = 63;
    const int height = 47;
    struct Format {
        const char *name;
        int32_t bytesPerPixel;
    } formats[] = {
        {"GRAY8", 1}, {"GRAY16_LE", 2}, {"BGR", 3}, {"BGRA", 4}, {"BGRx", 4},
    };
    for (const Format &f : formats) {
        char caps[160];
        std::snprintf(caps, sizeof caps, "video/x-raw,format=%s,width=%d,height=%d,framerate=30/1",
                      f.name, width, height);
        gchar *path = g_strdup_printf("%s/framecastsink-formats-%d-%s.raw", g_get_tmp_dir(),
                                      int(getpid()), f.name);
        char launch[512];
        std::snprintf(launch, sizeof launch,
                      "videotestsrc num-buffers=%d pattern=ball ! %s ! filesink "
                      "location=%s",
                      frames, caps, path);
        runToEos(launch);
        const std::vector<uint64_t> written = packedFrameHashes(path, caps);
        g_unlink(path);
        g_free(path);
        ASSERT_EQ(written.size(), size_t(frames)) << f.name;
        // The ball moves: a view shown one frame again would not match.
        ASSERT_NE(written.front(), written.back()) << f.name;

        for (bool forceCopy : {false, true}) {
            SCOPED_TRACE(std::string(f.name) + (forceCopy ? ", force-copy" : ", zero-copy"));
            const int32_t channel = rawchannel::freshChannel();
            FakeView view(channel);
            ASSERT_TRUE(view.created());
            std::snprintf(launch, sizeof launch,
                          "videotestsrc num-buffers=%d pattern=ball ! %s ! framecastsink "
                          "name=sink channel=%d force-copy=%s",
                          frames, caps, channel, forceCopy ? "true" : "false");
            int fromSinkPool = 0;
            SinkCounts counts = runToEos(launch, &fromSinkPool);
            std::vector<uint64_t> shown;
            std::vector<ViewCommand> starts;
            for (const ViewCommand &c : view.commands()) {
                if (c.code == rawchannel::kStart) {
                    starts.push_back(c);
                }
                if (c.code == rawchannel::kRender) {
                    shown.push_back(c.imageHash);
                }
            }
            ASSERT_EQ(starts.size(), 1u);
            EXPECT_EQ(starts[0].args[0], width);
            EXPECT_EQ(starts[0].args[1], height);
            EXPECT_EQ(starts[0].args[2], f.bytesPerPixel);
            EXPECT_EQ(shown, written);
            EXPECT_EQ(counts.restarted, 0u);
            if (forceCopy) {
                EXPECT_EQ(counts.zeroCopy, 0u);
                EXPECT_EQ(fromSinkPool, 0);
            } else {
                // The first frame comes before the pool has its segment.
                EXPECT_GE(counts.zeroCopy, guint64(frames - 2));
                EXPECT_GE(fromSinkPool, frames - 1);
            }
        }
    }
}

// videorate passes the sink's pool upstream only if the pool may keep buffers back for it.
TEST_F(SinkPool, VideorateKeepsIt) {
    gchar *launch = g_strdup_printf("videorate ! framecastsink channel=%d", channel);
    GstHarness *h = gst_harness_new_parse(launch);
    g_free(launch);
    gst_harness_set_src_caps_str(h, "video/x-raw,format=BGRA,width=64,height=48,framerate=30/1");
    GstCaps *caps =
        gst_caps_from_string("video/x-raw,format=BGRA,width=64,height=48,framerate=30/1");
    GstQuery *query = gst_query_new_allocation(caps, TRUE);
    gst_caps_unref(caps);
    ASSERT_TRUE(gst_pad_peer_query(h->srcpad, query));
    ASSERT_EQ(gst_query_get_n_allocation_pools(query), 1u);
    GstBufferPool *pool = nullptr;
    guint min = 0;
    gst_query_parse_nth_allocation_pool(query, 0, &pool, nullptr, &min, nullptr);
    ASSERT_NE(pool, nullptr);
    EXPECT_STREQ(G_OBJECT_TYPE_NAME(pool), "GstFramecastPool");
    EXPECT_GE(min, 2u);
    gst_object_unref(pool);
    gst_query_unref(query);
    gst_harness_teardown(h);
}

// While the sink copies a frame into the segment and the view shows it, the pool gives
// ordinary memory; once the view has acknowledged, the segment again.
TEST_F(SinkPool, NotHandedOutWhileTheSinkWritesIt) {
    view.setPolicy([](size_t index, uint32_t) { return index == 2 ? Reply::hold : Reply::ack; });
    SinkHarness h(channel, kLongTimeout);
    h.setCaps(16, 16);
    ProposedPool pool(h, 16, 16);
    ASSERT_NE(pool.get(), nullptr);
    ASSERT_EQ(gst_harness_push(h.get(), makeFrame(16, 16, 0, nullptr)), GST_FLOW_OK);
    SegmentWatch segment(channel, size_t(16) * 16 * 4);
    uint64_t hash = 0;
    GstFlowReturn pushed = GST_FLOW_ERROR;
    std::thread streaming([&] { pushed = gst_harness_push(h.get(), makeFrame(16, 16, 1, &hash)); });
    ASSERT_TRUE(view.waitForCommands(3));
    GstBuffer *meanwhile = nullptr;
    ASSERT_EQ(gst_buffer_pool_acquire_buffer(pool.get(), &meanwhile, nullptr), GST_FLOW_OK);
    EXPECT_FALSE(segment.shows(meanwhile));
    gst_buffer_unref(meanwhile);
    view.release();
    streaming.join();
    EXPECT_EQ(pushed, GST_FLOW_OK);
    EXPECT_EQ(view.commands()[2].imageHash, hash);
    GstBuffer *after = nullptr;
    ASSERT_EQ(gst_buffer_pool_acquire_buffer(pool.get(), &after, nullptr), GST_FLOW_OK);
    EXPECT_TRUE(segment.shows(after));
    gst_buffer_unref(after);
}

// A renegotiation at the same size proposes a second pool: the segment moves to it only
// once the first pool's buffer over it is back, and the first hands it out no more, so
// that one memory is never two pools' buffers.
TEST_F(SinkPool, OneSegmentOnePoolAcrossARenegotiation) {
    SinkHarness h(channel, 2000);
    h.setCaps(64, 48);
    ProposedPool first(h, 64, 48);
    ASSERT_NE(first.get(), nullptr);
    ASSERT_EQ(gst_harness_push(h.get(), makeFrame(64, 48, 0, nullptr)), GST_FLOW_OK);
    SegmentWatch segment(channel, size_t(64) * 48 * 4);
    GstBuffer *held = nullptr;
    ASSERT_EQ(gst_buffer_pool_acquire_buffer(first.get(), &held, nullptr), GST_FLOW_OK);
    ASSERT_TRUE(segment.shows(held));
    uint64_t heldHash = 0;
    fillFrame(held, 1, &heldHash);

    ProposedPool second(h, 64, 48);
    ASSERT_NE(second.get(), nullptr);
    // Shown, and still held upstream as a decoder holds a reference frame.
    gst_buffer_ref(held);
    ASSERT_EQ(gst_harness_push(h.get(), held), GST_FLOW_OK);
    GstBuffer *fromSecond = nullptr;
    ASSERT_EQ(gst_buffer_pool_acquire_buffer(second.get(), &fromSecond, nullptr), GST_FLOW_OK);
    EXPECT_FALSE(segment.shows(fromSecond)) << "the held segment went to the second pool";
    gst_buffer_unref(fromSecond);
    GstMapInfo map;
    gst_buffer_map(held, &map, GST_MAP_READ);
    EXPECT_EQ(hashBytes(map.data, map.size), heldHash);
    gst_buffer_unmap(held, &map);
    gst_buffer_unref(held);

    uint64_t hash = 0;
    ASSERT_EQ(gst_harness_push(h.get(), makeFrame(64, 48, 2, &hash)), GST_FLOW_OK);
    GstBuffer *fromFirst = nullptr;
    ASSERT_EQ(gst_buffer_pool_acquire_buffer(first.get(), &fromFirst, nullptr), GST_FLOW_OK);
    EXPECT_FALSE(segment.shows(fromFirst)) << "a replaced pool handed the segment out";
    gst_buffer_unref(fromFirst);
    ASSERT_EQ(gst_buffer_pool_acquire_buffer(second.get(), &fromSecond, nullptr), GST_FLOW_OK);
    EXPECT_TRUE(segment.shows(fromSecond));
    gst_buffer_unref(fromSecond);

    std::vector<ViewCommand> seen = view.commands();
    const std::vector<uint32_t> expected = {1, 2, 2, 2};
    EXPECT_EQ(codesOf(seen), expected);
    EXPECT_EQ(seen[2].imageHash, heldHash);
    EXPECT_EQ(seen[3].imageHash, hash);
}

// A frame shown in preroll and then dropped as late leaves its buffer to the pool; the
// same buffer back with a new frame and timestamp is a new frame, and is shown.
TEST_F(SinkFrames, ARecycledPrerollBufferIsShownAgain) {
    SinkHarness h(channel, 2000);
    gst_harness_use_systemclock(h.get());
    g_object_set(h.sink(), "sync", TRUE, "max-lateness", gint64(GST_MSECOND), nullptr);
    GstClock *clock = gst_system_clock_obtain();
    // Running time is a second in: a frame stamped 0 is late.
    gst_element_set_base_time(h.sink(), gst_clock_get_time(clock) - GST_SECOND);
    gst_object_unref(clock);
    h.setCaps(8, 4);
    uint64_t firstHash = 0;
    GstBuffer *buffer = makeFrame(8, 4, 0, &firstHash);
    gst_buffer_ref(buffer);
    ASSERT_EQ(gst_harness_push(h.get(), buffer), GST_FLOW_OK);
    ASSERT_EQ(GST_MINI_OBJECT_REFCOUNT_VALUE(buffer), 1);
    uint64_t secondHash = 0;
    fillFrame(buffer, 5, &secondHash);
    GST_BUFFER_PTS(buffer) = GST_SECOND + 100 * GST_MSECOND;
    ASSERT_EQ(gst_harness_push(h.get(), buffer), GST_FLOW_OK);

    std::vector<ViewCommand> seen = view.commands();
    const std::vector<uint32_t> expected = {1, 2, 2};
    ASSERT_EQ(codesOf(seen), expected);
    EXPECT_EQ(seen[1].imageHash, firstHash);
    EXPECT_EQ(seen[2].imageHash, secondHash);
    EXPECT_EQ(countsOf(h.sink()).dropped, 1u);
}

// A producer that ended without stop left its stream in the view: the sink's first frame
// takes it over with a stop. A flush while the view is still busy with that stop cancels
// the wait; that is a flush, not a failure, and the stream starts after it.
TEST(SinkErrors, ACancelledTakeOverIsAFlush) {
    const int32_t channel = rawchannel::freshChannel();
    FakeView view(channel);
    ASSERT_TRUE(view.created());
    fc_producer *earlier = nullptr;
    ASSERT_EQ(fc_open(channel, &earlier), FC_OK);
    void *frame = nullptr;
    ASSERT_EQ(fc_create_image(earlier, 16 * 16 * 4, &frame), FC_OK);
    ASSERT_EQ(fc_start(earlier, 16, 16, 4, 2000), FC_OK);
    fc_close(earlier);
    bool held = false;
    view.setPolicy([&held](size_t, uint32_t code) {
        if (code == rawchannel::kStop && !held) {
            held = true;
            return Reply::hold;
        }
        return Reply::ack;
    });

    SinkHarness h(channel, 2000);
    h.setCaps(16, 16);
    GstFlowReturn pushed = GST_FLOW_OK;
    std::thread streaming(
        [&] { pushed = gst_harness_push(h.get(), makeFrame(16, 16, 0, nullptr)); });
    ASSERT_TRUE(view.waitForCommands(2));
    ASSERT_TRUE(gst_harness_push_event(h.get(), gst_event_new_flush_start()));
    streaming.join();
    EXPECT_EQ(pushed, GST_FLOW_FLUSHING);
    EXPECT_TRUE(h.errors().empty());

    view.release();
    ASSERT_TRUE(view.waitForAcks(2));
    endFlush(h.get());
    uint64_t hash = 0;
    EXPECT_EQ(gst_harness_push(h.get(), makeFrame(16, 16, 1, &hash)), GST_FLOW_OK);
    EXPECT_TRUE(h.errors().empty());
    std::vector<ViewCommand> seen = view.commands();
    ASSERT_GE(seen.size(), 4u);
    EXPECT_EQ(seen[1].code, rawchannel::kStop);
    EXPECT_EQ(seen[seen.size() - 2].code, rawchannel::kStart);
    EXPECT_EQ(seen.back().code, rawchannel::kRender);
    EXPECT_EQ(seen.back().imageHash, hash);
}

// A channel set in READY is the one the element streams into once it goes to PAUSED; a view
// it had started on the old channel gets its stop.
TEST(SinkChannel, SetInReadyTakesEffect) {
    for (bool streamedBefore : {false, true}) {
        SCOPED_TRACE(streamedBefore ? "after streaming" : "before any frame");
        const int32_t oldChannel = rawchannel::freshChannel();
        const int32_t newChannel = rawchannel::freshChannel();
        FakeView oldView(oldChannel);
        FakeView newView(newChannel);
        ASSERT_TRUE(oldView.created() && newView.created());
        SinkHarness h(oldChannel, 2000);
        h.setCaps(16, 16);
        if (streamedBefore) {
            ASSERT_EQ(gst_harness_push(h.get(), makeFrame(16, 16, 0, nullptr)), GST_FLOW_OK);
        }
        ASSERT_EQ(gst_element_set_state(h.sink(), GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
        g_object_set(h.sink(), "channel", newChannel, nullptr);
        ASSERT_NE(gst_element_set_state(h.sink(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
        uint64_t hash = 0;
        ASSERT_EQ(gst_harness_push(h.get(), makeFrame(16, 16, 1, &hash)), GST_FLOW_OK);

        std::vector<ViewCommand> seen = newView.commands();
        ASSERT_EQ(codesOf(seen), std::vector<uint32_t>({1, 2}));
        EXPECT_EQ(seen[0].args[0], 16);
        EXPECT_EQ(seen[1].imageHash, hash);
        if (streamedBefore) {
            ASSERT_TRUE(oldView.waitForCommands(3));
            EXPECT_EQ(codesOf(oldView.commands()), std::vector<uint32_t>({1, 2, 3}));
        } else {
            EXPECT_TRUE(oldView.commands().empty());
        }
        EXPECT_TRUE(h.errors().empty());
    }
}

// A view frozen in its callback (its JVM stopped) holds up no teardown: the element goes
// to NULL and is freed at once, also with timeout 0, which waits for ever for a view that is
// merely slow. The view gets its stop when it comes back while the process lives; a sink
// that opens the channel meanwhile takes the stream over and sends the stop itself.
TEST(SinkTeardown, AFrozenViewHoldsUpNothing) {
    struct Case {
        const char *name;
        guint timeout;
        bool nextSink;
    } cases[] = {
        {"comes back, timeout 0", 0, false},
        {"comes back", kLongTimeout, false},
        {"a next sink takes over", 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t channel = rawchannel::freshChannel();
        FakeView view(channel);
        ASSERT_TRUE(view.created());
        view.setPolicy([](size_t index, uint32_t) {
            if (index == 1) {
                // Slower than a timeout of 0 ms would allow.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            return index == 2 ? Reply::hold : Reply::ack;
        });
        auto *h = new SinkHarness(channel, c.timeout);
        h->setCaps(16, 16);
        ASSERT_EQ(gst_harness_push(h->get(), makeFrame(16, 16, 0, nullptr)), GST_FLOW_OK);
        GstFlowReturn pushed = GST_FLOW_OK;
        std::thread streaming(
            [&] { pushed = gst_harness_push(h->get(), makeFrame(16, 16, 1, nullptr)); });
        ASSERT_TRUE(view.waitForCommands(3));

        const auto begin = Clock::now();
        EXPECT_EQ(gst_element_set_state(h->sink(), GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
        streaming.join();
        delete h;
        EXPECT_LT(Clock::now() - begin, kPrompt);
        EXPECT_EQ(pushed, GST_FLOW_FLUSHING);
        EXPECT_EQ(view.commands().size(), 3u);

        if (!c.nextSink) {
            // Frozen for longer than the sink's own waits could have lasted.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            view.release();
            ASSERT_TRUE(view.waitForCommands(4));
            EXPECT_EQ(view.commands()[3].code, rawchannel::kStop);
            continue;
        }
        const auto opened = Clock::now();
        SinkHarness next(channel, 2000);
        EXPECT_LT(Clock::now() - opened, kPrompt);
        next.setCaps(16, 16);
        std::thread comesBack([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            view.release();
        });
        uint64_t hash = 0;
        EXPECT_EQ(gst_harness_push(next.get(), makeFrame(16, 16, 2, &hash)), GST_FLOW_OK);
        comesBack.join();
        std::vector<ViewCommand> seen = view.commands();
        ASSERT_GE(seen.size(), 6u);
        const std::vector<uint32_t> tail = {3, 1, 2};
        EXPECT_EQ(codesOf({seen.end() - 3, seen.end()}), tail);
        EXPECT_EQ(seen.back().imageHash, hash);
        EXPECT_TRUE(next.errors().empty());
    }
}

}  // namespace

int main(int argc, char **argv) {
    testing::InitGoogleTest(&argc, argv);
    // A registry of this process's own: tests run in parallel, and a cached registry could
    // hide a rebuilt plugin.
    gchar *registry =
        g_strdup_printf("%s/framecastsink-test-%d.reg", g_get_tmp_dir(), int(getpid()));
    g_setenv("GST_REGISTRY", registry, TRUE);
    gst_init(&argc, &argv);
    int result = RUN_ALL_TESTS();
    g_unlink(registry);
    g_free(registry);
    return result;
}

// framecastsrc in this process, fed by real producers: framecast in processes of its own,
// framecastsink in another pipeline, and the SDK played by the test. Every frame is checked
// by its CRC-32 against what the producer sent; no JVM takes part.
#include <gtest/gtest.h>

// The layer's TRUE and FALSE first: GLib defines its own only where none is defined.
#include "framecaster_producer.h"
#include "raw_channel.h"

#include <gst/gst.h>
#include <gst/video/gstvideopool.h>
#include <gst/video/video.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace {

const auto kSafety = std::chrono::seconds(30);
const GstClockTime kBusSafety = 30 * GST_SECOND;

struct Frame {
    int width;
    int height;
    uint32_t crc;
    GstClockTime pts;
};

// What reaches the sink pad of the element named "out": each buffer's rows, packed, by
// CRC-32, whatever the stride; and EOS.
struct Collector {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Frame> frames;
    std::vector<std::pair<int, int>> sizes;  // each caps event's
    std::vector<std::string> formats;        // and its format's name
    GstVideoInfo info{};
    bool eos = false;

    static GstPadProbeReturn probe(GstPad *, GstPadProbeInfo *info, gpointer data) {
        auto *self = static_cast<Collector *>(data);
        std::lock_guard<std::mutex> lock(self->mutex);
        if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
            GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
            GstVideoFrame frame;
            if (gst_video_frame_map(&frame, &self->info, buffer, GST_MAP_READ)) {
                int width = GST_VIDEO_FRAME_WIDTH(&frame);
                int height = GST_VIDEO_FRAME_HEIGHT(&frame);
                size_t rowBytes = size_t(width) * GST_VIDEO_FRAME_COMP_PSTRIDE(&frame, 0);
                std::vector<uint8_t> packed(rowBytes * height);
                for (int y = 0; y < height; y++) {
                    memcpy(&packed[size_t(y) * rowBytes],
                           static_cast<const uint8_t *>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0)) +
                               y * GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0),
                           rowBytes);
                }
                self->frames.push_back({width, height,
                                        rawchannel::crc32(packed.data(), packed.size()),
                                        GST_BUFFER_PTS(buffer)});
                gst_video_frame_unmap(&frame);
            } else {
                ADD_FAILURE() << "a buffer that does not map as its caps say";
            }
        } else {
            GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info);
            if (GST_EVENT_TYPE(event) == GST_EVENT_CAPS) {
                GstCaps *caps = nullptr;
                gst_event_parse_caps(event, &caps);
                gst_video_info_from_caps(&self->info, caps);
                self->sizes.emplace_back(GST_VIDEO_INFO_WIDTH(&self->info),
                                         GST_VIDEO_INFO_HEIGHT(&self->info));
                self->formats.emplace_back(GST_VIDEO_INFO_NAME(&self->info));
            } else if (GST_EVENT_TYPE(event) == GST_EVENT_EOS) {
                self->eos = true;
            }
        }
        self->changed.notify_all();
        return GST_PAD_PROBE_OK;
    }

    bool waitForFrames(size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, kSafety, [&] { return frames.size() >= count; });
    }

    std::vector<Frame> snapshot() {
        std::lock_guard<std::mutex> lock(mutex);
        return frames;
    }
};

// A pipeline from a launch line whose last element is named "out", with a collector on it.
struct Pipeline {
    GstElement *pipeline = nullptr;
    GstElement *src = nullptr;
    Collector collector;

    explicit Pipeline(const std::string &line) {
        GError *error = nullptr;
        pipeline = gst_parse_launch(line.c_str(), &error);
        if (error != nullptr) {
            ADD_FAILURE() << line << ": " << error->message;
            g_error_free(error);
        }
        GstElement *out = gst_bin_get_by_name(GST_BIN(pipeline), "out");
        src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
        GstPad *pad = gst_element_get_static_pad(out, "sink");
        gst_pad_add_probe(
            pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
            Collector::probe, &collector, nullptr);
        gst_object_unref(pad);
        gst_object_unref(out);
    }
    ~Pipeline() {
        gst_element_set_state(pipeline, GST_STATE_NULL);
        // A pipeline without a framecastsrc (a producer) has no src.
        if (src != nullptr) {
            gst_object_unref(src);
        }
        gst_object_unref(pipeline);
    }
    Pipeline(const Pipeline &) = delete;
    Pipeline &operator=(const Pipeline &) = delete;

    // The view listens once start has run, that is when this returns.
    void play() {
        ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    }

    // EOS or the first error, whichever comes first; nullptr after the safety timeout.
    GstMessage *waitEnd() {
        GstBus *bus = gst_element_get_bus(pipeline);
        GstMessage *message = gst_bus_timed_pop_filtered(
            bus, kBusSafety, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
        gst_object_unref(bus);
        return message;
    }

    uint64_t stat(const char *name) const {
        GstStructure *stats = nullptr;
        g_object_get(src, "stats", &stats, nullptr);
        guint64 value = 0;
        gst_structure_get_uint64(stats, name, &value);
        gst_structure_free(stats);
        return value;
    }
};

std::string srcLine(int32_t channel, const std::string &properties) {
    return "framecastsrc name=src channel=" + std::to_string(channel) + " " + properties +
           " ! fakesink name=out sync=false";
}

struct Child {
    pid_t pid = -1;
};

Child spawnFramecast(const std::vector<std::string> &args) {
    std::vector<std::string> all{FRAMECAST_PATH, "--quiet"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &arg : all) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    Child child;
    EXPECT_EQ(posix_spawn(&child.pid, FRAMECAST_PATH, nullptr, nullptr, argv.data(), environ), 0);
    return child;
}

int waitChild(Child child) {
    int status = 0;
    waitpid(child.pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int runFramecast(const std::vector<std::string> &args) {
    return waitChild(spawnFramecast(args));
}

std::vector<uint32_t> readChecksums(const std::string &path) {
    std::vector<uint32_t> sums;
    std::ifstream in(path);
    for (uint32_t value = 0; in >> value;) {
        sums.push_back(value);
    }
    return sums;
}

std::vector<uint32_t> crcs(const std::vector<Frame> &frames, size_t from = 0) {
    std::vector<uint32_t> out;
    for (size_t i = from; i < frames.size(); i++) {
        out.push_back(frames[i].crc);
    }
    return out;
}

std::string tempPath(const char *name) {
    return std::string(g_get_tmp_dir()) + "/framecastsrc-" + std::to_string(getpid()) + "-" + name;
}

class SrcTest : public ::testing::Test {
protected:
    int32_t channel = rawchannel::freshChannel();
};

// framecast's own frames, every one of them, in order, with their timestamps.
struct StreamCase {
    const char *size;
    int width;
    int height;
    bool live;
};

class SrcStreamTest : public SrcTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(SrcStreamTest, FramecastFramesArriveExactAndEndInEos) {
    const StreamCase &c = GetParam();
    Pipeline p(
        srcLine(channel, std::string("framerate=25/1 is-live=") + (c.live ? "true" : "false")));
    p.play();
    std::string sums = tempPath("stream.crc");
    ASSERT_EQ(runFramecast({"--channel", std::to_string(channel), "--size", c.size, "--frames",
                            "30", "--fps", "0", "--pattern", "moving", "--checksums", sums}),
              0);
    GstMessage *end = p.waitEnd();
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(GST_MESSAGE_TYPE(end), GST_MESSAGE_EOS) << "the producer's stop ends the stream";
    gst_message_unref(end);

    std::vector<Frame> frames = p.collector.snapshot();
    std::vector<uint32_t> expected = readChecksums(sums);
    ASSERT_EQ(expected.size(), 30u);
    EXPECT_EQ(crcs(frames), expected);
    ASSERT_EQ(p.collector.sizes.size(), 1u);
    EXPECT_EQ(p.collector.sizes[0], std::make_pair(c.width, c.height));
    for (size_t i = 0; i < frames.size(); i++) {
        if (c.live) {
            ASSERT_TRUE(GST_CLOCK_TIME_IS_VALID(frames[i].pts));
            ASSERT_TRUE(i == 0 || frames[i].pts >= frames[i - 1].pts) << "frame " << i;
        } else {
            EXPECT_EQ(frames[i].pts, i * GST_SECOND / 25) << "frame " << i;
        }
    }
    EXPECT_EQ(p.stat("copied"), 30u);
    std::remove(sums.c_str());
}

INSTANTIATE_TEST_SUITE_P(Sizes, SrcStreamTest,
                         ::testing::Values(StreamCase{"64x48", 64, 48, false},
                                           StreamCase{"33x7", 33, 7, true},
                                           StreamCase{"1x1", 1, 1, false}),
                         [](const ::testing::TestParamInfo<StreamCase> &info) {
                             return std::to_string(info.param.width) + "x" +
                                    std::to_string(info.param.height) +
                                    (info.param.live ? "Live" : "");
                         });

// Downstream's pool pads every row and reads video meta: the rows land at its stride, and
// nothing of one row runs into the next.
GstPadProbeReturn offerPaddedPool(GstPad *, GstPadProbeInfo *info, gpointer) {
    GstQuery *query = GST_PAD_PROBE_INFO_QUERY(info);
    if (GST_QUERY_TYPE(query) != GST_QUERY_ALLOCATION) {
        return GST_PAD_PROBE_OK;
    }
    GstCaps *caps = nullptr;
    gst_query_parse_allocation(query, &caps, nullptr);
    GstVideoInfo video;
    if (caps == nullptr || !gst_video_info_from_caps(&video, caps)) {
        return GST_PAD_PROBE_OK;
    }
    GstVideoAlignment align;
    gst_video_alignment_reset(&align);
    align.padding_right = 12;
    gst_video_info_align(&video, &align);
    GstBufferPool *pool = gst_video_buffer_pool_new();
    GstStructure *config = gst_buffer_pool_get_config(pool);
    gst_buffer_pool_config_set_params(config, caps, guint(GST_VIDEO_INFO_SIZE(&video)), 0, 0);
    gst_buffer_pool_config_add_option(config, GST_BUFFER_POOL_OPTION_VIDEO_META);
    gst_buffer_pool_config_add_option(config, GST_BUFFER_POOL_OPTION_VIDEO_ALIGNMENT);
    gst_buffer_pool_config_set_video_alignment(config, &align);
    EXPECT_TRUE(gst_buffer_pool_set_config(pool, config));
    gst_query_add_allocation_pool(query, pool, guint(GST_VIDEO_INFO_SIZE(&video)), 0, 0);
    gst_query_add_allocation_meta(query, GST_VIDEO_META_API_TYPE, nullptr);
    gst_object_unref(pool);
    return GST_PAD_PROBE_HANDLED;
}

TEST_F(SrcTest, RowsLandAtDownstreamsStride) {
    Pipeline p(srcLine(channel, ""));
    GstElement *out = gst_bin_get_by_name(GST_BIN(p.pipeline), "out");
    GstPad *pad = gst_element_get_static_pad(out, "sink");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM, offerPaddedPool, nullptr, nullptr);
    GstPad *srcPad = gst_element_get_static_pad(p.src, "src");
    std::vector<gint> strides;
    gst_pad_add_probe(
        srcPad, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad *, GstPadProbeInfo *info, gpointer data) {
            GstVideoMeta *meta = gst_buffer_get_video_meta(GST_PAD_PROBE_INFO_BUFFER(info));
            static_cast<std::vector<gint> *>(data)->push_back(meta ? meta->stride[0] : 0);
            return GST_PAD_PROBE_OK;
        },
        &strides, nullptr);
    gst_object_unref(srcPad);
    gst_object_unref(pad);
    gst_object_unref(out);
    p.play();
    std::string sums = tempPath("stride.crc");
    ASSERT_EQ(runFramecast({"--channel", std::to_string(channel), "--size", "21x9", "--frames", "4",
                            "--fps", "0", "--pattern", "gradient", "--checksums", sums}),
              0);
    GstMessage *end = p.waitEnd();
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(GST_MESSAGE_TYPE(end), GST_MESSAGE_EOS);
    gst_message_unref(end);
    EXPECT_EQ(crcs(p.collector.snapshot()), readChecksums(sums));
    std::remove(sums.c_str());
    ASSERT_EQ(strides.size(), 4u);
    EXPECT_EQ(strides[0], (21 + 12) * 4) << "the buffers are downstream's, padded";
}

// framecastsink in one pipeline, framecastsrc in another: the same frames as videotestsrc
// gives directly, in the same format, and the sink's EOS is the source's. The odd width pads
// GStreamer's own rows of gray and BGR on both sides.
class SrcFromSinkTest : public SrcTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(SrcFromSinkTest, FramecastsinkStreamsIntoFramecastsrc) {
    const std::string source = std::string("videotestsrc num-buffers=12 pattern=smpte100 ! "
                                           "video/x-raw,format=") +
                               GetParam() + ",width=47,height=30";
    Pipeline reference(source + " ! fakesink name=out sync=false");
    reference.play();
    GstMessage *end = reference.waitEnd();
    ASSERT_NE(end, nullptr);
    gst_message_unref(end);

    Pipeline view(srcLine(channel, ""));
    view.play();
    Pipeline producer(source +
                      " ! framecastsink name=out sync=false channel=" + std::to_string(channel));
    producer.play();
    end = view.waitEnd();
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(GST_MESSAGE_TYPE(end), GST_MESSAGE_EOS);
    gst_message_unref(end);
    EXPECT_EQ(crcs(view.collector.snapshot()), crcs(reference.collector.snapshot()));
    ASSERT_EQ(reference.collector.snapshot().size(), 12u);
    EXPECT_EQ(view.collector.formats, std::vector<std::string>{GetParam()});
}

INSTANTIATE_TEST_SUITE_P(Formats, SrcFromSinkTest,
                         ::testing::Values("GRAY8", "GRAY16_LE", "BGR", "BGRA"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             return std::string(info.param);
                         });

// framecast --format in each format, one producer after another at one size and then at
// another: each start's bytes a pixel set the caps' format, a change of format alone
// renegotiates, and every frame arrives as framecast wrote it.
TEST_F(SrcTest, EachFormatSetsTheCapsAndChangesRenegotiate) {
    Pipeline p(srcLine(channel, "on-stop=wait"));
    p.play();
    struct Run {
        const char *format;
        const char *size;
        std::pair<int, int> caps;
        const char *capsFormat;
    } runs[] = {{"gray", "33x7", {33, 7}, "GRAY8"},
                {"gray16", "33x7", {33, 7}, "GRAY16_LE"},
                {"bgr", "33x7", {33, 7}, "BGR"},
                {"bgrx", "33x7", {33, 7}, "BGRA"},
                {"gray16", "20x10", {20, 10}, "GRAY16_LE"}};
    std::vector<uint32_t> expected;
    std::vector<std::pair<int, int>> sizes;
    std::vector<std::string> formats;
    for (const Run &run : runs) {
        std::string sums = tempPath("format.crc");
        ASSERT_EQ(runFramecast({"--channel", std::to_string(channel), "--size", run.size,
                                "--format", run.format, "--frames", "3", "--fps", "0", "--pattern",
                                "moving", "--checksums", sums}),
                  0)
            << run.format;
        std::vector<uint32_t> sent = readChecksums(sums);
        std::remove(sums.c_str());
        ASSERT_EQ(sent.size(), 3u) << run.format;
        expected.insert(expected.end(), sent.begin(), sent.end());
        sizes.push_back(run.caps);
        formats.emplace_back(run.capsFormat);
    }
    ASSERT_TRUE(p.collector.waitForFrames(expected.size()));
    EXPECT_EQ(crcs(p.collector.snapshot()), expected);
    std::lock_guard<std::mutex> lock(p.collector.mutex);
    EXPECT_EQ(p.collector.formats, formats);
    EXPECT_EQ(p.collector.sizes, sizes);
}

// With on-stop=wait producers come and go: each stream's frames follow the last, a new size
// renegotiates, and none of the stops ends the stream.
TEST_F(SrcTest, ProducersComeAndGoAndSizesRenegotiate) {
    Pipeline p(srcLine(channel, "on-stop=wait"));
    p.play();
    struct Run {
        const char *size;
        const char *frames;
        const char *pattern;
    };
    std::vector<uint32_t> expected;
    for (const Run &run : {Run{"64x48", "6", "bars"}, Run{"40x30", "5", "moving"},
                           Run{"40x30", "4", "gradient"}, Run{"64x48", "3", "moving"}}) {
        std::string sums = tempPath("run.crc");
        ASSERT_EQ(
            runFramecast({"--channel", std::to_string(channel), "--size", run.size, "--frames",
                          run.frames, "--fps", "0", "--pattern", run.pattern, "--checksums", sums}),
            0)
            << run.size;
        for (uint32_t sum : readChecksums(sums)) {
            expected.push_back(sum);
        }
        std::remove(sums.c_str());
    }
    ASSERT_TRUE(p.collector.waitForFrames(expected.size()));
    EXPECT_EQ(crcs(p.collector.snapshot()), expected);
    std::vector<std::pair<int, int>> sizes{{64, 48}, {40, 30}, {64, 48}};
    std::lock_guard<std::mutex> lock(p.collector.mutex);
    EXPECT_EQ(p.collector.sizes, sizes) << "caps change with the size only";
    EXPECT_FALSE(p.collector.eos);
}

// A producer killed mid-stream leaves its command and frame in the view; the next producer's
// take-over reaches the element, whose stream goes on with the new frames.
TEST_F(SrcTest, KilledProducerIsTakenOver) {
    Pipeline p(srcLine(channel, "on-stop=wait"));
    p.play();
    Child first = spawnFramecast({"--channel", std::to_string(channel), "--size", "32x24", "--fps",
                                  "200", "--frames", "100000"});
    ASSERT_TRUE(p.collector.waitForFrames(5));
    kill(first.pid, SIGKILL);
    ASSERT_EQ(waitChild(first), 128 + SIGKILL);
    size_t before = p.collector.snapshot().size();

    std::string sums = tempPath("takeover.crc");
    ASSERT_EQ(runFramecast({"--channel", std::to_string(channel), "--size", "32x24", "--frames",
                            "10", "--fps", "0", "--pattern", "gradient", "--checksums", sums}),
              0);
    std::vector<uint32_t> expected = readChecksums(sums);
    std::remove(sums.c_str());
    ASSERT_EQ(expected.size(), 10u);
    ASSERT_TRUE(p.collector.waitForFrames(before + 10));
    std::vector<Frame> frames = p.collector.snapshot();
    EXPECT_EQ(crcs(frames, frames.size() - 10), expected);
}

// What the element refuses, each posted as the error a GStreamer user looks for.
TEST_F(SrcTest, ErrorsForABusyChannelAndOtherPixelSizes) {
    // A second view on a channel that has one.
    {
        Pipeline first(srcLine(channel, ""));
        first.play();
        Pipeline second(srcLine(channel, ""));
        EXPECT_EQ(gst_element_set_state(second.pipeline, GST_STATE_PLAYING),
                  GST_STATE_CHANGE_FAILURE);
        GstMessage *end = second.waitEnd();
        ASSERT_NE(end, nullptr);
        GError *error = nullptr;
        gst_message_parse_error(end, &error, nullptr);
        EXPECT_TRUE(g_error_matches(error, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_BUSY))
            << error->message;
        g_error_free(error);
        gst_message_unref(end);
    }
    // Five bytes a pixel, which name no format, and gray that downstream does not take: the
    // start and render are acknowledged, no buffer goes out, and the pipeline fails with a
    // word.
    struct Refusal {
        const char *downstream;
        int32_t bytesPerPixel;
        const char *message;
    } refusals[] = {
        {"", 5,
         "sends frames of 5 bytes a pixel: only 1 (GRAY8), 2 (GRAY16_LE), 3 (BGR) and 4 (BGRx) "
         "are supported"},
        {"video/x-raw,format=BGRA ! ", 1, "downstream takes no GRAY8 at 8x8"},
    };
    for (const Refusal &refusal : refusals) {
        int32_t number = rawchannel::freshChannel();
        Pipeline p("framecastsrc name=src channel=" + std::to_string(number) + " ! " +
                   refusal.downstream + "fakesink name=out sync=false");
        p.play();
        fc_producer *producer = nullptr;
        ASSERT_EQ(fc_open(number, &producer), FC_OK);
        void *image = nullptr;
        ASSERT_EQ(fc_create_image(producer, 8 * 8 * refusal.bytesPerPixel, &image), FC_OK);
        EXPECT_EQ(fc_start(producer, 8, 8, refusal.bytesPerPixel, 20000), FC_OK);
        EXPECT_EQ(fc_render(producer, 20000), FC_OK) << "its frames are acknowledged, not pushed";
        GstMessage *end = p.waitEnd();
        ASSERT_NE(end, nullptr);
        ASSERT_EQ(GST_MESSAGE_TYPE(end), GST_MESSAGE_ERROR);
        GError *error = nullptr;
        gst_message_parse_error(end, &error, nullptr);
        EXPECT_TRUE(g_error_matches(error, GST_STREAM_ERROR, GST_STREAM_ERROR_FORMAT));
        EXPECT_NE(std::string(error->message).find(refusal.message), std::string::npos)
            << error->message;
        g_error_free(error);
        gst_message_unref(end);
        EXPECT_TRUE(p.collector.snapshot().empty());
        fc_close(producer);
    }
}

// A render that waits for a blocked downstream is answered as soon as the element goes down,
// and the channel is free again afterwards. The producer's timeout is far longer than
// any wait here: an acknowledgement that came only by it would fail the test.
TEST_F(SrcTest, GoingDownNeverWaitsForTheProducerOrDownstream) {
    // Not live and only PAUSED: the first frame prerolls the sink, and the streaming thread
    // then waits there, so the second frame waits for a push that does not come.
    auto p = std::make_unique<Pipeline>(srcLine(channel, ""));
    ASSERT_NE(gst_element_set_state(p->pipeline, GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
    fc_producer *producer = nullptr;
    ASSERT_EQ(fc_open(channel, &producer), FC_OK);
    void *image = nullptr;
    ASSERT_EQ(fc_create_image(producer, 16 * 16 * 4, &image), FC_OK);
    ASSERT_EQ(fc_start(producer, 16, 16, 4, 60000), FC_OK);
    ASSERT_EQ(fc_render(producer, 60000), FC_OK);
    fc_result second = FC_ERROR;
    std::thread render([&] { second = fc_render(producer, 60000); });
    auto deadline = std::chrono::steady_clock::now() + kSafety;
    while (p->stat("received") < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(p->stat("received"), 2u);
    EXPECT_EQ(gst_element_set_state(p->pipeline, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
    render.join();
    // Answered at once either way: acknowledged, or quit reached the block before the mark.
    EXPECT_TRUE(second == FC_OK || second == FC_CHANNEL_GONE) << fc_result_text(second);
    EXPECT_EQ(fc_render(producer, 60000), FC_CHANNEL_GONE) << "the view has quit";
    fc_close(producer);

    // The names went with the view: a new one listens on the same channel.
    p = std::make_unique<Pipeline>(srcLine(channel, ""));
    p->play();
    EXPECT_EQ(runFramecast({"--channel", std::to_string(channel), "--size", "8x8", "--frames", "2",
                            "--fps", "0"}),
              0);
    GstMessage *end = p->waitEnd();
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(GST_MESSAGE_TYPE(end), GST_MESSAGE_EOS);
    gst_message_unref(end);
}

// Live: frames that come while PAUSED are acknowledged and dropped at once; once PLAYING,
// each carries the running time of its arrival.
TEST_F(SrcTest, LiveDropsWhilePausedAndStampsArrival) {
    Pipeline p(srcLine(channel, "is-live=true"));
    ASSERT_NE(gst_element_set_state(p.pipeline, GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
    fc_producer *producer = nullptr;
    ASSERT_EQ(fc_open(channel, &producer), FC_OK);
    void *image = nullptr;
    ASSERT_EQ(fc_create_image(producer, 16 * 16 * 4, &image), FC_OK);
    ASSERT_EQ(fc_start(producer, 16, 16, 4, 60000), FC_OK);
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(fc_render(producer, 60000), FC_OK);
    }
    EXPECT_EQ(p.stat("dropped"), 3u);
    EXPECT_TRUE(p.collector.snapshot().empty());

    // A live pipeline reaches PLAYING with its first buffer; its clock runs already.
    p.play();
    GstClockTime base = gst_element_get_base_time(p.pipeline);
    GstClock *clock = gst_element_get_clock(p.pipeline);
    GstClockTime before = gst_clock_get_time(clock) - base;
    memset(image, 0x5a, 16 * 16 * 4);
    ASSERT_EQ(fc_render(producer, 60000), FC_OK);
    GstClockTime after = gst_clock_get_time(clock) - base;
    gst_object_unref(clock);
    ASSERT_TRUE(p.collector.waitForFrames(1));
    Frame frame = p.collector.snapshot()[0];
    EXPECT_GE(frame.pts, before);
    EXPECT_LE(frame.pts, after);
    std::vector<uint8_t> expected(16 * 16 * 4, 0x5a);
    EXPECT_EQ(frame.crc, rawchannel::crc32(expected.data(), expected.size()));
    fc_close(producer);
}

// After EOS nothing pushes frames any more: a later producer's renders are answered and
// dropped, also after the pipeline was paused and played again.
TEST_F(SrcTest, AfterEosRendersAreAnsweredAndDropped) {
    Pipeline p(srcLine(channel, "is-live=true"));
    p.play();
    ASSERT_EQ(runFramecast({"--channel", std::to_string(channel), "--size", "8x8", "--frames", "3",
                            "--fps", "0"}),
              0);
    GstMessage *end = p.waitEnd();
    ASSERT_NE(end, nullptr);
    ASSERT_EQ(GST_MESSAGE_TYPE(end), GST_MESSAGE_EOS);
    gst_message_unref(end);
    ASSERT_NE(gst_element_set_state(p.pipeline, GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
    p.play();

    fc_producer *producer = nullptr;
    ASSERT_EQ(fc_open(channel, &producer), FC_OK);
    void *image = nullptr;
    ASSERT_EQ(fc_create_image(producer, 8 * 8 * 4, &image), FC_OK);
    ASSERT_EQ(fc_start(producer, 8, 8, 4, 60000), FC_OK);
    EXPECT_EQ(fc_render(producer, 60000), FC_OK);
    EXPECT_EQ(fc_stop(producer, 60000), FC_OK);
    fc_close(producer);
    EXPECT_EQ(p.collector.snapshot().size(), 3u);
    EXPECT_EQ(p.stat("dropped"), 1u);
}

// The device provider lists the channels where a view listens, each device a framecastsink
// for its channel; while monitored, views that come and go are added and removed.
TEST_F(SrcTest, DevicesAreTheListeningViews) {
    Pipeline view(srcLine(channel, ""));
    view.play();

    GstDeviceProvider *provider =
        gst_device_provider_factory_get_by_name("framecastdeviceprovider");
    ASSERT_NE(provider, nullptr);
    GstDevice *found = nullptr;
    GList *devices = gst_device_provider_get_devices(provider);
    for (GList *item = devices; item != nullptr; item = item->next) {
        GstStructure *properties = gst_device_get_properties(GST_DEVICE(item->data));
        gint number = 0;
        if (gst_structure_get_int(properties, "framecast.channel", &number) && number == channel) {
            found = GST_DEVICE(gst_object_ref(item->data));
        }
        gst_structure_free(properties);
    }
    g_list_free_full(devices, gst_object_unref);
    ASSERT_NE(found, nullptr) << "channel " << channel << " not listed";
    EXPECT_TRUE(gst_device_has_classes(found, "Video/Sink"));

    // The device's element streams into the view it names.
    GstElement *pipeline = gst_pipeline_new(nullptr);
    GstElement *test = gst_element_factory_make("videotestsrc", nullptr);
    g_object_set(test, "num-buffers", 3, nullptr);
    GstElement *caps = gst_element_factory_make("capsfilter", nullptr);
    GstCaps *bgra = gst_caps_from_string("video/x-raw,format=BGRA,width=8,height=8");
    g_object_set(caps, "caps", bgra, nullptr);
    gst_caps_unref(bgra);
    GstElement *sink = gst_device_create_element(found, nullptr);
    ASSERT_NE(sink, nullptr);
    gst_bin_add_many(GST_BIN(pipeline), test, caps, sink, nullptr);
    ASSERT_TRUE(gst_element_link_many(test, caps, sink, nullptr));
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstMessage *end = view.waitEnd();
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(GST_MESSAGE_TYPE(end), GST_MESSAGE_EOS);
    gst_message_unref(end);
    EXPECT_EQ(view.collector.snapshot().size(), 3u);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    gst_object_unref(found);

    GstDeviceMonitor *monitor = gst_device_monitor_new();
    gst_device_monitor_add_filter(monitor, "Video/Sink", nullptr);
    ASSERT_TRUE(gst_device_monitor_start(monitor));
    GstBus *bus = gst_device_monitor_get_bus(monitor);
    int32_t later = rawchannel::freshChannel();
    // The device of the given channel coming or going, or nothing within the safety timeout.
    auto waitFor = [&](GstMessageType type) {
        for (;;) {
            GstMessage *message = gst_bus_timed_pop_filtered(bus, kBusSafety, type);
            if (message == nullptr) {
                return false;
            }
            GstDevice *device = nullptr;
            if (type == GST_MESSAGE_DEVICE_ADDED) {
                gst_message_parse_device_added(message, &device);
            } else {
                gst_message_parse_device_removed(message, &device);
            }
            GstStructure *properties = gst_device_get_properties(device);
            gint number = 0;
            bool match =
                gst_structure_get_int(properties, "framecast.channel", &number) && number == later;
            gst_structure_free(properties);
            gst_object_unref(device);
            gst_message_unref(message);
            if (match) {
                return true;
            }
        }
    };
    {
        Pipeline second(srcLine(later, ""));
        second.play();
        EXPECT_TRUE(waitFor(GST_MESSAGE_DEVICE_ADDED));
    }
    EXPECT_TRUE(waitFor(GST_MESSAGE_DEVICE_REMOVED));
    gst_object_unref(bus);
    gst_device_monitor_stop(monitor);
    gst_object_unref(monitor);
    gst_object_unref(provider);
}

}  // namespace

int main(int argc, char **argv) {
    // A registry of this process's own: a stale cache would hide the plugin just built.
    std::string registry = tempPath("registry.bin");
    g_setenv("GST_REGISTRY", registry.c_str(), TRUE);
    gst_init(&argc, &argv);
    ::testing::InitGoogleTest(&argc, argv);
    int result = RUN_ALL_TESTS();
    std::remove(registry.c_str());
    return result;
}

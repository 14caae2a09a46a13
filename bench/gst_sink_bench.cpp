// framecastsink behind videoconvert, against the other ways out of a pipeline in the same
// place: frames a second and processor time a frame of the whole process. The view is the
// tests' fake view, a thread here that maps the frame segment and acknowledges each command
// at once without reading the frames, so the figures are the sink's side alone.
//
//   bench_gst_sink NAME SINK WIDTH HEIGHT FRAMES
//
// SINK is one of
//   fakesink            the floor: the frames go nowhere
//   framecastsink       with its pool, upstream writing into the frame segment
//   framecastsink-copy  force-copy=true: every frame copied into the segment
//   appsink             the application pulls each sample in the streaming thread
//   shmsink             into shared memory, read by shmsrc ! fakesink in this process
// NAME names the result. Prints one BENCH line.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "bench_util.h"
#include "fake_view.h"

#include <gst/gst.h>

namespace {

// The application's side of appsink: each sample taken as it comes, and let go.
GstFlowReturn pullSample(GstElement *app, gpointer data) {
    GstSample *sample = nullptr;
    g_signal_emit_by_name(app, "pull-sample", &sample);
    if (!sample) {
        return GST_FLOW_ERROR;
    }
    ++*static_cast<std::atomic<int> *>(data);
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

double processorSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char **argv) {
    gst_init(&argc, &argv);
    if (argc != 6) {
        std::fprintf(stderr, "usage: bench_gst_sink NAME SINK WIDTH HEIGHT FRAMES\n");
        return 2;
    }
    const std::string label = argv[1];
    const std::string sink = argv[2];
    const int width = std::atoi(argv[3]);
    const int height = std::atoi(argv[4]);
    const int frames = std::atoi(argv[5]);
    const int channel = 9000000 + int(getpid() % 100000);
    FakeView view(channel, Frames::unread);
    if (!view.created()) {
        std::fprintf(stderr, "bench_gst_sink: cannot create the view's channel %d\n", channel);
        return 1;
    }
    const std::string socket = "/tmp/bench_gst_sink." + std::to_string(getpid());
    const std::string frameCaps = "video/x-raw,format=BGRx,width=" + std::to_string(width) +
                                  ",height=" + std::to_string(height) + ",framerate=30/1";
    std::string element;
    if (sink == "fakesink") {
        element = "fakesink";
    } else if (sink == "framecastsink" || sink == "framecastsink-copy") {
        element = "framecastsink channel=" + std::to_string(channel) +
                  (sink == "framecastsink-copy" ? " force-copy=true" : "");
    } else if (sink == "appsink") {
        element = "appsink name=app emit-signals=true max-buffers=1";
    } else if (sink == "shmsink") {
        // Room for a few frames: the reader holds one while the sink writes the next. Waiting
        // for the reader's connection stalled with both pipelines in this process; the
        // frames sent before it connects are written and dropped.
        element = "shmsink socket-path=" + socket +
                  " shm-size=" + std::to_string(size_t(width) * height * 4 * 4) +
                  " wait-for-connection=false";
    } else {
        std::fprintf(stderr, "bench_gst_sink: unknown sink %s\n", sink.c_str());
        return 2;
    }
    const std::string launch =
        "videotestsrc num-buffers=" + std::to_string(frames) +
        " pattern=ball ! video/x-raw,format=I420,width=" + std::to_string(width) +
        ",height=" + std::to_string(height) + ",framerate=30/1 ! videoconvert ! " + frameCaps +
        " ! " + element + " sync=false";
    GError *error = nullptr;
    GstElement *pipeline = gst_parse_launch(launch.c_str(), &error);
    if (!pipeline) {
        std::fprintf(stderr, "bench_gst_sink: %s: %s\n", launch.c_str(),
                     error ? error->message : "cannot parse");
        return 1;
    }
    std::atomic<int> pulled{0};
    if (GstElement *app = gst_bin_get_by_name(GST_BIN(pipeline), "app")) {
        g_signal_connect(app, "new-sample", G_CALLBACK(pullSample), &pulled);
        gst_object_unref(app);
    }
    GstElement *reader = nullptr;
    if (sink == "shmsink") {
        // The socket exists once shmsink has started.
        gst_element_set_state(pipeline, GST_STATE_READY);
        const std::string read = "shmsrc socket-path=" + socket + " is-live=false ! " + frameCaps +
                                 " ! fakesink sync=false";
        reader = gst_parse_launch(read.c_str(), &error);
        if (!reader) {
            std::fprintf(stderr, "bench_gst_sink: %s: %s\n", read.c_str(),
                         error ? error->message : "cannot parse");
            return 1;
        }
    }
    const double cpuBefore = processorSeconds();
    const auto begin = std::chrono::steady_clock::now();
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    if (reader) {
        gst_element_set_state(reader, GST_STATE_PLAYING);
    }
    GstBus *bus = gst_element_get_bus(pipeline);
    GstMessage *end = gst_bus_timed_pop_filtered(
        bus, 600 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    const double cpu = processorSeconds() - cpuBefore;
    const bool finished = end && GST_MESSAGE_TYPE(end) == GST_MESSAGE_EOS;
    if (!finished) {
        std::fprintf(stderr, "bench_gst_sink: %s did not reach EOS\n", launch.c_str());
    }
    if (end) {
        gst_message_unref(end);
    }
    gst_object_unref(bus);
    // The reader first: shmsink waits for it to let go of what it holds.
    if (reader) {
        gst_element_set_state(reader, GST_STATE_NULL);
        gst_object_unref(reader);
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    if (sink == "appsink" && pulled.load() != frames) {
        std::fprintf(stderr, "bench_gst_sink: appsink gave %d samples of %d\n", pulled.load(),
                     frames);
        return 1;
    }
    if (!finished) {
        return 1;
    }
    bench::Record("gst." + label)
        .add("width", int64_t(width))
        .add("height", int64_t(height))
        .add("frames", int64_t(frames))
        .add("per_second", frames / seconds)
        .add("cpu_ms_per_frame", cpu * 1000.0 / frames)
        .print();
    return 0;
}

// framecastsink behind videoconvert, against the other ways out of a pipeline in the same
// place: frames a second and processor time a frame of the whole process. The view is a
// thread here that maps the frame segment and acknowledges each command at once, so the
// figures are the sink's side alone.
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
#include "win32.h"

#include <gst/gst.h>

namespace {

struct Block {
    volatile uint32_t command;
    volatile int32_t width;
    volatile int32_t height;
    volatile int32_t bytesPerPixel;
};

// The view's side of the channel: what init creates, and a worker that maps the segment on
// start and acknowledges every command.
class AckingView {
public:
    explicit AckingView(int channel) : channel_(channel) {
        block_ = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(Block),
                                    name("swt_event_data_").c_str());
        view_ = block_ ? static_cast<Block *>(
                             MapViewOfFile(block_, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(Block)))
                       : nullptr;
        command_ = CreateEventA(nullptr, FALSE, FALSE, name("swt_event_").c_str());
        ack_ = CreateEventA(nullptr, FALSE, FALSE, name("swt_ack_").c_str());
        if (view_ && command_ && ack_) {
            worker_ = std::thread(&AckingView::run, this);
        }
    }
    ~AckingView() {
        stopping_ = true;
        if (worker_.joinable()) {
            worker_.join();
        }
        unmapImage();
        if (view_) {
            UnmapViewOfFile(view_);
        }
        for (HANDLE h : {block_, command_, ack_}) {
            if (h) {
                CloseHandle(h);
            }
        }
    }
    AckingView(const AckingView &) = delete;
    AckingView &operator=(const AckingView &) = delete;
    bool ready() const { return worker_.joinable(); }

private:
    std::string name(const char *prefix) const { return prefix + std::to_string(channel_); }

    void unmapImage() {
        if (image_) {
            UnmapViewOfFile(image_);
            image_ = nullptr;
        }
        if (imageMapping_) {
            CloseHandle(imageMapping_);
            imageMapping_ = nullptr;
        }
    }

    void run() {
        while (!stopping_) {
            if (WaitForSingleObject(command_, 20) != WAIT_OBJECT_0) {
                continue;
            }
            // As the library's worker: the code without the done mark is carried out, and the
            // code read is marked done before the acknowledgement, unless it changed meanwhile.
            uint32_t read = __atomic_load_n(&view_->command, __ATOMIC_SEQ_CST);
            uint32_t code = read & ~0x80000000u;
            if (code == 1) {
                unmapImage();
                imageMapping_ =
                    OpenFileMappingA(FILE_MAP_READ, FALSE, name("swt_image_data_").c_str());
                size_t bytes =
                    size_t(view_->width) * size_t(view_->height) * size_t(view_->bytesPerPixel);
                image_ = imageMapping_ ? MapViewOfFile(imageMapping_, FILE_MAP_READ, 0, 0, bytes)
                                       : nullptr;
            } else if (code == 3) {
                unmapImage();
            }
            __atomic_compare_exchange_n(&view_->command, &read, read | 0x80000000u, false,
                                        __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
            SetEvent(ack_);
        }
    }

    int channel_;
    HANDLE block_ = nullptr;
    Block *view_ = nullptr;
    HANDLE command_ = nullptr;
    HANDLE ack_ = nullptr;
    HANDLE imageMapping_ = nullptr;
    void *image_ = nullptr;
    std::atomic<bool> stopping_{false};
    std::thread worker_;
};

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
    AckingView view(channel);
    if (!view.ready()) {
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

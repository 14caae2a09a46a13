// framecastsink behind videoconvert, against fakesink in the same place: frames a second
// and processor time a frame of the whole pipeline, in this process. The view is a thread
// here that maps the frame segment and acknowledges each command at once, so the figures
// are the sink's side alone.
//
//   bench_gst_sink NAME SINK WIDTH HEIGHT FRAMES
//
// SINK is fakesink or framecastsink; NAME names the result (the copying plugin is the same
// binary run with another GST_PLUGIN_PATH). Prints one BENCH line.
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
    std::string options = sink == "framecastsink" ? " channel=" + std::to_string(channel) : "";
    char launch[512];
    std::snprintf(
        launch, sizeof launch,
        "videotestsrc num-buffers=%d pattern=ball ! video/x-raw,format=I420,width=%d,height=%d,"
        "framerate=30/1 ! videoconvert ! video/x-raw,format=BGRx ! %s sync=false%s",
        frames, width, height, sink.c_str(), options.c_str());
    GError *error = nullptr;
    GstElement *pipeline = gst_parse_launch(launch, &error);
    if (!pipeline) {
        std::fprintf(stderr, "bench_gst_sink: %s\n", error ? error->message : launch);
        return 1;
    }
    const double cpuBefore = processorSeconds();
    const auto begin = std::chrono::steady_clock::now();
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus *bus = gst_element_get_bus(pipeline);
    GstMessage *end = gst_bus_timed_pop_filtered(
        bus, 600 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    const double cpu = processorSeconds() - cpuBefore;
    const bool finished = end && GST_MESSAGE_TYPE(end) == GST_MESSAGE_EOS;
    if (!finished) {
        std::fprintf(stderr, "bench_gst_sink: %s did not reach EOS\n", launch);
    }
    if (end) {
        gst_message_unref(end);
    }
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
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

// The display floor: how many frames a second a native X11 client puts on a window of the
// frame's size, on the X server of $DISPLAY, through MIT-SHM. Each frame is copied into
// the shared image first, as any view must copy a frame that it may read only during its
// callback, and XSync waits until the server has drawn it. No widget can paint faster on
// that server.
//
//   bench_display_floor WIDTH HEIGHT SECONDS NAME [FPS]
//
// With FPS the frames come at that rate instead, each at its time as a producer's render
// would, and the figures are each frame's latency from its time to the end of its XSync:
// the floor of any view's latency from render to the pixels on the server.
//
// The frames are framecast's moving pattern, a few of them in turn.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include "bench_util.h"
#include "patterns.h"

namespace {

const int kFrames = 4;
const int kWarmupFrames = 10;

[[noreturn]] void die(const char *what) {
    fprintf(stderr, "bench_display_floor: %s\n", what);
    exit(1);
}

// A window of the given size at the screen's top left corner, mapped and shown.
Window openWindow(Display *display, int width, int height) {
    const int screen = DefaultScreen(display);
    if (DisplayWidth(display, screen) < width || DisplayHeight(display, screen) < height) {
        die("the screen is smaller than the frame: the server would draw only part of it");
    }
    Window window =
        XCreateSimpleWindow(display, RootWindow(display, screen), 0, 0,
                            static_cast<unsigned>(width), static_cast<unsigned>(height), 0, 0, 0);
    XSelectInput(display, window, ExposureMask);
    XMapWindow(display, window);
    XEvent event;
    do {
        XNextEvent(display, &event);
    } while (event.type != Expose);
    return window;
}

// A shared image of the frame's size in the screen's 32-bit pixel layout, which on a
// little-endian server is the frame's own B, G, R, A byte order.
XImage *sharedImage(Display *display, int width, int height, XShmSegmentInfo *shm) {
    const int screen = DefaultScreen(display);
    XImage *image =
        XShmCreateImage(display, DefaultVisual(display, screen),
                        static_cast<unsigned>(DefaultDepth(display, screen)), ZPixmap, nullptr, shm,
                        static_cast<unsigned>(width), static_cast<unsigned>(height));
    if (!image || image->bits_per_pixel != 32 || image->bytes_per_line != width * 4) {
        die("the screen's pixels are not 32 bits in packed rows");
    }
    shm->shmid =
        shmget(IPC_PRIVATE, static_cast<size_t>(image->bytes_per_line) * height, IPC_CREAT | 0600);
    if (shm->shmid < 0) {
        die("shmget failed");
    }
    shm->shmaddr = image->data = static_cast<char *>(shmat(shm->shmid, nullptr, 0));
    shm->readOnly = False;
    if (image->data == reinterpret_cast<char *>(-1) || !XShmAttach(display, shm)) {
        die("the shared image could not be attached");
    }
    XSync(display, False);
    // Gone once both sides have detached.
    shmctl(shm->shmid, IPC_RMID, nullptr);
    return image;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 5 && argc != 6) {
        fprintf(stderr, "usage: bench_display_floor WIDTH HEIGHT SECONDS NAME [FPS]\n");
        return 2;
    }
    const int width = atoi(argv[1]);
    const int height = atoi(argv[2]);
    const double seconds = atof(argv[3]);
    const double fps = argc == 6 ? atof(argv[5]) : 0;
    if (width <= 0 || height <= 0 || !(seconds > 0) || (argc == 6 && !(fps > 0))) {
        fprintf(stderr, "bench_display_floor: bad size, seconds or rate\n");
        return 2;
    }
    Display *display = XOpenDisplay(nullptr);
    if (!display) {
        die("cannot open the display");
    }
    if (!XShmQueryExtension(display)) {
        die("the X server has no MIT-SHM");
    }
    const size_t bytes = static_cast<size_t>(width) * height * 4;
    std::vector<std::vector<uint8_t>> frames(kFrames, std::vector<uint8_t>(bytes));
    for (int i = 0; i < kFrames; ++i) {
        fillPattern(Pattern::moving, frames[i].data(), width, height, static_cast<uint32_t>(i));
    }
    Window window = openWindow(display, width, height);
    XShmSegmentInfo shm{};
    XImage *image = sharedImage(display, width, height, &shm);
    GC gc = XCreateGC(display, window, 0, nullptr);

    auto put = [&](long index) {
        memcpy(image->data, frames[static_cast<size_t>(index % kFrames)].data(), bytes);
        XShmPutImage(display, window, gc, image, 0, 0, 0, 0, static_cast<unsigned>(width),
                     static_cast<unsigned>(height), False);
        XSync(display, False);
    };
    for (long i = 0; i < kWarmupFrames; ++i) {
        put(i);
    }
    std::vector<int64_t> samples;
    const int64_t begin = bench::nowNs();
    const int64_t deadline = begin + static_cast<int64_t>(seconds * 1e9);
    int64_t t0 = begin;
    if (fps > 0) {
        for (long i = 0; t0 < deadline || samples.size() < 3; ++i) {
            const int64_t due = begin + static_cast<int64_t>(static_cast<double>(i) * 1e9 / fps);
            std::this_thread::sleep_for(std::chrono::nanoseconds(due - bench::nowNs()));
            const int64_t ready = bench::nowNs();
            put(i);
            t0 = bench::nowNs();
            samples.push_back(t0 - ready);
        }
    } else {
        for (long i = 0; t0 < deadline || samples.size() < 3; ++i) {
            put(i);
            const int64_t t1 = bench::nowNs();
            samples.push_back(t1 - t0);
            t0 = t1;
        }
    }
    const double elapsed = static_cast<double>(t0 - begin);

    XShmDetach(display, &shm);
    XDestroyImage(image);
    shmdt(shm.shmaddr);
    XFreeGC(display, gc);
    XDestroyWindow(display, window);
    XCloseDisplay(display);

    bench::Record(argv[4])
        .add("width", static_cast<int64_t>(width))
        .add("height", static_cast<int64_t>(height))
        .add("fps", fps)
        .add("frames", static_cast<int64_t>(samples.size()))
        .add("per_second", static_cast<double>(samples.size()) * 1e9 / elapsed)
        .addLatencies(samples)
        .print();
    return 0;
}

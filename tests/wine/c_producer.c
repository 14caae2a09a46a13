/* A Windows producer in plain C against the SDK's DLL (or, built so, its static archive):
 *   c_producer CHANNEL FRAMES
 * starts with frame 0 of 64x32 BGRA and renders frames 1 to FRAMES, frame k's byte i being
 * (i * 31 + k * 7) % 256, then stops. Prints "start C", "render C" for each frame sent, C
 * being the frame's FNV-1a in hex, and "stop"; or the SDK's words for what failed. */
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>

#include <framecaster_producer.h>

enum { WIDTH = 64, HEIGHT = 32, BYTES = WIDTH * HEIGHT * 4, TIMEOUT_MS = 5000 };

static uint64_t fnv1a(const unsigned char *bytes, size_t count) {
    uint64_t hash = 1469598103934665603ull;
    for (size_t i = 0; i < count; ++i) {
        hash = (hash ^ bytes[i]) * 1099511628211ull;
    }
    return hash;
}

static void fill(unsigned char *frame, int k) {
    for (int i = 0; i < BYTES; ++i) {
        frame[i] = (unsigned char)((i * 31 + k * 7) % 256);
    }
}

static int failed(const char *what, fc_result result) {
    printf("%s: %s\n", what, fc_result_text(result));
    return 1;
}

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: c_producer CHANNEL FRAMES\n");
        return 2;
    }
    int32_t channel = (int32_t)strtol(argv[1], NULL, 10);
    int frames = atoi(argv[2]);
    fc_producer *producer = NULL;
    fc_result result = fc_open(channel, &producer);
    if (result != FC_OK) {
        return failed("open", result);
    }
    void *memory = NULL;
    result = fc_create_image(producer, BYTES, &memory);
    unsigned char *frame = memory;
    for (int k = 0; k <= frames && result == FC_OK; ++k) {
        fill(frame, k);
        result = k == 0 ? fc_start(producer, WIDTH, HEIGHT, 4, TIMEOUT_MS)
                        : fc_render(producer, TIMEOUT_MS);
        if (result == FC_OK) {
            printf("%s %016" PRIx64 "\n", k == 0 ? "start" : "render", fnv1a(frame, BYTES));
        }
    }
    if (result == FC_OK) {
        result = fc_stop(producer, TIMEOUT_MS);
    }
    fc_close(producer);
    if (result != FC_OK) {
        return failed("stream", result);
    }
    printf("stop\n");
    return 0;
}

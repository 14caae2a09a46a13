/* A producer as a user writes it in plain C against the installed SDK:
 *   producer CHANNEL FRAMES
 * streams FRAMES frames of 64x32 BGRA, frame k's byte i being (i * 31 + k * 7) % 256, then
 * stops. Prints "sent FRAMES" or the SDK's words for what failed. */
#include <stdio.h>
#include <stdlib.h>

#include <framecaster_producer.h>

enum { WIDTH = 64, HEIGHT = 32, TIMEOUT_MS = 5000 };

static int failed(const char *what, fc_result result) {
    fprintf(stderr, "producer: %s: %s\n", what, fc_result_text(result));
    return 1;
}

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: producer CHANNEL FRAMES\n");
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
    result = fc_create_image(producer, WIDTH * HEIGHT * 4, &memory);
    if (result == FC_OK) {
        result = fc_start(producer, WIDTH, HEIGHT, 4, TIMEOUT_MS);
    }
    unsigned char *frame = memory;
    for (int k = 0; k < frames && result == FC_OK; ++k) {
        for (int i = 0; i < WIDTH * HEIGHT * 4; ++i) {
            frame[i] = (unsigned char)((i * 31 + k * 7) % 256);
        }
        result = fc_render(producer, TIMEOUT_MS);
    }
    if (result == FC_OK) {
        result = fc_stop(producer, TIMEOUT_MS);
    }
    fc_close(producer);
    if (result != FC_OK) {
        return failed("stream", result);
    }
    printf("sent %d\n", frames);
    return 0;
}

/* The C producer of README.md and docs/sdk.md, whole: streams a moving gradient of 640 x 480
 * pixels into the view listening on CHANNEL, waiting up to WAIT seconds for it to listen.
 *
 *   cc examples/producer.c -o producer $(pkg-config --cflags --libs framecaster-producer)
 *   ./producer CHANNEL [WAIT [FRAMES]]
 *
 * Exit code 0 when the stream went through, 1 when the channel could not be opened or the
 * view stopped answering. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <framecaster_producer.h>

/* Frame i: B G R A bytes, a gradient that moves one pixel a frame. */
static void fill(void *frame, int width, int height, int i) {
    uint8_t *pixel = frame;
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++, pixel += 4) {
            pixel[0] = (uint8_t)(x + i);
            pixel[1] = (uint8_t)y;
            pixel[2] = (uint8_t)(x + y - i);
            pixel[3] = 255;
        }
    }
}

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s CHANNEL [WAIT [FRAMES]]\n", argv[0]);
        return 2;
    }
    int32_t channel = (int32_t)strtol(argv[1], NULL, 10);
    uint32_t wait_ms = argc > 2 ? (uint32_t)(atof(argv[2]) * 1000) : 0;
    int frames = argc > 3 ? atoi(argv[3]) : 100;

    /* [doc:outline:begin] */
    fc_producer *producer;
    fc_result result = fc_open_wait(channel, wait_ms, &producer);  /* waits for the view */
    if (result != FC_OK) {  /* FC_NO_VIEW: none listened in time; FC_IN_USE: another producer has it */
        fprintf(stderr, "channel %d: %s\n", (int)channel, fc_result_text(result));
        return 1;
    }
    void *frame;
    fc_create_image(producer, 640 * 480 * 4, &frame);  /* stops what a killed producer left in the view */
    fc_start(producer, 640, 480, 4, 2000);             /* every command waits for the view, 2 s at most */
    for (int i = 0; i < frames && result == FC_OK; i++) {
        fill(frame, 640, 480, i);                      /* the view's render of frame i-1 has returned */
        result = fc_render(producer, 2000);
    }
    fc_stop(producer, 2000);
    fc_close(producer);
    /* [doc:outline:end] */
    if (result != FC_OK) {
        fprintf(stderr, "channel %d: %s\n", (int)channel, fc_result_text(result));
        return 1;
    }
    printf("sent %d frames\n", frames);
    return 0;
}

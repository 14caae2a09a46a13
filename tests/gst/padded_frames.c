/* Pushes frames whose rows are padded into framecastsink through gstcheck's harness: each
 * buffer carries a GstVideoMeta with the given row stride and plane offset, and its padding
 * and the bytes before the plane are filled with a marker that must never reach the view.
 * The packed frames, as the view should see them, are written to PACKED_FILE.
 *
 *   padded_frames CHANNEL WIDTH HEIGHT STRIDE OFFSET FRAMES PACKED_FILE
 *
 * Exits 0 when every frame and EOS were accepted, 1 otherwise, 2 on bad arguments. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <gst/check/gstharness.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#define MARKER 0xEE

static guint8 pixel_byte(int frame, int x, int y, int channel) {
    return (guint8)(frame * 31 + x * 7 + y * 13 + channel * 64);
}

int main(int argc, char **argv) {
    if (argc != 8) {
        fprintf(stderr,
                "usage: padded_frames CHANNEL WIDTH HEIGHT STRIDE OFFSET FRAMES PACKED_FILE\n");
        return 2;
    }
    int channel = atoi(argv[1]);
    int width = atoi(argv[2]);
    int height = atoi(argv[3]);
    int stride = atoi(argv[4]);
    int offset = atoi(argv[5]);
    int frames = atoi(argv[6]);
    if (width <= 0 || height <= 0 || stride < width * 4 || offset < 0 || frames <= 0) {
        fprintf(stderr, "padded_frames: bad sizes\n");
        return 2;
    }
    FILE *packed = fopen(argv[7], "wb");
    if (packed == NULL) {
        perror(argv[7]);
        return 2;
    }

    gst_init(&argc, &argv);
    gchar *launch = g_strdup_printf("framecastsink channel=%d sync=false", channel);
    GstHarness *harness = gst_harness_new_parse(launch);
    g_free(launch);
    gchar *caps =
        g_strdup_printf("video/x-raw,format=BGRA,width=%d,height=%d,framerate=30/1", width, height);
    gst_harness_set_src_caps_str(harness, caps);
    g_free(caps);

    int status = 0;
    gsize size = (gsize)offset + (gsize)stride * height;
    guint8 *row = g_malloc((gsize)width * 4);
    for (int frame = 0; frame < frames && status == 0; frame++) {
        GstBuffer *buffer = gst_buffer_new_allocate(NULL, size, NULL);
        GstMapInfo map;
        gst_buffer_map(buffer, &map, GST_MAP_WRITE);
        memset(map.data, MARKER, size);
        for (int y = 0; y < height; y++) {
            for (int x = 0; x < width; x++) {
                for (int c = 0; c < 4; c++) {
                    row[x * 4 + c] = pixel_byte(frame, x, y, c);
                }
            }
            memcpy(map.data + offset + (gsize)y * stride, row, (gsize)width * 4);
            fwrite(row, 1, (gsize)width * 4, packed);
        }
        gst_buffer_unmap(buffer, &map);
        gsize offsets[GST_VIDEO_MAX_PLANES] = {(gsize)offset};
        gint strides[GST_VIDEO_MAX_PLANES] = {stride};
        gst_buffer_add_video_meta_full(buffer, GST_VIDEO_FRAME_FLAG_NONE, GST_VIDEO_FORMAT_BGRA,
                                       width, height, 1, offsets, strides);
        GST_BUFFER_PTS(buffer) = gst_util_uint64_scale(frame, GST_SECOND, 30);
        GstFlowReturn result = gst_harness_push(harness, buffer);
        if (result != GST_FLOW_OK) {
            fprintf(stderr, "padded_frames: frame %d: %s\n", frame, gst_flow_get_name(result));
            status = 1;
        }
    }
    if (status == 0 && !gst_harness_push_event(harness, gst_event_new_eos())) {
        fprintf(stderr, "padded_frames: EOS was refused\n");
        status = 1;
    }
    g_free(row);
    fclose(packed);
    gst_harness_teardown(harness);
    return status;
}

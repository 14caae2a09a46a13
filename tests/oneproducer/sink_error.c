/* Plays a short stream into framecastsink on a channel and prints the first error the
 * pipeline posts, with its domain and code, which gst-launch-1.0 does not show:
 *
 *   sink_error CHANNEL      prints "DOMAIN CODE: MESSAGE" and exits 1 on an error,
 *                           exits 0 if the stream ended without one, 2 on bad arguments */
#include <stdio.h>
#include <stdlib.h>

#include <gst/gst.h>

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: sink_error CHANNEL\n");
        return 2;
    }
    gst_init(&argc, &argv);
    gchar *description =
        g_strdup_printf("videotestsrc num-buffers=3 ! video/x-raw,format=BGRA,width=32,height=24 ! "
                        "framecastsink channel=%d sync=false",
                        atoi(argv[1]));
    GError *error = NULL;
    GstElement *pipeline = gst_parse_launch(description, &error);
    g_free(description);
    if (pipeline == NULL) {
        fprintf(stderr, "sink_error: %s\n", error->message);
        g_error_free(error);
        return 2;
    }
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus *bus = gst_element_get_bus(pipeline);
    GstMessage *message =
        gst_bus_timed_pop_filtered(bus, 60 * GST_SECOND, GST_MESSAGE_ERROR | GST_MESSAGE_EOS);
    int status = 0;
    if (message == NULL) {
        fprintf(stderr, "sink_error: neither an error nor the end within 60 s\n");
        status = 2;
    } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        gst_message_parse_error(message, &error, NULL);
        printf("%s %d: %s\n", g_quark_to_string(error->domain), error->code, error->message);
        g_error_free(error);
        status = 1;
    }
    if (message != NULL) {
        gst_message_unref(message);
    }
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return status;
}

/* framecastsink: streams raw video into a Framecaster view through the producer SDK.
 *
 * Caps set the frame size: the sink creates the channel's frame segment and sends start
 * (width, height, 4). Each buffer is copied into the segment row by row, whatever its
 * stride, and rendered; the sink returns only when the view has acknowledged the frame, so
 * a slow view slows the pipeline down. A new frame size stops the view and starts it again;
 * EOS and going to READY send stop.
 *
 *   gst-launch-1.0 videotestsrc ! videoconvert ! framecastsink channel=7
 */
#include "gstframecastsink.h"

#include <string.h>

GST_DEBUG_CATEGORY_STATIC(gst_framecast_sink_debug);
#define GST_CAT_DEFAULT gst_framecast_sink_debug

#define BYTES_PER_PIXEL 4
#define DEFAULT_CHANNEL 0
#define DEFAULT_TIMEOUT 2000

enum { PROP_0, PROP_CHANNEL, PROP_TIMEOUT };

static GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS,
                            GST_STATIC_CAPS(GST_VIDEO_CAPS_MAKE("{ BGRA, BGRx }")));

G_DEFINE_TYPE(GstFramecastSink, gst_framecast_sink, GST_TYPE_VIDEO_SINK);
GST_ELEMENT_REGISTER_DEFINE(framecastsink, "framecastsink", GST_RANK_NONE,
                            GST_TYPE_FRAMECAST_SINK);

static guint current_timeout(GstFramecastSink *sink) {
    GST_OBJECT_LOCK(sink);
    guint timeout = sink->timeout;
    GST_OBJECT_UNLOCK(sink);
    return timeout;
}

/* After a failed command the view may still be busy with it, or gone: nothing more is sent. */
static void abandon_channel(GstFramecastSink *sink) {
    fc_close(sink->producer);
    sink->producer = NULL;
    sink->image = NULL;
    sink->started_width = 0;
    sink->started_height = 0;
}

/* Posts the error for a command that the view did not acknowledge; what names the command
 * ("start", "frame 12", "stop"). */
static void post_command_error(GstFramecastSink *sink, fc_result result, const char *what,
                               guint timeout) {
    gint channel = sink->open_channel;
    switch (result) {
    case FC_TIMEOUT:
        GST_ELEMENT_ERROR(sink, RESOURCE, WRITE,
                          ("the view on channel %d did not acknowledge %s within %u ms; "
                           "raise the timeout property if the view needs longer",
                           channel, what, timeout),
                          ("%s timed out after %" G_GUINT64_FORMAT " frames of %dx%d", what,
                           sink->frames, sink->started_width, sink->started_height));
        break;
    case FC_CHANNEL_GONE:
        GST_ELEMENT_ERROR(sink, RESOURCE, WRITE, ("the view on channel %d closed the channel", channel),
                          ("the view's command block holds quit (255) at %s, after %" G_GUINT64_FORMAT
                           " frames",
                           what, sink->frames));
        break;
    default:
        GST_ELEMENT_ERROR(sink, RESOURCE, WRITE, ("cannot send %s to the view on channel %d", what, channel),
                          ("%s, system error %u", fc_result_text(result),
                           fc_last_error(sink->producer)));
        break;
    }
}

/* Sends stop if the view was started. report: post an element error on failure (while
 * streaming) rather than only a warning (while shutting down). */
static gboolean end_stream(GstFramecastSink *sink, gboolean report) {
    if (sink->producer == NULL || sink->started_width == 0) {
        return TRUE;
    }
    guint timeout = current_timeout(sink);
    fc_result result = fc_stop(sink->producer, timeout);
    if (result == FC_OK) {
        GST_DEBUG_OBJECT(sink, "stopped after %" G_GUINT64_FORMAT " frames", sink->frames);
        sink->started_width = 0;
        sink->started_height = 0;
        return TRUE;
    }
    if (report) {
        post_command_error(sink, result, "stop", timeout);
    } else {
        GST_WARNING_OBJECT(sink, "stop on channel %d: %s", sink->open_channel, fc_result_text(result));
    }
    abandon_channel(sink);
    return FALSE;
}

/* Creates the frame segment for the negotiated size and starts the view on it. */
static gboolean begin_stream(GstFramecastSink *sink) {
    gint width = GST_VIDEO_INFO_WIDTH(&sink->info);
    gint height = GST_VIDEO_INFO_HEIGHT(&sink->info);
    guint timeout = current_timeout(sink);
    /* The view maps width * height * 4 bytes, a product it computes in signed 32 bits. */
    guint64 bytes = (guint64)width * (guint64)height * BYTES_PER_PIXEL;
    if (width <= 0 || height <= 0 || bytes > G_MAXINT32) {
        GST_ELEMENT_ERROR(sink, STREAM, FORMAT,
                          ("frames of %dx%d do not fit a view: at most 2 GiB a frame", width, height),
                          ("%" G_GUINT64_FORMAT " bytes a frame", bytes));
        return FALSE;
    }

    void *image = NULL;
    fc_result result = fc_create_image(sink->producer, (uint32_t)bytes, &image);
    /* The SDK sends stop first when an earlier producer left its stream in the view. */
    if (result == FC_TIMEOUT) {
        GST_ELEMENT_ERROR(sink, RESOURCE, WRITE,
                          ("the view on channel %d did not acknowledge the stop of the earlier "
                           "stream within %d ms", sink->open_channel, FC_TAKEOVER_TIMEOUT_MS),
                          ("fc_create_image: %s", fc_result_text(result)));
        abandon_channel(sink);
        return FALSE;
    }
    if (result == FC_CHANNEL_GONE) {
        post_command_error(sink, result, "the stop of the earlier stream", timeout);
        abandon_channel(sink);
        return FALSE;
    }
    if (result != FC_OK) {
        GST_ELEMENT_ERROR(sink, RESOURCE, OPEN_WRITE,
                          ("cannot create the frame segment swt_image_data_%d", sink->open_channel),
                          ("fc_create_image(%" G_GUINT64_FORMAT " bytes): %s, system error %u", bytes,
                           fc_result_text(result), fc_last_error(sink->producer)));
        return FALSE;
    }
    sink->image = image;
    sink->frames = 0;

    result = fc_start(sink->producer, width, height, BYTES_PER_PIXEL, timeout);
    if (result != FC_OK) {
        post_command_error(sink, result, "start", timeout);
        abandon_channel(sink);
        return FALSE;
    }
    sink->started_width = width;
    sink->started_height = height;
    GST_DEBUG_OBJECT(sink, "started %dx%d on channel %d", width, height, sink->open_channel);
    return TRUE;
}

static gboolean gst_framecast_sink_start(GstBaseSink *bsink) {
    GstFramecastSink *sink = GST_FRAMECAST_SINK(bsink);
    GST_OBJECT_LOCK(sink);
    gint channel = sink->channel;
    GST_OBJECT_UNLOCK(sink);

    fc_producer *producer = NULL;
    fc_result result = fc_open(channel, &producer);
    switch (result) {
    case FC_OK:
        break;
    case FC_NO_VIEW:
        GST_ELEMENT_ERROR(sink, RESOURCE, NOT_FOUND, ("no view listens on channel %d", channel),
                          ("swt_event_data_%d, swt_event_%d or swt_ack_%d does not exist: the Java "
                           "view calls init(%d) before the pipeline starts",
                           channel, channel, channel, channel));
        return FALSE;
    case FC_CHANNEL_GONE:
        GST_ELEMENT_ERROR(sink, RESOURCE, OPEN_WRITE, ("the view on channel %d closed the channel", channel),
                          ("the view's command block holds quit (255)"));
        return FALSE;
    case FC_IN_USE:
        GST_ELEMENT_ERROR(sink, RESOURCE, BUSY,
                          ("channel %d is in use by another producer", channel),
                          ("framecaster_producer_%d exists: a running producer holds the channel; "
                           "its stream was left alone",
                           channel));
        return FALSE;
    default:
        GST_ELEMENT_ERROR(sink, RESOURCE, OPEN_WRITE, ("cannot open channel %d", channel),
                          ("fc_open: %s", fc_result_text(result)));
        return FALSE;
    }
    sink->producer = producer;
    sink->open_channel = channel;
    sink->image = NULL;
    sink->started_width = 0;
    sink->started_height = 0;
    sink->frames = 0;
    gst_video_info_init(&sink->info);
    return TRUE;
}

static gboolean gst_framecast_sink_stop(GstBaseSink *bsink) {
    GstFramecastSink *sink = GST_FRAMECAST_SINK(bsink);
    gst_buffer_replace(&sink->shown_in_preroll, NULL);
    end_stream(sink, FALSE);
    if (sink->producer != NULL) {
        abandon_channel(sink);
    }
    return TRUE;
}

static gboolean gst_framecast_sink_set_caps(GstBaseSink *bsink, GstCaps *caps) {
    GstFramecastSink *sink = GST_FRAMECAST_SINK(bsink);
    GstVideoInfo info;
    if (!gst_video_info_from_caps(&info, caps)) {
        GST_ERROR_OBJECT(sink, "caps without a video format: %" GST_PTR_FORMAT, caps);
        return FALSE;
    }
    if (sink->producer == NULL) {
        return FALSE;
    }
    sink->info = info;
    /* Only the frame size matters to the view: a new frame rate or BGRA for BGRx goes on. */
    if (sink->started_width == GST_VIDEO_INFO_WIDTH(&info) &&
        sink->started_height == GST_VIDEO_INFO_HEIGHT(&info)) {
        return TRUE;
    }
    return end_stream(sink, TRUE) && begin_stream(sink);
}

static gboolean gst_framecast_sink_event(GstBaseSink *bsink, GstEvent *event) {
    GstFramecastSink *sink = GST_FRAMECAST_SINK(bsink);
    if (GST_EVENT_TYPE(event) == GST_EVENT_EOS && !end_stream(sink, TRUE)) {
        gst_event_unref(event);
        return FALSE;
    }
    return GST_BASE_SINK_CLASS(gst_framecast_sink_parent_class)->event(bsink, event);
}

/* Buffers with their own row strides and plane offsets are welcome: rows are copied one by one. */
static gboolean gst_framecast_sink_propose_allocation(GstBaseSink *bsink, GstQuery *query) {
    (void)bsink;
    gst_query_add_allocation_meta(query, GST_VIDEO_META_API_TYPE, NULL);
    return TRUE;
}

static GstFlowReturn gst_framecast_sink_show_frame(GstVideoSink *vsink, GstBuffer *buffer) {
    GstFramecastSink *sink = GST_FRAMECAST_SINK(vsink);
    if (sink->producer == NULL) {
        return GST_FLOW_ERROR;
    }
    /* After EOS a new segment may come with the same caps, which are not set again. */
    if (sink->started_width == 0 && !begin_stream(sink)) {
        return GST_FLOW_ERROR;
    }

    GstVideoFrame frame;
    if (!gst_video_frame_map(&frame, &sink->info, buffer, GST_MAP_READ)) {
        GST_ELEMENT_ERROR(sink, STREAM, FAILED, ("cannot read a video frame"),
                          ("gst_video_frame_map failed for %" GST_PTR_FORMAT, buffer));
        return GST_FLOW_ERROR;
    }
    gint width = sink->started_width;
    gint height = sink->started_height;
    if (GST_VIDEO_FRAME_WIDTH(&frame) != width || GST_VIDEO_FRAME_HEIGHT(&frame) != height) {
        GST_ELEMENT_ERROR(sink, STREAM, FORMAT, ("a frame of %dx%d in a stream of %dx%d",
                                                 GST_VIDEO_FRAME_WIDTH(&frame),
                                                 GST_VIDEO_FRAME_HEIGHT(&frame), width, height),
                          ("its video meta disagrees with the caps"));
        gst_video_frame_unmap(&frame);
        return GST_FLOW_ERROR;
    }
    const guint8 *rows = GST_VIDEO_FRAME_PLANE_DATA(&frame, 0);
    gssize stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0);
    gsize row_bytes = (gsize)width * BYTES_PER_PIXEL;
    if (sink->frames == 0) {
        GST_DEBUG_OBJECT(sink, "first frame: rows of %" G_GSIZE_FORMAT " bytes, %" G_GSSIZE_FORMAT
                         " bytes apart", row_bytes, stride);
    }
    for (gint y = 0; y < height; y++) {
        memcpy(sink->image + (gsize)y * row_bytes, rows + y * stride, row_bytes);
    }
    gst_video_frame_unmap(&frame);

    guint timeout = current_timeout(sink);
    fc_result result = fc_render(sink->producer, timeout);
    if (result != FC_OK) {
        gchar *what = g_strdup_printf("frame %" G_GUINT64_FORMAT, sink->frames + 1);
        post_command_error(sink, result, what, timeout);
        g_free(what);
        abandon_channel(sink);
        return GST_FLOW_ERROR;
    }
    sink->frames++;
    return GST_FLOW_OK;
}

/* GstVideoSink shows the preroll buffer and then renders it again; the view is to get
 * each frame once, so the render of the buffer just shown in preroll is skipped. */
static GstFlowReturn gst_framecast_sink_preroll(GstBaseSink *bsink, GstBuffer *buffer) {
    GstFramecastSink *sink = GST_FRAMECAST_SINK(bsink);
    gboolean show = FALSE;
    g_object_get(sink, "show-preroll-frame", &show, NULL);
    gst_buffer_replace(&sink->shown_in_preroll, NULL);
    if (!show) {
        return GST_FLOW_OK;
    }
    GstFlowReturn result = gst_framecast_sink_show_frame(GST_VIDEO_SINK(sink), buffer);
    if (result == GST_FLOW_OK) {
        gst_buffer_replace(&sink->shown_in_preroll, buffer);
    }
    return result;
}

static GstFlowReturn gst_framecast_sink_render(GstBaseSink *bsink, GstBuffer *buffer) {
    GstFramecastSink *sink = GST_FRAMECAST_SINK(bsink);
    gboolean shown = buffer == sink->shown_in_preroll;
    gst_buffer_replace(&sink->shown_in_preroll, NULL);
    if (shown) {
        return GST_FLOW_OK;
    }
    return gst_framecast_sink_show_frame(GST_VIDEO_SINK(sink), buffer);
}

static void gst_framecast_sink_set_property(GObject *object, guint id, const GValue *value,
                                            GParamSpec *pspec) {
    GstFramecastSink *sink = GST_FRAMECAST_SINK(object);
    GST_OBJECT_LOCK(sink);
    switch (id) {
    case PROP_CHANNEL:
        sink->channel = g_value_get_int(value);
        break;
    case PROP_TIMEOUT:
        sink->timeout = g_value_get_uint(value);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
        break;
    }
    GST_OBJECT_UNLOCK(sink);
}

static void gst_framecast_sink_get_property(GObject *object, guint id, GValue *value,
                                            GParamSpec *pspec) {
    GstFramecastSink *sink = GST_FRAMECAST_SINK(object);
    GST_OBJECT_LOCK(sink);
    switch (id) {
    case PROP_CHANNEL:
        g_value_set_int(value, sink->channel);
        break;
    case PROP_TIMEOUT:
        g_value_set_uint(value, sink->timeout);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
        break;
    }
    GST_OBJECT_UNLOCK(sink);
}

static void gst_framecast_sink_class_init(GstFramecastSinkClass *klass) {
    GObjectClass *object_class = G_OBJECT_CLASS(klass);
    GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
    GstBaseSinkClass *base_sink_class = GST_BASE_SINK_CLASS(klass);
    GstVideoSinkClass *video_sink_class = GST_VIDEO_SINK_CLASS(klass);

    object_class->set_property = gst_framecast_sink_set_property;
    object_class->get_property = gst_framecast_sink_get_property;

    g_object_class_install_property(
        object_class, PROP_CHANNEL,
        g_param_spec_int("channel", "Channel",
                         "Channel number of the view to stream into: the number the Java view "
                         "passed to init",
                         G_MININT32, G_MAXINT32, DEFAULT_CHANNEL,
                         G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY));
    g_object_class_install_property(
        object_class, PROP_TIMEOUT,
        g_param_spec_uint("timeout", "Timeout",
                          "Milliseconds to wait for the view to acknowledge each start, frame "
                          "and stop before the pipeline fails",
                          1, G_MAXINT32, DEFAULT_TIMEOUT,
                          G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_PLAYING));

    gst_element_class_set_static_metadata(
        element_class, "Framecaster view sink", "Sink/Video",
        "Streams raw video into a Java SWT view (com.velmora.swt.Framecaster) listening on a "
        "channel, waiting for the view to acknowledge each frame",
        "libFramecaster");
    gst_element_class_add_static_pad_template(element_class, &sink_template);

    base_sink_class->start = GST_DEBUG_FUNCPTR(gst_framecast_sink_start);
    base_sink_class->stop = GST_DEBUG_FUNCPTR(gst_framecast_sink_stop);
    base_sink_class->set_caps = GST_DEBUG_FUNCPTR(gst_framecast_sink_set_caps);
    base_sink_class->event = GST_DEBUG_FUNCPTR(gst_framecast_sink_event);
    base_sink_class->propose_allocation = GST_DEBUG_FUNCPTR(gst_framecast_sink_propose_allocation);
    base_sink_class->preroll = GST_DEBUG_FUNCPTR(gst_framecast_sink_preroll);
    base_sink_class->render = GST_DEBUG_FUNCPTR(gst_framecast_sink_render);
    video_sink_class->show_frame = GST_DEBUG_FUNCPTR(gst_framecast_sink_show_frame);

    GST_DEBUG_CATEGORY_INIT(gst_framecast_sink_debug, "framecastsink", 0,
                            "Framecaster view sink");
}

static void gst_framecast_sink_init(GstFramecastSink *sink) {
    sink->channel = DEFAULT_CHANNEL;
    sink->timeout = DEFAULT_TIMEOUT;
    gst_video_info_init(&sink->info);
    /* Every frame reaches the view: its acknowledgement already paces the pipeline, so a
     * late frame is shown rather than dropped. Set max-lateness to drop late frames. */
    gst_base_sink_set_max_lateness(GST_BASE_SINK(sink), -1);
}

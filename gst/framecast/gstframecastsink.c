/**
 * SECTION:element-framecastsink
 * @title: framecastsink
 *
 * Streams raw video into a Framecaster view: a Java SWT widget
 * (com.velmora.swt.Framecaster) that listens on a channel number after its init(N). The
 * view must listen before the pipeline starts, unless wait-for-view gives it time: the
 * first frame then waits for the view, and a state change ends that wait at once.
 *
 * The first frame creates the channel's frame segment and sends start (width, height,
 * bytes per pixel): 1 for GRAY8, 2 for GRAY16_LE, 3 for BGR, 4 for BGRA and BGRx. Each
 * buffer is then copied into the segment row by row, packed whatever its stride, and
 * rendered. The sink returns only when the view has acknowledged the frame, so a slow
 * view slows the pipeline down. From a file every frame reaches it: QoS is off and late
 * frames are shown. From a live source (a camera, the network) late frames are dropped as
 * other video sinks drop them (QoS on, max-lateness 5 ms past GstVideoSink's processing
 * deadline of 15 ms), so that a slow view keeps the delay bounded. Setting qos or
 * max-lateness overrides either choice. A new frame size stops the view and starts it
 * again; EOS and going to NULL send stop.
 *
 * Pixels are square: the sink accepts pixel-aspect-ratio=1/1 only, so put videoscale in
 * front of video whose pixels are not, and it scales the frames to their display size.
 *
 * Upstream writes the frames straight into the segment through the sink's buffer pool
 * whenever it can; the stats property counts the frames that came that way (zero-copy),
 * those copied, and those for which the view was restarted on a new segment.
 *
 * A state change or a flushing seek never waits for the view: a wait for an
 * acknowledgement ends at once, and the stop of a view that is stuck in its callback is
 * sent from a thread of its own, which waits for the view as long as the process lives;
 * only the process's exit waits for it, at most 2 s.
 *
 * ## Example launch lines
 * |[
 * gst-launch-1.0 videotestsrc ! videoconvert ! framecastsink channel=7
 * ]| A test pattern into the view listening on channel 7.
 * |[
 * gst-launch-1.0 filesrc location=video.mp4 ! decodebin ! videoconvert ! videoscale ! framecastsink channel=7
 * ]| A file, every decoded frame shown, anamorphic video scaled to square pixels.
 * |[
 * gst-launch-1.0 udpsrc port=5000 caps="application/x-rtp,media=video,clock-rate=90000,encoding-name=JPEG,payload=26" ! rtpjitterbuffer ! rtpjpegdepay ! jpegdec ! videoconvert ! framecastsink channel=7
 * ]| Motion JPEG over RTP from another machine.
 * |[
 * gst-launch-1.0 videotestsrc ! videoconvert ! framecastsink channel=7 wait-for-view=30000
 * ]| Started before the view: waits up to 30 s for it to listen on channel 7.
 */
#include "gstframecastsink.h"

#include <stdlib.h>
#include <string.h>

#include "channel_protocol.h"

GST_DEBUG_CATEGORY_STATIC(gst_framecast_sink_debug);
#define GST_CAT_DEFAULT gst_framecast_sink_debug

#define DEFAULT_CHANNEL 0
#define DEFAULT_TIMEOUT 2000
/* The SDK's wait without a limit (INFINITE); fc_cancel still ends it. */
#define WAIT_FOR_EVER G_MAXUINT32
/* With a live source upstream: GstVideoSink's own lateness. With its processing deadline of
 * 15 ms, a frame more than 20 ms late is dropped. */
#define LIVE_MAX_LATENESS (5 * GST_MSECOND)

#define DEFAULT_WAIT_FOR_VIEW 0

enum { PROP_0, PROP_CHANNEL, PROP_TIMEOUT, PROP_WAIT_FOR_VIEW, PROP_FORCE_COPY, PROP_STATS };

/* How a frame reached the segment. */
typedef enum { FRAME_ZERO_COPY, FRAME_COPIED, FRAME_RESTARTED } FrameRoute;

static GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE(
    "sink", GST_PAD_SINK, GST_PAD_ALWAYS,
    GST_STATIC_CAPS(GST_VIDEO_CAPS_MAKE(
        "{ GRAY8, GRAY16_LE, BGR, BGRA, BGRx }") ", pixel-aspect-ratio = (fraction) 1/1"));

G_DEFINE_TYPE(GstFramecastSink, gst_framecast_sink, GST_TYPE_VIDEO_SINK);
GST_ELEMENT_REGISTER_DEFINE(framecastsink, "framecastsink", GST_RANK_NONE, GST_TYPE_FRAMECAST_SINK);

static guint current_timeout(GstFramecastSink *sink) {
    GST_OBJECT_LOCK(sink);
    guint timeout = sink->timeout;
    GST_OBJECT_UNLOCK(sink);
    return timeout;
}

/* The timeout property as the SDK takes it: 0 is for ever. */
static guint32 wait_ms(guint timeout) {
    return timeout == 0 ? WAIT_FOR_EVER : timeout;
}

/* Takes the producer out of reach of unlock, which cancels through it from another thread. */
static fc_producer *take_producer(GstFramecastSink *sink) {
    GST_OBJECT_LOCK(sink);
    fc_producer *producer = sink->producer;
    sink->producer = NULL;
    GST_OBJECT_UNLOCK(sink);
    return producer;
}

/* The segment is about to be replaced or closed: its pool hands it out no more. A buffer
 * over it that is still out keeps the old segment mapped by itself. */
static void release_segment_pool(GstFramecastSink *sink) {
    if (sink->segment_pool != NULL) {
        gst_framecast_pool_retire(sink->segment_pool);
        gst_object_replace((GstObject **)&sink->segment_pool, NULL);
    }
    gst_object_replace((GstObject **)&sink->tried_pool, NULL);
}

static void forget_stream(GstFramecastSink *sink) {
    release_segment_pool(sink);
    sink->image = NULL;
    sink->started_width = 0;
    sink->started_height = 0;
    sink->started_bytes_per_pixel = 0;
    sink->preroll_buffer = NULL;
}

/* After a failed command the view may still be busy with it, or gone: nothing more is sent. */
static void abandon_channel(GstFramecastSink *sink) {
    fc_close(take_producer(sink));
    forget_stream(sink);
}

/* Posts the error for a command that the view did not acknowledge; what names the command
 * ("start", "frame 12", "stop"). */
static void post_command_error(GstFramecastSink *sink, fc_result result, const char *what,
                               guint timeout) {
    gint channel = sink->open_channel;
    switch (result) {
    case FC_TIMEOUT:
        /* Nothing tells a view whose callback runs long from one whose process has ended. */
        GST_ELEMENT_ERROR(sink, RESOURCE, WRITE,
                          ("the view on channel %d did not acknowledge %s within %u ms: it is "
                           "still busy with it, or its process has ended",
                           channel, what, timeout),
                          ("%s timed out after %" G_GUINT64_FORMAT " frames of %dx%d; if the "
                           "view's callback needs longer, raise the timeout property",
                           what, sink->frames, sink->started_width, sink->started_height));
        break;
    case FC_CHANNEL_GONE:
        GST_ELEMENT_ERROR(
            sink, RESOURCE, WRITE, ("the view on channel %d closed the channel", channel),
            ("the view's command block holds quit (255) at %s, after %" G_GUINT64_FORMAT " frames",
             what, sink->frames));
        break;
    default:
        GST_ELEMENT_ERROR(
            sink, RESOURCE, WRITE, ("cannot send %s to the view on channel %d", what, channel),
            ("%s, system error %u", fc_result_text(result), fc_last_error(sink->producer)));
        break;
    }
}

/* The flow of a command that failed: a cancelled wait is a flush, not a failure, and keeps
 * the channel; any other failure is posted and ends it. */
static GstFlowReturn command_failed(GstFramecastSink *sink, fc_result result, const char *what,
                                    guint timeout) {
    if (result == FC_CANCELLED) {
        GST_DEBUG_OBJECT(sink, "%s: wait cancelled by a flush or state change", what);
        return GST_FLOW_FLUSHING;
    }
    post_command_error(sink, result, what, timeout);
    abandon_channel(sink);
    return GST_FLOW_ERROR;
}

/* Sends stop while streaming, when the view was started. */
static GstFlowReturn end_stream(GstFramecastSink *sink) {
    if (sink->producer == NULL || sink->started_width == 0) {
        return GST_FLOW_OK;
    }
    guint timeout = current_timeout(sink);
    fc_result result = fc_stop(sink->producer, wait_ms(timeout));
    if (result != FC_OK) {
        return command_failed(sink, result, "stop", timeout);
    }
    GST_DEBUG_OBJECT(sink, "stopped after %" G_GUINT64_FORMAT " frames", sink->frames);
    sink->started_width = 0;
    sink->started_height = 0;
    sink->started_bytes_per_pixel = 0;
    return GST_FLOW_OK;
}

/* The bytes of one pixel, the start's third argument, which names the format to the view;
 * every accepted format is packed in one plane. */
static gint bytes_per_pixel(const GstVideoInfo *info) {
    return GST_VIDEO_INFO_COMP_PSTRIDE(info, 0);
}

/* The view maps width * height * bytes per pixel, a product it computes in signed 32 bits. */
static gboolean frame_fits_view(gint width, gint height, gint pixel_bytes) {
    guint64 bytes = (guint64)width * (guint64)height * (guint64)pixel_bytes;
    return width > 0 && height > 0 && bytes <= G_MAXINT32;
}

/* Creates the frame segment for the negotiated size and starts the view on it. */
static GstFlowReturn begin_stream(GstFramecastSink *sink) {
    gint width = GST_VIDEO_INFO_WIDTH(&sink->info);
    gint height = GST_VIDEO_INFO_HEIGHT(&sink->info);
    guint timeout = current_timeout(sink);
    gint pixel_bytes = bytes_per_pixel(&sink->info);
    guint32 bytes = (guint32)width * (guint32)height * (guint32)pixel_bytes;

    release_segment_pool(sink);
    void *image = NULL;
    fc_result result = fc_create_image(sink->producer, bytes, &image);
    /* The SDK sends stop first when an earlier producer left its stream in the view. */
    if (result == FC_TIMEOUT || result == FC_CHANNEL_GONE || result == FC_CANCELLED) {
        return command_failed(sink, result, "the stop of the earlier stream",
                              FC_TAKEOVER_TIMEOUT_MS);
    }
    if (result != FC_OK) {
        GST_ELEMENT_ERROR(
            sink, RESOURCE, OPEN_WRITE,
            ("cannot create the frame segment " FC_CHANNEL_IMAGE_SEGMENT "%d", sink->open_channel),
            ("fc_create_image(%u bytes): %s, system error %u", bytes, fc_result_text(result),
             fc_last_error(sink->producer)));
        return GST_FLOW_ERROR;
    }
    sink->image = image;
    sink->frames = 0;

    result = fc_start(sink->producer, width, height, pixel_bytes, wait_ms(timeout));
    if (result != FC_OK) {
        return command_failed(sink, result, "start", timeout);
    }
    sink->started_width = width;
    sink->started_height = height;
    sink->started_bytes_per_pixel = pixel_bytes;
    GST_DEBUG_OBJECT(sink, "started %dx%d, %d bytes a pixel, on channel %d", width, height,
                     pixel_bytes, sink->open_channel);
    return GST_FLOW_OK;
}

/* The last stop of a stream, which a view stuck in its callback (its process frozen) may
 * take long to acknowledge: a thread of its own sends it and waits for the view as long as
 * this process lives, so that neither a state change nor the element's end waits. A sink
 * that opens the same channel later in this process ends that wait and closes its producer;
 * the new producer's take-over of the view's stream then sends the stop. */
typedef struct {
    gint channel;
    fc_producer *producer;
} LastStop;

static GMutex last_stops_lock;
static GCond last_stop_ended;
static GSList *last_stops; /* the LastStops whose thread runs, under last_stops_lock */

static gpointer send_last_stop(gpointer data) {
    LastStop *job = data;
    fc_result result = fc_stop(job->producer, WAIT_FOR_EVER);
    if (result == FC_OK) {
        GST_DEBUG("stopped the view on channel %d", job->channel);
    } else {
        GST_INFO("the last stop on channel %d: %s", job->channel, fc_result_text(result));
    }
    g_mutex_lock(&last_stops_lock);
    fc_close(job->producer);
    last_stops = g_slist_remove(last_stops, job);
    g_cond_broadcast(&last_stop_ended);
    g_mutex_unlock(&last_stops_lock);
    g_free(job);
    return NULL;
}

/* At exit, the last stops still on their way get a while longer: a view that answers gets
 * its stop before the process ends (gst-launch-1.0 exits as soon as the pipeline is freed);
 * a frozen one is left to the next producer's take-over. */
static void finish_last_stops(void) {
    gint64 deadline =
        g_get_monotonic_time() + (gint64)FC_TAKEOVER_TIMEOUT_MS * G_TIME_SPAN_MILLISECOND;
    g_mutex_lock(&last_stops_lock);
    while (last_stops != NULL && g_cond_wait_until(&last_stop_ended, &last_stops_lock, deadline)) {
    }
    g_mutex_unlock(&last_stops_lock);
}

static void send_last_stop_later(gint channel, fc_producer *producer) {
    static gboolean waited_at_exit = FALSE;
    LastStop *job = g_new(LastStop, 1);
    job->channel = channel;
    job->producer = producer;
    g_mutex_lock(&last_stops_lock);
    last_stops = g_slist_prepend(last_stops, job);
    if (!waited_at_exit) {
        waited_at_exit = atexit(finish_last_stops) == 0;
    }
    g_mutex_unlock(&last_stops_lock);
    g_thread_unref(g_thread_new("framecastsink-stop", send_last_stop, job));
}

/* Ends the wait of this process's last stop on channel, if any; its producer is closed,
 * and the channel free, once this returns. */
static void take_over_last_stop(gint channel) {
    g_mutex_lock(&last_stops_lock);
    for (;;) {
        LastStop *found = NULL;
        for (GSList *item = last_stops; item != NULL && found == NULL; item = item->next) {
            LastStop *job = item->data;
            found = job->channel == channel ? job : NULL;
        }
        if (found == NULL) {
            break;
        }
        fc_cancel(found->producer);
        g_cond_wait(&last_stop_ended, &last_stops_lock);
    }
    g_mutex_unlock(&last_stops_lock);
}

static gboolean gst_framecast_sink_start(GstBaseSink *bsink) {
    GstFramecastSink *sink = GST_FRAMECAST_SINK(bsink);
    GST_OBJECT_LOCK(sink);
    gint channel = sink->channel;
    guint wait = sink->wait_for_view;
    GST_OBJECT_UNLOCK(sink);
    take_over_last_stop(channel);

    fc_producer *producer = NULL;
    fc_result result = fc_open(channel, &producer);
    sink->view_awaited = result == FC_NO_VIEW && wait > 0;
    if (sink->view_awaited) {
        GST_INFO_OBJECT(sink, "no view on channel %d yet: the first frame waits up to %u ms",
                        channel, wait);
        result = FC_OK;
    }
    switch (result) {
    case FC_OK:
        break;
    case FC_NO_VIEW:
        /* Where fc_open looked: a view in a directory this process cannot see says so. */
        if (fc_thread_error_text()[0]) {
            GST_ELEMENT_ERROR(
                sink, RESOURCE, NOT_FOUND,
                ("no view listens on channel %d (%s)", channel, fc_thread_error_text()),
                ("the Java view calls init(%d) before the pipeline starts", channel));
        } else {
            GST_ELEMENT_ERROR(sink, RESOURCE, NOT_FOUND, ("no view listens on channel %d", channel),
                              (FC_CHANNEL_COMMAND_SEGMENT
                               "%d, " FC_CHANNEL_COMMAND_EVENT "%d or " FC_CHANNEL_ACK_EVENT
                               "%d does not exist: the "
                               "Java view calls init(%d) before the pipeline starts",
                               channel, channel, channel, channel));
        }
        return FALSE;
    case FC_CHANNEL_GONE:
        GST_ELEMENT_ERROR(sink, RESOURCE, NOT_FOUND,
                          ("the view on channel %d has already closed the channel", channel),
                          ("the view's command block holds quit (255): it called unInit, and a "
                           "producer still holds the channel's objects"));
        return FALSE;
    case FC_IN_USE:
        GST_ELEMENT_ERROR(
            sink, RESOURCE, BUSY, ("channel %d is in use by another producer", channel),
            (FC_CHANNEL_PRODUCER_EVENT "%d exists: a running producer holds the channel; "
                                       "its stream was left alone",
             channel));
        return FALSE;
    default:
        GST_ELEMENT_ERROR(sink, RESOURCE, OPEN_WRITE, ("cannot open channel %d", channel),
                          ("fc_open: %s, system error %u; %s", fc_result_text(result),
                           fc_thread_error(), fc_thread_error_text()));
        return FALSE;
    }
    sink->open_channel = channel;
    sink->refused_width = 0;
    sink->refused_height = 0;
    forget_stream(sink);
    sink->frames = 0;
    gst_video_info_init(&sink->info);
    GST_OBJECT_LOCK(sink);
    sink->zero_copy = 0;
    sink->copied = 0;
    sink->restarted = 0;
    sink->producer = producer;
    if (sink->flushing) {
        fc_cancel(producer);
    }
    GST_OBJECT_UNLOCK(sink);
    return TRUE;
}

/* Ends the stream on the open channel: the view's stop goes out later if it was started. */
static void close_channel(GstFramecastSink *sink) {
    fc_producer *producer = take_producer(sink);
    if (producer == NULL) {
        return;
    }
    if (sink->started_width == 0) {
        forget_stream(sink);
        fc_close(producer);
        return;
    }
    /* Streaming has ended; the stop may wait for the view, but this state change does not. */
    fc_cancel_clear(producer);
    send_last_stop_later(sink->open_channel, producer);
    forget_stream(sink);
}

static gboolean gst_framecast_sink_stop(GstBaseSink *bsink) {
    GstFramecastSink *sink = GST_FRAMECAST_SINK(bsink);
    GST_OBJECT_LOCK(sink);
    GstFramecastPool *pool = sink->pool;
    sink->pool = NULL;
    GST_OBJECT_UNLOCK(sink);
    if (pool != NULL) {
        gst_framecast_pool_retire(pool);
        gst_object_unref(pool);
    }
    close_channel(sink);
    return TRUE;
}

/* GstBaseSink opens the channel going from NULL to READY; a channel set in READY is taken
 * up going to PAUSED: the view on the old one gets its stop, and the new one opens with the
 * errors of a start. */
static GstStateChangeReturn gst_framecast_sink_change_state(GstElement *element,
                                                            GstStateChange transition) {
    GstFramecastSink *sink = GST_FRAMECAST_SINK(element);
    if (transition == GST_STATE_CHANGE_READY_TO_PAUSED) {
        GST_OBJECT_LOCK(sink);
        gboolean moved = sink->channel != sink->open_channel;
        GST_OBJECT_UNLOCK(sink);
        if (moved) {
            GST_DEBUG_OBJECT(sink, "channel %d set in READY: leaving channel %d", sink->channel,
                             sink->open_channel);
            close_channel(sink);
            /* The caps stay those negotiated before: the new view starts at their size. */
            GstVideoInfo info = sink->info;
            if (!gst_framecast_sink_start(GST_BASE_SINK(sink))) {
                return GST_STATE_CHANGE_FAILURE;
            }
            sink->info = info;
        }
    }
    return GST_ELEMENT_CLASS(gst_framecast_sink_parent_class)->change_state(element, transition);
}

static gboolean gst_framecast_sink_unlock(GstBaseSink *bsink) {
    GstFramecastSink *sink = GST_FRAMECAST_SINK(bsink);
    GST_OBJECT_LOCK(sink);
    sink->flushing = TRUE;
    fc_cancel_token_set(sink->wait_token);
    fc_cancel(sink->producer);
    GST_OBJECT_UNLOCK(sink);
    return TRUE;
}

static gboolean gst_framecast_sink_unlock_stop(GstBaseSink *bsink) {
    GstFramecastSink *sink = GST_FRAMECAST_SINK(bsink);
    GST_OBJECT_LOCK(sink);
    sink->flushing = FALSE;
    fc_cancel_token_clear(sink->wait_token);
    fc_cancel_clear(sink->producer);
    GST_OBJECT_UNLOCK(sink);
    return TRUE;
}

/* Only checks and records the caps: the next frame stops and starts the view if their size
 * differs from the one it runs at, so a flush can end that wait like any other. */
/* A live source upstream: late frames are dropped, as other video sinks drop them, so that a
 * view slower than the source keeps the delay bounded. Anything else (a file): every frame
 * is shown, the view's acknowledgement pacing the pipeline. What the user set stays. */
static void choose_late_frames(GstFramecastSink *sink) {
    GstBaseSink *bsink = GST_BASE_SINK(sink);
    /* Asked upstream directly: the base sink answers latency queries only once prerolled. */
    gboolean upstream_live = FALSE;
    GstQuery *query = gst_query_new_latency();
    if (gst_pad_peer_query(GST_BASE_SINK_PAD(sink), query)) {
        gst_query_parse_latency(query, &upstream_live, NULL, NULL);
    }
    gst_query_unref(query);
    GST_OBJECT_LOCK(sink);
    gboolean qos_set = sink->qos_set;
    gboolean lateness_set = sink->lateness_set;
    GST_OBJECT_UNLOCK(sink);
    if (!qos_set) {
        gst_base_sink_set_qos_enabled(bsink, upstream_live);
    }
    if (!lateness_set) {
        gst_base_sink_set_max_lateness(bsink, upstream_live ? (gint64)LIVE_MAX_LATENESS : -1);
    }
    GST_DEBUG_OBJECT(sink, "upstream is %slive: qos %d, max-lateness %" G_GINT64_FORMAT,
                     upstream_live ? "" : "not ", gst_base_sink_is_qos_enabled(bsink),
                     gst_base_sink_get_max_lateness(bsink));
}

static gboolean gst_framecast_sink_set_info(GstVideoSink *vsink, GstCaps *caps,
                                            const GstVideoInfo *info) {
    GstFramecastSink *sink = GST_FRAMECAST_SINK(vsink);
    gint width = GST_VIDEO_INFO_WIDTH(info);
    gint height = GST_VIDEO_INFO_HEIGHT(info);
    gint pixel_bytes = bytes_per_pixel(info);
    if (!frame_fits_view(width, height, pixel_bytes)) {
        /* The refused caps stay sticky and come again with every buffer: one error says it. */
        if (sink->refused_width == width && sink->refused_height == height) {
            return FALSE;
        }
        sink->refused_width = width;
        sink->refused_height = height;
        GST_ELEMENT_ERROR(
            sink, STREAM, FORMAT,
            ("frames of %dx%d do not fit a view: at most 2 GiB a frame", width, height),
            ("%" G_GUINT64_FORMAT " bytes a frame in %" GST_PTR_FORMAT,
             (guint64)width * (guint64)height * (guint64)pixel_bytes, caps));
        return FALSE;
    }
    sink->info = *info;
    choose_late_frames(sink);
    return TRUE;
}

/* Caps without a pixel aspect ratio have square pixels, as GstVideoInfo reads them; the
 * template's field would turn them away. */
static gboolean caps_accepted(GstFramecastSink *sink, GstCaps *caps) {
    if (!gst_caps_is_fixed(caps)) {
        return FALSE;
    }
    GstCaps *square = gst_caps_copy(caps);
    GstStructure *structure = gst_caps_get_structure(square, 0);
    if (!gst_structure_has_field(structure, "pixel-aspect-ratio")) {
        gst_structure_set(structure, "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, NULL);
    }
    GstCaps *template_caps = gst_pad_get_pad_template_caps(GST_BASE_SINK_PAD(sink));
    gboolean accepted = gst_caps_is_subset(square, template_caps);
    gst_caps_unref(template_caps);
    gst_caps_unref(square);
    return accepted;
}

static gboolean gst_framecast_sink_query(GstBaseSink *bsink, GstQuery *query) {
    if (GST_QUERY_TYPE(query) == GST_QUERY_ACCEPT_CAPS) {
        GstCaps *caps = NULL;
        gst_query_parse_accept_caps(query, &caps);
        gst_query_set_accept_caps_result(query, caps_accepted(GST_FRAMECAST_SINK(bsink), caps));
        return TRUE;
    }
    return GST_BASE_SINK_CLASS(gst_framecast_sink_parent_class)->query(bsink, query);
}

static gboolean gst_framecast_sink_event(GstBaseSink *bsink, GstEvent *event) {
    GstFramecastSink *sink = GST_FRAMECAST_SINK(bsink);
    if (GST_EVENT_TYPE(event) == GST_EVENT_EOS && end_stream(sink) != GST_FLOW_OK) {
        gst_event_unref(event);
        return FALSE;
    }
    if (GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_STOP) {
        sink->preroll_buffer = NULL;
    }
    return GST_BASE_SINK_CLASS(gst_framecast_sink_parent_class)->event(bsink, event);
}

/* Offers a pool whose buffer becomes the frame segment once the view runs at the caps'
 * size and bytes a pixel; buffers of any other memory, with their own row strides and plane offsets, are
 * welcome too: their rows are copied one by one. */
static gboolean gst_framecast_sink_propose_allocation(GstBaseSink *bsink, GstQuery *query) {
    gst_query_add_allocation_meta(query, GST_VIDEO_META_API_TYPE, NULL);
    GstFramecastSink *sink = GST_FRAMECAST_SINK(bsink);
    GstCaps *caps = NULL;
    gboolean need_pool = FALSE;
    gst_query_parse_allocation(query, &caps, &need_pool);
    GST_OBJECT_LOCK(sink);
    gboolean force_copy = sink->force_copy;
    GST_OBJECT_UNLOCK(sink);
    GstVideoInfo info;
    if (force_copy || caps == NULL || !need_pool || !gst_video_info_from_caps(&info, caps) ||
        !frame_fits_view(GST_VIDEO_INFO_WIDTH(&info), GST_VIDEO_INFO_HEIGHT(&info),
                         bytes_per_pixel(&info))) {
        return TRUE;
    }
    GstFramecastPool *pool = gst_framecast_pool_new(caps, sink->ahead);
    gst_query_add_allocation_pool(query, GST_BUFFER_POOL(pool),
                                  (guint)gst_framecast_pool_frame_bytes(pool),
                                  GST_FRAMECAST_POOL_MIN_BUFFERS, 0);
    GST_OBJECT_LOCK(sink);
    GstFramecastPool *old = sink->pool;
    sink->pool = pool;
    GST_OBJECT_UNLOCK(sink);
    GST_DEBUG_OBJECT(sink, "proposed a pool for %" GST_PTR_FORMAT, caps);
    if (old != NULL) {
        gst_object_unref(old);
    }
    return TRUE;
}

static gboolean is_segment(GstFramecastSink *sink, const GstVideoFrame *frame) {
    return GST_VIDEO_FRAME_PLANE_DATA(frame, 0) == sink->image &&
           GST_VIDEO_FRAME_PLANE_STRIDE(frame, 0) ==
               sink->started_width * sink->started_bytes_per_pixel;
}

/* Gives the segment to the pool last proposed, for upstream to write the next frame into,
 * once the pool before has it back. */
static void offer_segment(GstFramecastSink *sink) {
    GST_OBJECT_LOCK(sink);
    GstFramecastPool *latest =
        sink->pool != NULL && !sink->force_copy ? gst_object_ref(sink->pool) : NULL;
    GST_OBJECT_UNLOCK(sink);
    if (latest == NULL || latest == sink->tried_pool || latest == sink->segment_pool) {
        gst_clear_object(&latest);
        return;
    }
    if (sink->segment_pool != NULL) {
        /* Bound to two pools, the segment could be handed out twice. */
        if (gst_framecast_pool_retire(sink->segment_pool)) {
            gst_object_unref(latest);
            return;
        }
        gst_object_replace((GstObject **)&sink->segment_pool, NULL);
    }
    gst_object_replace((GstObject **)&sink->tried_pool, (GstObject *)latest);
    gsize bytes = (gsize)sink->started_width * sink->started_height * sink->started_bytes_per_pixel;
    if (gst_framecast_pool_frame_bytes(latest) == bytes) {
        fc_image *image = fc_image_ref(sink->producer);
        if (image != NULL && gst_framecast_pool_bind(latest, image)) {
            gst_object_replace((GstObject **)&sink->segment_pool, (GstObject *)latest);
        }
    }
    gst_object_unref(latest);
}

/* Copies the frame's rows, packed, into the segment, unless it is the segment. taken: the
 * segment's pool hands it out no more until the sink gives it back. */
static GstFlowReturn write_frame(GstFramecastSink *sink, GstBuffer *buffer, gboolean *taken,
                                 FrameRoute *route) {
    *taken = FALSE;
    *route = FRAME_COPIED;
    GstVideoFrame frame;
    if (!gst_video_frame_map(&frame, &sink->info, buffer, GST_MAP_READ)) {
        GST_ELEMENT_ERROR(sink, STREAM, FAILED, ("cannot read a video frame"),
                          ("gst_video_frame_map failed for %" GST_PTR_FORMAT, buffer));
        return GST_FLOW_ERROR;
    }
    gint width = sink->started_width;
    gint height = sink->started_height;
    if (GST_VIDEO_FRAME_WIDTH(&frame) != width || GST_VIDEO_FRAME_HEIGHT(&frame) != height) {
        GST_ELEMENT_ERROR(sink, STREAM, FORMAT,
                          ("a frame of %dx%d in a stream of %dx%d", GST_VIDEO_FRAME_WIDTH(&frame),
                           GST_VIDEO_FRAME_HEIGHT(&frame), width, height),
                          ("its video meta disagrees with the caps"));
        gst_video_frame_unmap(&frame);
        return GST_FLOW_ERROR;
    }
    if (is_segment(sink, &frame)) {
        gst_video_frame_unmap(&frame);
        *route = FRAME_ZERO_COPY;
        return GST_FLOW_OK;
    }
    if (sink->segment_pool != NULL) {
        *taken = gst_framecast_pool_take(sink->segment_pool);
        if (!*taken) {
            /* A buffer over the segment is held upstream (a decoder's reference frame, a
             * sample kept): writing the segment would change that frame. A new segment
             * leaves it alone; its pool hands out no more. */
            GST_DEBUG_OBJECT(sink, "the segment is held upstream: starting on a new one");
            *route = FRAME_RESTARTED;
            GstFlowReturn flow = end_stream(sink);
            if (flow == GST_FLOW_OK) {
                flow = begin_stream(sink);
            }
            if (flow != GST_FLOW_OK) {
                gst_video_frame_unmap(&frame);
                return flow;
            }
        }
    }
    const guint8 *rows = GST_VIDEO_FRAME_PLANE_DATA(&frame, 0);
    gssize stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0);
    gsize row_bytes = (gsize)width * sink->started_bytes_per_pixel;
    if (sink->frames == 0) {
        GST_DEBUG_OBJECT(sink,
                         "first frame: rows of %" G_GSIZE_FORMAT " bytes, %" G_GSSIZE_FORMAT
                         " bytes apart",
                         row_bytes, stride);
    }
    for (gint y = 0; y < height; y++) {
        memcpy(sink->image + (gsize)y * row_bytes, rows + y * stride, row_bytes);
    }
    gst_video_frame_unmap(&frame);
    return GST_FLOW_OK;
}

/* The wait that start left to the first frame, in the streaming thread, where unlock ends it. */
static GstFlowReturn open_awaited_view(GstFramecastSink *sink) {
    GST_OBJECT_LOCK(sink);
    guint wait = sink->wait_for_view;
    GST_OBJECT_UNLOCK(sink);
    gint channel = sink->open_channel;
    fc_producer *producer = NULL;
    fc_result result = fc_open_wait_cancellable(channel, wait == G_MAXUINT ? 0xFFFFFFFFu : wait,
                                                sink->wait_token, &producer);
    switch (result) {
    case FC_OK:
        break;
    case FC_CANCELLED:
        GST_DEBUG_OBJECT(sink, "the wait for a view was cancelled by a flush or state change");
        return GST_FLOW_FLUSHING;
    case FC_NO_VIEW:
    case FC_CHANNEL_GONE:
        GST_ELEMENT_ERROR(sink, RESOURCE, NOT_FOUND,
                          ("no view listens on channel %d after waiting %u ms", channel, wait),
                          ("the Java view did not call init(%d) within wait-for-view: %s", channel,
                           fc_thread_error_text()));
        return GST_FLOW_ERROR;
    case FC_IN_USE:
        GST_ELEMENT_ERROR(
            sink, RESOURCE, BUSY, ("channel %d is in use by another producer", channel),
            (FC_CHANNEL_PRODUCER_EVENT "%d exists: a running producer holds the channel; "
                                       "its stream was left alone",
             channel));
        return GST_FLOW_ERROR;
    default:
        GST_ELEMENT_ERROR(
            sink, RESOURCE, OPEN_WRITE, ("cannot open channel %d", channel),
            ("fc_open_wait: %s, system error %u", fc_result_text(result), fc_thread_error()));
        return GST_FLOW_ERROR;
    }
    GST_INFO_OBJECT(sink, "a view listens on channel %d", channel);
    sink->view_awaited = FALSE;
    GST_OBJECT_LOCK(sink);
    sink->producer = producer;
    if (sink->flushing) {
        fc_cancel(producer);
    }
    GST_OBJECT_UNLOCK(sink);
    return GST_FLOW_OK;
}

static GstFlowReturn gst_framecast_sink_show_frame(GstVideoSink *vsink, GstBuffer *buffer) {
    GstFramecastSink *sink = GST_FRAMECAST_SINK(vsink);
    if (sink->producer == NULL && sink->view_awaited) {
        GstFlowReturn flow = open_awaited_view(sink);
        if (flow != GST_FLOW_OK) {
            return flow;
        }
    }
    if (sink->producer == NULL) {
        return GST_FLOW_ERROR;
    }
    /* A new size or pixel size restarts the view; after EOS a new segment may come with the
     * same caps, which are not set again. BGRA and BGRx are the same to the view. */
    if (sink->started_width != GST_VIDEO_INFO_WIDTH(&sink->info) ||
        sink->started_height != GST_VIDEO_INFO_HEIGHT(&sink->info) ||
        sink->started_bytes_per_pixel != bytes_per_pixel(&sink->info)) {
        GstFlowReturn flow = end_stream(sink);
        if (flow == GST_FLOW_OK) {
            flow = begin_stream(sink);
        }
        if (flow != GST_FLOW_OK) {
            return flow;
        }
    }

    guint timeout = current_timeout(sink);
    gchar what[40];
    g_snprintf(what, sizeof what, "frame %" G_GUINT64_FORMAT, sink->frames + 1);
    /* A cancelled render may still be on the view's screen: the segment is written only
     * once the view has acknowledged it. */
    fc_result result = fc_wait_pending(sink->producer, wait_ms(timeout));
    if (result != FC_OK) {
        return command_failed(sink, result, what, timeout);
    }
    if (sink->segment_pool != NULL) {
        gst_framecast_pool_set_ack_pending(sink->segment_pool, FALSE);
    }
    gboolean taken = FALSE;
    FrameRoute route = FRAME_COPIED;
    GstFlowReturn flow = write_frame(sink, buffer, &taken, &route);
    if (flow == GST_FLOW_OK) {
        result = fc_render(sink->producer, wait_ms(timeout));
        if (result == FC_CANCELLED && sink->segment_pool != NULL) {
            gst_framecast_pool_set_ack_pending(sink->segment_pool, TRUE);
        }
    }
    if (taken && sink->segment_pool != NULL) {
        gst_framecast_pool_give_back(sink->segment_pool);
    }
    if (flow != GST_FLOW_OK) {
        return flow;
    }
    if (result != FC_OK) {
        return command_failed(sink, result, what, timeout);
    }
    sink->frames++;
    /* Shown: upstream may write the segment again without overtaking this frame. */
    if (GST_IS_FRAMECAST_POOL(buffer->pool)) {
        gst_framecast_pool_arrived(GST_FRAMECAST_POOL(buffer->pool), buffer);
    }
    GST_OBJECT_LOCK(sink);
    guint64 *count = route == FRAME_ZERO_COPY ? &sink->zero_copy
                     : route == FRAME_COPIED  ? &sink->copied
                                              : &sink->restarted;
    (*count)++;
    GST_OBJECT_UNLOCK(sink);
    offer_segment(sink);
    return GST_FLOW_OK;
}

/* GstVideoSink shows the preroll buffer and then renders it again; the view is to get
 * each frame once, so the render of the buffer just shown in preroll is skipped. */
static GstFlowReturn gst_framecast_sink_preroll(GstBaseSink *bsink, GstBuffer *buffer) {
    GstFramecastSink *sink = GST_FRAMECAST_SINK(bsink);
    sink->preroll_buffer = NULL;
    GstFlowReturn result =
        GST_BASE_SINK_CLASS(gst_framecast_sink_parent_class)->preroll(bsink, buffer);
    gboolean shown = FALSE;
    g_object_get(sink, "show-preroll-frame", &shown, NULL);
    if (result == GST_FLOW_OK && shown) {
        sink->preroll_buffer = buffer;
        sink->preroll_pts = GST_BUFFER_PTS(buffer);
    }
    return result;
}

static GstFlowReturn gst_framecast_sink_render(GstBaseSink *bsink, GstBuffer *buffer) {
    GstFramecastSink *sink = GST_FRAMECAST_SINK(bsink);
    gboolean shown = buffer == sink->preroll_buffer && GST_BUFFER_PTS(buffer) == sink->preroll_pts;
    sink->preroll_buffer = NULL;
    if (shown) {
        return GST_FLOW_OK;
    }
    return GST_BASE_SINK_CLASS(gst_framecast_sink_parent_class)->render(bsink, buffer);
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
    case PROP_WAIT_FOR_VIEW:
        sink->wait_for_view = g_value_get_uint(value);
        break;
    case PROP_FORCE_COPY:
        sink->force_copy = g_value_get_boolean(value);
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
    if (id == PROP_STATS) {
        /* The base sink's figures, taken under the object lock by the base sink itself. */
        GstStructure *stats = gst_base_sink_get_stats(GST_BASE_SINK(sink));
        GST_OBJECT_LOCK(sink);
        gst_structure_set(stats, "zero-copy", G_TYPE_UINT64, sink->zero_copy, "copied",
                          G_TYPE_UINT64, sink->copied, "restarted", G_TYPE_UINT64, sink->restarted,
                          NULL);
        GST_OBJECT_UNLOCK(sink);
        g_value_take_boxed(value, stats);
        return;
    }
    GST_OBJECT_LOCK(sink);
    switch (id) {
    case PROP_CHANNEL:
        g_value_set_int(value, sink->channel);
        break;
    case PROP_TIMEOUT:
        g_value_set_uint(value, sink->timeout);
        break;
    case PROP_WAIT_FOR_VIEW:
        g_value_set_uint(value, sink->wait_for_view);
        break;
    case PROP_FORCE_COPY:
        g_value_set_boolean(value, sink->force_copy);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
        break;
    }
    GST_OBJECT_UNLOCK(sink);
}

static void gst_framecast_sink_finalize(GObject *object) {
    fc_cancel_token_free(GST_FRAMECAST_SINK(object)->wait_token);
    g_hash_table_unref(GST_FRAMECAST_SINK(object)->ahead);
    G_OBJECT_CLASS(gst_framecast_sink_parent_class)->finalize(object);
}

static void gst_framecast_sink_class_init(GstFramecastSinkClass *klass) {
    GObjectClass *object_class = G_OBJECT_CLASS(klass);
    GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
    GstBaseSinkClass *base_sink_class = GST_BASE_SINK_CLASS(klass);
    GstVideoSinkClass *video_sink_class = GST_VIDEO_SINK_CLASS(klass);

    object_class->set_property = gst_framecast_sink_set_property;
    object_class->get_property = gst_framecast_sink_get_property;
    object_class->finalize = gst_framecast_sink_finalize;
    element_class->change_state = GST_DEBUG_FUNCPTR(gst_framecast_sink_change_state);

    /**
     * GstFramecastSink:channel:
     *
     * The channel number of the view to stream into: the number the Java view passed to
     * init. Read when the element goes from NULL to READY, and again going from READY to
     * PAUSED: a new channel set in READY ends the stream on the old one (its view gets
     * stop) and opens the new one.
     */
    g_object_class_install_property(
        object_class, PROP_CHANNEL,
        g_param_spec_int("channel", "Channel",
                         "Channel number of the view to stream into: the number the Java view "
                         "passed to init",
                         G_MININT32, G_MAXINT32, DEFAULT_CHANNEL,
                         G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY));
    /**
     * GstFramecastSink:timeout:
     *
     * Milliseconds to wait for the view to acknowledge each start, frame and stop, 0 for
     * ever. A view that takes longer fails the pipeline with a RESOURCE WRITE error. A flush
     * or a state change ends the wait at once, whatever is left of it.
     */
    g_object_class_install_property(
        object_class, PROP_TIMEOUT,
        g_param_spec_uint("timeout", "Timeout",
                          "Milliseconds to wait for the view to acknowledge each start, frame "
                          "and stop before the pipeline fails (0: wait for ever; a flush or "
                          "state change still ends the wait)",
                          0, G_MAXINT32, DEFAULT_TIMEOUT,
                          G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_PLAYING));
    /**
     * GstFramecastSink:wait-for-view:
     *
     * Milliseconds to wait for a view to listen on the channel, as shmsink's
     * wait-for-connection waits for a client: 0, the default, fails the state change to
     * PAUSED when no view listens; otherwise the first frame waits, G_MAXUINT without a limit,
     * and a state change or a flush ends the wait at once.
     */
    g_object_class_install_property(
        object_class, PROP_WAIT_FOR_VIEW,
        g_param_spec_uint(
            "wait-for-view", "Wait for view",
            "Milliseconds the first frame waits for a view to listen on the channel "
            "(0: the view must listen when the pipeline starts; 4294967295: no limit)",
            0, G_MAXUINT, DEFAULT_WAIT_FOR_VIEW,
            G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY));
    /**
     * GstFramecastSink:force-copy:
     *
     * Proposes no buffer pool upstream, so that every frame is copied into the frame
     * segment: to measure what the pool saves, or for an upstream element that misbehaves
     * with it. Taken up at the next allocation query.
     */
    g_object_class_install_property(
        object_class, PROP_FORCE_COPY,
        g_param_spec_boolean("force-copy", "Force copy",
                             "Copy every frame into the view's frame segment instead of "
                             "offering upstream a pool over it",
                             FALSE,
                             G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY));
    /**
     * GstFramecastSink:stats:
     *
     * The base sink's statistics (average-rate, dropped, rendered) and how the frames
     * shown since the element started reached the view: zero-copy (upstream wrote them
     * into the frame segment), copied (the sink copied them into it) and restarted (copied
     * into a new segment, the view stopped and started again, because a buffer over the
     * old one was still held upstream).
     */
    g_object_class_override_property(object_class, PROP_STATS, "stats");

    gst_element_class_set_static_metadata(
        element_class, "Framecaster view sink", "Sink/Video",
        "Streams raw video into a Java SWT view (com.velmora.swt.Framecaster) listening on a "
        "channel, waiting for the view to acknowledge each frame",
        "libFramecaster developers <framecaster@localhost>");
    gst_element_class_add_static_pad_template(element_class, &sink_template);

    base_sink_class->start = GST_DEBUG_FUNCPTR(gst_framecast_sink_start);
    base_sink_class->stop = GST_DEBUG_FUNCPTR(gst_framecast_sink_stop);
    base_sink_class->unlock = GST_DEBUG_FUNCPTR(gst_framecast_sink_unlock);
    base_sink_class->unlock_stop = GST_DEBUG_FUNCPTR(gst_framecast_sink_unlock_stop);
    base_sink_class->event = GST_DEBUG_FUNCPTR(gst_framecast_sink_event);
    base_sink_class->query = GST_DEBUG_FUNCPTR(gst_framecast_sink_query);
    base_sink_class->propose_allocation = GST_DEBUG_FUNCPTR(gst_framecast_sink_propose_allocation);
    base_sink_class->preroll = GST_DEBUG_FUNCPTR(gst_framecast_sink_preroll);
    base_sink_class->render = GST_DEBUG_FUNCPTR(gst_framecast_sink_render);
    video_sink_class->set_info = GST_DEBUG_FUNCPTR(gst_framecast_sink_set_info);
    video_sink_class->show_frame = GST_DEBUG_FUNCPTR(gst_framecast_sink_show_frame);

    GST_DEBUG_CATEGORY_INIT(gst_framecast_sink_debug, "framecastsink", 0, "Framecaster view sink");
}

/* The user's qos or max-lateness: the sink's own choices set them without a notification. */
static void note_user_setting(GObject *object, GParamSpec *pspec, gpointer data) {
    (void)data;
    GstFramecastSink *sink = GST_FRAMECAST_SINK(object);
    GST_OBJECT_LOCK(sink);
    if (g_strcmp0(g_param_spec_get_name(pspec), "qos") == 0) {
        sink->qos_set = TRUE;
    } else {
        sink->lateness_set = TRUE;
    }
    GST_OBJECT_UNLOCK(sink);
}

static void gst_framecast_sink_init(GstFramecastSink *sink) {
    sink->channel = DEFAULT_CHANNEL;
    sink->timeout = DEFAULT_TIMEOUT;
    sink->wait_for_view = DEFAULT_WAIT_FOR_VIEW;
    sink->wait_token = fc_cancel_token_new();
    sink->ahead = gst_framecast_pool_new_ahead();
    gst_video_info_init(&sink->info);
    /* Until the caps tell whether upstream is live, every frame reaches the view: its
     * acknowledgement already paces the pipeline, so a late frame is shown rather than
     * dropped, and no QoS event asks a decoder upstream to drop frames either. */
    gst_base_sink_set_max_lateness(GST_BASE_SINK(sink), -1);
    gst_base_sink_set_qos_enabled(GST_BASE_SINK(sink), FALSE);
    g_signal_connect(sink, "notify::qos", G_CALLBACK(note_user_setting), NULL);
    g_signal_connect(sink, "notify::max-lateness", G_CALLBACK(note_user_setting), NULL);
    /* A sample kept for the last-sample property would hold a buffer that upstream may
     * want back. */
    gst_base_sink_set_last_sample_enabled(GST_BASE_SINK(sink), FALSE);
}

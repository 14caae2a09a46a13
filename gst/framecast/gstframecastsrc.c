/**
 * SECTION:element-framecastsrc
 * @title: framecastsrc
 *
 * A Framecaster view in a pipeline: it listens on a channel number as the Java view
 * (com.velmora.swt.Framecaster) does after its init(N), and pushes each frame that a
 * producer renders into it as raw video. Any producer streams into it: framecast, a program
 * linking the producer SDK, the Python binding, or framecastsink in another pipeline.
 *
 * The view listens from READY to PAUSED until PAUSED to READY; producers find it in that
 * time. A start with width, height and bytes a pixel sets the caps: GRAY8 for 1, GRAY16_LE
 * for 2, BGR for 3, BGRA or BGRx for 4, square pixels, the framerate property; a start at a
 * new size or bytes a pixel renegotiates them. Each render is copied into a buffer of the
 * negotiated pool and acknowledged once copied, so the producer writes its next frame while
 * this one goes downstream; the producer waits only while this element waits for
 * downstream. Other numbers of bytes a pixel fail with a STREAM FORMAT error, and no buffer
 * is made of their frames.
 *
 * With is-live=false (the default) every frame is pushed, timestamped by its number times
 * the framerate's duration, and a downstream that holds the pipeline back holds the producer
 * back. With is-live=true each frame carries the running time at which it arrived, and
 * frames that arrive while the pipeline is not PLAYING are acknowledged and dropped.
 *
 * A stop from the producer ends the stream with EOS (on-stop=eos), or the element waits for
 * the producer's next start (on-stop=wait), so that producers may come and go, and one that
 * was killed may be taken over by the next.
 *
 * ## Example launch lines
 * |[
 * gst-launch-1.0 framecastsrc channel=7 ! videoconvert ! autovideosink
 * ]| Shows whatever a producer streams into channel 7, until it stops.
 * |[
 * gst-launch-1.0 -e framecastsrc channel=7 ! videoconvert ! x264enc ! mp4mux ! filesink location=out.mp4
 * ]| Records the stream of channel 7, every frame, into a file.
 * |[
 * gst-launch-1.0 framecastsrc channel=7 is-live=true on-stop=wait ! videoconvert ! jpegenc ! rtpjpegpay ! udpsink host=VIEW_MACHINE port=5000
 * ]| Sends channel 7 to another machine, through any number of producers.
 */
#include "gstframecastsrc.h"

#include <string.h>

#include "channel_protocol.h"

GST_DEBUG_CATEGORY_STATIC(gst_framecast_src_debug);
#define GST_CAT_DEFAULT gst_framecast_src_debug

#define DEFAULT_CHANNEL 0
#define DEFAULT_IS_LIVE FALSE
#define DEFAULT_ON_STOP GST_FRAMECAST_SRC_ON_STOP_EOS
#define DEFAULT_FPS_N 30
#define DEFAULT_FPS_D 1

enum { PROP_0, PROP_CHANNEL, PROP_IS_LIVE, PROP_ON_STOP, PROP_FRAMERATE, PROP_STATS };

static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS(GST_VIDEO_CAPS_MAKE(
        "{ GRAY8, GRAY16_LE, BGR, BGRA, BGRx }") ", pixel-aspect-ratio = (fraction) 1/1"));

/* The formats a start's bytes a pixel (1 to 4) names, as caps and as words; the fourth byte
 * of 4 is either alpha or padding, so downstream may take either. */
static const char *const caps_formats[] = {NULL, "GRAY8", "GRAY16_LE", "BGR", "{ BGRA, BGRx }"};
static const char *const format_words[] = {NULL, "GRAY8", "GRAY16_LE", "BGR", "BGRA or BGRx"};

static gboolean known_bytes_per_pixel(gint bytes_per_pixel) {
    return bytes_per_pixel >= 1 && bytes_per_pixel <= 4;
}

/* The bytes a pixel of the caps last set, 0 before any. */
static gint info_bytes_per_pixel(const GstVideoInfo *info) {
    return GST_VIDEO_INFO_WIDTH(info) != 0 ? GST_VIDEO_INFO_COMP_PSTRIDE(info, 0) : 0;
}

G_DEFINE_TYPE(GstFramecastSrc, gst_framecast_src, GST_TYPE_PUSH_SRC);
GST_ELEMENT_REGISTER_DEFINE(framecastsrc, "framecastsrc", GST_RANK_NONE, GST_TYPE_FRAMECAST_SRC);

static GType gst_framecast_src_on_stop_get_type(void) {
    static GType type = 0;
    static const GEnumValue values[] = {
        {GST_FRAMECAST_SRC_ON_STOP_EOS, "End the stream with EOS", "eos"},
        {GST_FRAMECAST_SRC_ON_STOP_WAIT, "Wait for the producer's next start", "wait"},
        {0, NULL, NULL},
    };
    if (g_once_init_enter(&type)) {
        g_once_init_leave(&type, g_enum_register_static("GstFramecastSrcOnStop", values));
    }
    return type;
}

/* After an error is posted the stream is over: the render that waits, and every later one,
 * is answered with its frame dropped, and the streaming thread ends with the error. */
static void end_stream(GstFramecastSrc *src) {
    g_mutex_lock(&src->lock);
    src->failed = TRUE;
    g_cond_broadcast(&src->changed);
    g_mutex_unlock(&src->lock);
}

/* The view's callbacks, on its worker thread. The frame may be read only until the callback
 * returns: after that the producer may write the next one, or unmap it with a stop. */

static void on_view_start(void *user, int32_t width, int32_t height, int32_t bytes_per_pixel,
                          const void *frame, uint32_t bytes, uint32_t error) {
    GstFramecastSrc *src = user;
    gboolean refused = frame != NULL && !known_bytes_per_pixel(bytes_per_pixel);
    /* The view maps the arguments' product taken modulo 2^32: a frame whose product wrapped
     * is not all there, and would be read past its end. */
    gboolean empty = frame != NULL && !refused &&
                     (width <= 0 || height <= 0 ||
                      (guint64)width * (guint64)height * (guint64)bytes_per_pixel != bytes);
    g_mutex_lock(&src->lock);
    gint channel = fc_view_channel(src->view);
    src->width = frame != NULL && !refused && !empty ? width : 0;
    src->height = src->width != 0 ? height : 0;
    src->bytes_per_pixel = src->width != 0 ? bytes_per_pixel : 0;
    g_cond_broadcast(&src->changed);
    g_mutex_unlock(&src->lock);

    /* Posted without the lock: a bus handler may change the element's state at once. */
    if (frame == NULL) {
        /* A producer taking the channel over sends such a start on purpose, to make the view
         * let go of a segment: it is no stream. */
        GST_DEBUG_OBJECT(src, "start %d, %d, %d mapped no frame: system error %u", width, height,
                         bytes_per_pixel, error);
    } else if (refused) {
        GST_ELEMENT_ERROR(src, STREAM, FORMAT,
                          ("the producer on channel %d sends frames of %d bytes a pixel: only 1 "
                           "(GRAY8), 2 (GRAY16_LE), 3 (BGR) and 4 (BGRx) are supported",
                           channel, bytes_per_pixel),
                          ("start with %d, %d, %d", width, height, bytes_per_pixel));
        /* Only now does the streaming thread end the stream: the pipeline's first error is
         * this one, not basesrc's "Internal data stream error". */
        end_stream(src);
    } else if (empty) {
        GST_ELEMENT_WARNING(
            src, STREAM, FORMAT,
            ("the producer on channel %d started frames of %dx%d: ignored", channel, width, height),
            ("start with %d, %d, %d", width, height, bytes_per_pixel));
    } else {
        GST_DEBUG_OBJECT(src, "started %dx%d, %d bytes a pixel", width, height, bytes_per_pixel);
    }
}

static GstClockTime running_time_now(GstFramecastSrc *src) {
    GstClock *clock = gst_element_get_clock(GST_ELEMENT(src));
    if (clock == NULL) {
        return GST_CLOCK_TIME_NONE;
    }
    GstClockTime now = gst_clock_get_time(clock);
    GstClockTime base = gst_element_get_base_time(GST_ELEMENT(src));
    gst_object_unref(clock);
    return now > base ? now - base : 0;
}

/* Offers the frame to the streaming thread and returns once it is copied, or was dropped:
 * the view acknowledges the render when this returns. */
static void on_view_render(void *user, const void *frame) {
    GstFramecastSrc *src = user;
    gboolean live = gst_base_src_is_live(GST_BASE_SRC(src));
    g_mutex_lock(&src->lock);
    if (src->width == 0 || frame == NULL) {
        g_mutex_unlock(&src->lock);
        return;
    }
    src->received++;
    if (src->flushing || src->eos || src->failed || (live && !src->playing)) {
        src->dropped++;
        g_mutex_unlock(&src->lock);
        return;
    }
    src->frame = frame;
    src->arrival = live ? running_time_now(src) : GST_CLOCK_TIME_NONE;
    g_cond_broadcast(&src->changed);
    /* A flush or an error withdraws the frame, unless it is being copied: the copy ends
     * first. */
    while (src->frame != NULL && (src->copying || !(src->flushing || src->failed))) {
        g_cond_wait(&src->changed, &src->lock);
    }
    if (src->frame != NULL) {
        src->frame = NULL;
        src->dropped++;
    }
    g_mutex_unlock(&src->lock);
}

static void on_view_stop(void *user) {
    GstFramecastSrc *src = user;
    GST_OBJECT_LOCK(src);
    gboolean eos = src->on_stop == GST_FRAMECAST_SRC_ON_STOP_EOS;
    GST_OBJECT_UNLOCK(src);
    g_mutex_lock(&src->lock);
    if (src->width != 0 && eos) {
        src->eos = TRUE;
    }
    GST_DEBUG_OBJECT(src,
                     "stopped after %" G_GUINT64_FORMAT " frames, %" G_GUINT64_FORMAT " dropped",
                     src->received, src->dropped);
    src->width = 0;
    src->height = 0;
    src->bytes_per_pixel = 0;
    g_cond_broadcast(&src->changed);
    g_mutex_unlock(&src->lock);
}

static gboolean gst_framecast_src_start(GstBaseSrc *bsrc) {
    GstFramecastSrc *src = GST_FRAMECAST_SRC(bsrc);
    GST_OBJECT_LOCK(src);
    gint channel = src->channel;
    GST_OBJECT_UNLOCK(src);

    g_mutex_lock(&src->lock);
    src->flushing = FALSE;
    src->eos = FALSE;
    src->eos_sent = FALSE;
    src->failed = FALSE;
    src->width = 0;
    src->height = 0;
    src->bytes_per_pixel = 0;
    src->frame = NULL;
    src->copying = FALSE;
    src->received = 0;
    src->dropped = 0;
    src->copied = 0;
    g_mutex_unlock(&src->lock);
    gst_video_info_init(&src->info);
    src->pushed = 0;

    static const fc_view_callbacks callbacks = {on_view_start, on_view_render, on_view_stop};
    fc_view *view = NULL;
    /* The callbacks may come as soon as the view exists: they take the lock first. */
    g_mutex_lock(&src->lock);
    uint32_t error = fc_view_open(channel, &callbacks, src, &view);
    src->view = view;
    g_mutex_unlock(&src->lock);
    if (error == 183) {
        GST_ELEMENT_ERROR(src, RESOURCE, BUSY, ("channel %d already has a view", channel),
                          (FC_CHANNEL_COMMAND_SEGMENT
                           "%d, " FC_CHANNEL_COMMAND_EVENT "%d or " FC_CHANNEL_ACK_EVENT
                           "%d exists: another view "
                           "listens on the channel, or a producer made one of them first",
                           channel, channel, channel));
        return FALSE;
    }
    if (error != 0) {
        GST_ELEMENT_ERROR(src, RESOURCE, OPEN_READ, ("cannot listen on channel %d", channel),
                          ("fc_view_open: system error %u", error));
        return FALSE;
    }
    GST_DEBUG_OBJECT(src, "listening on channel %d", channel);
    return TRUE;
}

static gboolean gst_framecast_src_stop(GstBaseSrc *bsrc) {
    GstFramecastSrc *src = GST_FRAMECAST_SRC(bsrc);
    g_mutex_lock(&src->lock);
    src->flushing = TRUE;
    g_cond_broadcast(&src->changed);
    fc_view *view = src->view;
    g_mutex_unlock(&src->lock);
    /* Waits for the worker, whose render returns at once now. */
    fc_view_close(view);
    g_mutex_lock(&src->lock);
    src->view = NULL;
    g_mutex_unlock(&src->lock);
    return TRUE;
}

static gboolean gst_framecast_src_unlock(GstBaseSrc *bsrc) {
    GstFramecastSrc *src = GST_FRAMECAST_SRC(bsrc);
    g_mutex_lock(&src->lock);
    src->flushing = TRUE;
    g_cond_broadcast(&src->changed);
    g_mutex_unlock(&src->lock);
    return TRUE;
}

static gboolean gst_framecast_src_unlock_stop(GstBaseSrc *bsrc) {
    GstFramecastSrc *src = GST_FRAMECAST_SRC(bsrc);
    g_mutex_lock(&src->lock);
    src->flushing = FALSE;
    g_mutex_unlock(&src->lock);
    return TRUE;
}

static GstStateChangeReturn gst_framecast_src_change_state(GstElement *element,
                                                           GstStateChange transition) {
    GstFramecastSrc *src = GST_FRAMECAST_SRC(element);
    if (transition == GST_STATE_CHANGE_PAUSED_TO_PLAYING) {
        g_mutex_lock(&src->lock);
        src->playing = TRUE;
        g_mutex_unlock(&src->lock);
    } else if (transition == GST_STATE_CHANGE_PLAYING_TO_PAUSED) {
        g_mutex_lock(&src->lock);
        src->playing = FALSE;
        g_mutex_unlock(&src->lock);
    }
    return GST_ELEMENT_CLASS(gst_framecast_src_parent_class)->change_state(element, transition);
}

/* Caps for the running stream's size and format, or those last set between streams, or
 * nothing to negotiate before the first start. */
static gboolean gst_framecast_src_negotiate(GstBaseSrc *bsrc) {
    GstFramecastSrc *src = GST_FRAMECAST_SRC(bsrc);
    g_mutex_lock(&src->lock);
    gint width = src->width;
    gint height = src->height;
    gint bytes_per_pixel = src->bytes_per_pixel;
    g_mutex_unlock(&src->lock);
    if (width == 0) {
        width = GST_VIDEO_INFO_WIDTH(&src->info);
        height = GST_VIDEO_INFO_HEIGHT(&src->info);
        bytes_per_pixel = info_bytes_per_pixel(&src->info);
    }
    if (width == 0 || !known_bytes_per_pixel(bytes_per_pixel)) {
        return TRUE;
    }
    GST_OBJECT_LOCK(src);
    gint fps_n = src->fps_n;
    gint fps_d = src->fps_d;
    GST_OBJECT_UNLOCK(src);

    gchar *wanted =
        g_strdup_printf("video/x-raw, format = (string) %s", caps_formats[bytes_per_pixel]);
    GstCaps *format = gst_caps_from_string(wanted);
    g_free(wanted);
    GstCaps *template_caps = gst_pad_get_pad_template_caps(GST_BASE_SRC_PAD(bsrc));
    GstCaps *ours = gst_caps_intersect(template_caps, format);
    gst_caps_unref(template_caps);
    gst_caps_unref(format);
    ours = gst_caps_make_writable(ours);
    gst_caps_set_simple(ours, "width", G_TYPE_INT, width, "height", G_TYPE_INT, height, "framerate",
                        GST_TYPE_FRACTION, fps_n, fps_d, NULL);
    GstCaps *caps = gst_pad_peer_query_caps(GST_BASE_SRC_PAD(bsrc), ours);
    gst_caps_unref(ours);
    if (gst_caps_is_empty(caps)) {
        GST_ELEMENT_ERROR(
            src, STREAM, FORMAT,
            ("downstream takes no %s at %dx%d", format_words[bytes_per_pixel], width, height),
            ("no caps in common with the peer"));
        gst_caps_unref(caps);
        end_stream(src);
        return FALSE;
    }
    caps = gst_caps_fixate(caps);
    gboolean set = gst_base_src_set_caps(bsrc, caps);
    GST_DEBUG_OBJECT(src, "caps %" GST_PTR_FORMAT ": %s", caps, set ? "set" : "refused");
    gst_caps_unref(caps);
    if (!set) {
        /* basesrc posts not-negotiated for this, and the stream goes no further. */
        end_stream(src);
    }
    return set;
}

static gboolean gst_framecast_src_set_caps(GstBaseSrc *bsrc, GstCaps *caps) {
    GstFramecastSrc *src = GST_FRAMECAST_SRC(bsrc);
    return gst_video_info_from_caps(&src->info, caps);
}

/* Buffers of the caps' full size from downstream's pool, or from a video pool of our own;
 * rows may be padded where downstream reads video meta. */
static gboolean gst_framecast_src_decide_allocation(GstBaseSrc *bsrc, GstQuery *query) {
    GstCaps *caps = NULL;
    gst_query_parse_allocation(query, &caps, NULL);
    if (caps == NULL) {
        return TRUE; /* before the first start: nothing to allocate yet */
    }
    GstVideoInfo info;
    if (!gst_video_info_from_caps(&info, caps)) {
        return FALSE;
    }
    GstBufferPool *pool = NULL;
    guint size = (guint)GST_VIDEO_INFO_SIZE(&info);
    guint min = 0;
    guint max = 0;
    gboolean update = gst_query_get_n_allocation_pools(query) > 0;
    if (update) {
        gst_query_parse_nth_allocation_pool(query, 0, &pool, &size, &min, &max);
        size = MAX(size, (guint)GST_VIDEO_INFO_SIZE(&info));
    }
    if (pool == NULL) {
        pool = gst_video_buffer_pool_new();
    }
    GstStructure *config = gst_buffer_pool_get_config(pool);
    gst_buffer_pool_config_set_params(config, caps, size, min, max);
    if (gst_query_find_allocation_meta(query, GST_VIDEO_META_API_TYPE, NULL)) {
        gst_buffer_pool_config_add_option(config, GST_BUFFER_POOL_OPTION_VIDEO_META);
    }
    if (!gst_buffer_pool_set_config(pool, config)) {
        /* Downstream's pool wants other parameters: one of our own takes these. */
        gst_object_unref(pool);
        pool = gst_video_buffer_pool_new();
        config = gst_buffer_pool_get_config(pool);
        gst_buffer_pool_config_set_params(config, caps, (guint)GST_VIDEO_INFO_SIZE(&info), min,
                                          max);
        gst_buffer_pool_config_add_option(config, GST_BUFFER_POOL_OPTION_VIDEO_META);
        if (!gst_buffer_pool_set_config(pool, config)) {
            gst_object_unref(pool);
            return FALSE;
        }
    }
    if (update) {
        gst_query_set_nth_allocation_pool(query, 0, pool, size, min, max);
    } else {
        gst_query_add_allocation_pool(query, pool, size, min, max);
    }
    GST_DEBUG_OBJECT(bsrc, "%s pool %" GST_PTR_FORMAT ", buffers of %u bytes, %u to %u",
                     update ? "downstream's" : "our", pool, size, min, max);
    gst_object_unref(pool);
    return TRUE;
}

static GstFlowReturn acquire_buffer(GstFramecastSrc *src, GstBuffer **buffer) {
    GstBufferPool *pool = gst_base_src_get_buffer_pool(GST_BASE_SRC(src));
    if (pool == NULL) {
        *buffer = gst_buffer_new_allocate(NULL, GST_VIDEO_INFO_SIZE(&src->info), NULL);
        return *buffer != NULL ? GST_FLOW_OK : GST_FLOW_ERROR;
    }
    GstFlowReturn flow = gst_buffer_pool_acquire_buffer(pool, buffer, NULL);
    gst_object_unref(pool);
    return flow;
}

/* Waits for a frame, EOS or a flush. Gives with the lock held and the frame offered. */
static GstFlowReturn wait_for_frame(GstFramecastSrc *src) {
    for (;;) {
        if (src->flushing) {
            return GST_FLOW_FLUSHING;
        }
        if (src->failed) {
            return GST_FLOW_ERROR;
        }
        if (src->frame != NULL) {
            return GST_FLOW_OK;
        }
        if (src->eos && !src->eos_sent) {
            src->eos_sent = TRUE;
            return GST_FLOW_EOS;
        }
        if (src->eos) {
            /* Called again after EOS: a flushing seek restarted the stream. Renders that came
             * in between were dropped; the next ones are pushed. */
            src->eos = FALSE;
            src->eos_sent = FALSE;
        }
        g_cond_wait(&src->changed, &src->lock);
    }
}

static GstFlowReturn gst_framecast_src_create(GstPushSrc *psrc, GstBuffer **out) {
    GstFramecastSrc *src = GST_FRAMECAST_SRC(psrc);
    g_mutex_lock(&src->lock);
    GstFlowReturn flow = wait_for_frame(src);
    /* The size and format cannot change while a frame is offered: the next start comes
     * after its acknowledgement. */
    gint width = src->width;
    gint height = src->height;
    gint bytes_per_pixel = src->bytes_per_pixel;
    GstClockTime arrival = src->arrival;
    g_mutex_unlock(&src->lock);
    if (flow != GST_FLOW_OK) {
        GST_DEBUG_OBJECT(src, "no frame: %s", gst_flow_get_name(flow));
        return flow;
    }

    if (GST_VIDEO_INFO_WIDTH(&src->info) != width || GST_VIDEO_INFO_HEIGHT(&src->info) != height ||
        info_bytes_per_pixel(&src->info) != bytes_per_pixel) {
        if (!gst_base_src_negotiate(GST_BASE_SRC(src))) {
            return GST_FLOW_NOT_NEGOTIATED;
        }
    }
    GstBuffer *buffer = NULL;
    flow = acquire_buffer(src, &buffer);
    if (flow != GST_FLOW_OK) {
        if (flow != GST_FLOW_FLUSHING) {
            end_stream(src);
        }
        return flow;
    }
    GstVideoFrame frame;
    if (!gst_video_frame_map(&frame, &src->info, buffer, GST_MAP_WRITE)) {
        gst_buffer_unref(buffer);
        GST_ELEMENT_ERROR(src, RESOURCE, WRITE, ("cannot write a video frame"),
                          ("gst_video_frame_map failed"));
        end_stream(src);
        return GST_FLOW_ERROR;
    }

    g_mutex_lock(&src->lock);
    const guint8 *rows = src->frame;
    if (rows == NULL || src->flushing) {
        g_mutex_unlock(&src->lock);
        gst_video_frame_unmap(&frame);
        gst_buffer_unref(buffer);
        return GST_FLOW_FLUSHING;
    }
    src->copying = TRUE;
    g_mutex_unlock(&src->lock);

    guint8 *target = GST_VIDEO_FRAME_PLANE_DATA(&frame, 0);
    gsize stride = (gsize)GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0);
    gsize row_bytes = (gsize)width * (gsize)bytes_per_pixel;
    for (gint y = 0; y < height; y++) {
        memcpy(target + (gsize)y * stride, rows + (gsize)y * row_bytes, row_bytes);
    }

    g_mutex_lock(&src->lock);
    src->copying = FALSE;
    src->frame = NULL;
    src->copied++;
    g_cond_broadcast(&src->changed);
    g_mutex_unlock(&src->lock);
    gst_video_frame_unmap(&frame);

    GstClockTime duration = GST_CLOCK_TIME_NONE;
    if (GST_VIDEO_INFO_FPS_N(&src->info) > 0) {
        duration = gst_util_uint64_scale_int(GST_SECOND, GST_VIDEO_INFO_FPS_D(&src->info),
                                             GST_VIDEO_INFO_FPS_N(&src->info));
    }
    if (gst_base_src_is_live(GST_BASE_SRC(src))) {
        GST_BUFFER_PTS(buffer) = arrival;
    } else if (GST_CLOCK_TIME_IS_VALID(duration)) {
        GST_BUFFER_PTS(buffer) = src->pushed * duration;
    }
    GST_BUFFER_DURATION(buffer) = duration;
    GST_BUFFER_OFFSET(buffer) = src->pushed;
    GST_BUFFER_OFFSET_END(buffer) = src->pushed + 1;
    src->pushed++;
    *out = buffer;
    return GST_FLOW_OK;
}

static void gst_framecast_src_set_property(GObject *object, guint id, const GValue *value,
                                           GParamSpec *pspec) {
    GstFramecastSrc *src = GST_FRAMECAST_SRC(object);
    switch (id) {
    case PROP_CHANNEL:
        GST_OBJECT_LOCK(src);
        src->channel = g_value_get_int(value);
        GST_OBJECT_UNLOCK(src);
        break;
    case PROP_IS_LIVE:
        gst_base_src_set_live(GST_BASE_SRC(src), g_value_get_boolean(value));
        break;
    case PROP_ON_STOP:
        GST_OBJECT_LOCK(src);
        src->on_stop = g_value_get_enum(value);
        GST_OBJECT_UNLOCK(src);
        break;
    case PROP_FRAMERATE:
        GST_OBJECT_LOCK(src);
        src->fps_n = gst_value_get_fraction_numerator(value);
        src->fps_d = gst_value_get_fraction_denominator(value);
        GST_OBJECT_UNLOCK(src);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
        break;
    }
}

static void gst_framecast_src_get_property(GObject *object, guint id, GValue *value,
                                           GParamSpec *pspec) {
    GstFramecastSrc *src = GST_FRAMECAST_SRC(object);
    switch (id) {
    case PROP_CHANNEL:
        GST_OBJECT_LOCK(src);
        g_value_set_int(value, src->channel);
        GST_OBJECT_UNLOCK(src);
        break;
    case PROP_IS_LIVE:
        g_value_set_boolean(value, gst_base_src_is_live(GST_BASE_SRC(src)));
        break;
    case PROP_ON_STOP:
        GST_OBJECT_LOCK(src);
        g_value_set_enum(value, src->on_stop);
        GST_OBJECT_UNLOCK(src);
        break;
    case PROP_FRAMERATE:
        GST_OBJECT_LOCK(src);
        gst_value_set_fraction(value, src->fps_n, src->fps_d);
        GST_OBJECT_UNLOCK(src);
        break;
    case PROP_STATS:
        g_mutex_lock(&src->lock);
        g_value_take_boxed(value, gst_structure_new("application/x-framecastsrc-stats", "received",
                                                    G_TYPE_UINT64, src->received, "copied",
                                                    G_TYPE_UINT64, src->copied, "dropped",
                                                    G_TYPE_UINT64, src->dropped, NULL));
        g_mutex_unlock(&src->lock);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
        break;
    }
}

static void gst_framecast_src_finalize(GObject *object) {
    GstFramecastSrc *src = GST_FRAMECAST_SRC(object);
    g_mutex_clear(&src->lock);
    g_cond_clear(&src->changed);
    G_OBJECT_CLASS(gst_framecast_src_parent_class)->finalize(object);
}

static void gst_framecast_src_class_init(GstFramecastSrcClass *klass) {
    GObjectClass *object_class = G_OBJECT_CLASS(klass);
    GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
    GstBaseSrcClass *base_src_class = GST_BASE_SRC_CLASS(klass);
    GstPushSrcClass *push_src_class = GST_PUSH_SRC_CLASS(klass);

    object_class->set_property = gst_framecast_src_set_property;
    object_class->get_property = gst_framecast_src_get_property;
    object_class->finalize = gst_framecast_src_finalize;

    /**
     * GstFramecastSrc:channel:
     *
     * The channel number to listen on, as a Java view's init(N). Read when the element goes
     * from READY to PAUSED, when it starts to listen.
     */
    g_object_class_install_property(
        object_class, PROP_CHANNEL,
        g_param_spec_int("channel", "Channel",
                         "Channel number to listen on, as a Java view's init(N)", G_MININT32,
                         G_MAXINT32, DEFAULT_CHANNEL,
                         G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY));
    /**
     * GstFramecastSrc:is-live:
     *
     * Live: frames carry the running time of their arrival and are dropped while the
     * pipeline is not PLAYING. Not live: every frame is pushed, timestamped by its number.
     */
    g_object_class_install_property(
        object_class, PROP_IS_LIVE,
        g_param_spec_boolean("is-live", "Is live",
                             "Timestamp frames by their arrival and drop them while not "
                             "PLAYING, as a camera does; otherwise push every frame, "
                             "timestamped by its number and the framerate",
                             DEFAULT_IS_LIVE,
                             G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY));
    /**
     * GstFramecastSrc:on-stop:
     *
     * What a stop from the producer does: end the stream with EOS, or wait for the next
     * start (of this producer or another).
     */
    g_object_class_install_property(
        object_class, PROP_ON_STOP,
        g_param_spec_enum("on-stop", "On stop",
                          "What the producer's stop does: eos ends the stream, wait waits for "
                          "the next start",
                          gst_framecast_src_on_stop_get_type(), DEFAULT_ON_STOP,
                          G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_PLAYING));
    /**
     * GstFramecastSrc:framerate:
     *
     * The frame rate put into the caps: the channel carries none. Without is-live, each
     * frame's timestamp is its number times one frame of this rate.
     */
    g_object_class_install_property(
        object_class, PROP_FRAMERATE,
        gst_param_spec_fraction("framerate", "Framerate",
                                "Frames a second for the caps and, when not live, the "
                                "timestamps: the channel carries no rate",
                                1, 1, G_MAXINT, 1, DEFAULT_FPS_N, DEFAULT_FPS_D,
                                G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
                                    GST_PARAM_MUTABLE_READY));

    /**
     * GstFramecastSrc:stats:
     *
     * Frames since the element started to listen: received (renders of a running stream),
     * copied (into buffers, each then pushed) and dropped (live while not PLAYING, after
     * EOS, or withdrawn by a flush).
     */
    g_object_class_install_property(
        object_class, PROP_STATS,
        g_param_spec_boxed("stats", "Statistics",
                           "Frames received, copied into buffers, and dropped since the element "
                           "started to listen",
                           GST_TYPE_STRUCTURE, G_PARAM_READABLE | G_PARAM_STATIC_STRINGS));

    gst_element_class_set_static_metadata(
        element_class, "Framecaster view source", "Source/Video",
        "Listens on a Framecaster channel as a view and pushes each frame a producer renders "
        "into it, acknowledging it once copied",
        "libFramecaster developers <framecaster@localhost>");
    gst_element_class_add_static_pad_template(element_class, &src_template);
    element_class->change_state = GST_DEBUG_FUNCPTR(gst_framecast_src_change_state);

    base_src_class->start = GST_DEBUG_FUNCPTR(gst_framecast_src_start);
    base_src_class->stop = GST_DEBUG_FUNCPTR(gst_framecast_src_stop);
    base_src_class->unlock = GST_DEBUG_FUNCPTR(gst_framecast_src_unlock);
    base_src_class->unlock_stop = GST_DEBUG_FUNCPTR(gst_framecast_src_unlock_stop);
    base_src_class->negotiate = GST_DEBUG_FUNCPTR(gst_framecast_src_negotiate);
    base_src_class->set_caps = GST_DEBUG_FUNCPTR(gst_framecast_src_set_caps);
    base_src_class->decide_allocation = GST_DEBUG_FUNCPTR(gst_framecast_src_decide_allocation);
    push_src_class->create = GST_DEBUG_FUNCPTR(gst_framecast_src_create);

    GST_DEBUG_CATEGORY_INIT(gst_framecast_src_debug, "framecastsrc", 0, "Framecaster view source");
}

static void gst_framecast_src_init(GstFramecastSrc *src) {
    src->channel = DEFAULT_CHANNEL;
    src->on_stop = DEFAULT_ON_STOP;
    src->fps_n = DEFAULT_FPS_N;
    src->fps_d = DEFAULT_FPS_D;
    g_mutex_init(&src->lock);
    g_cond_init(&src->changed);
    gst_video_info_init(&src->info);
    gst_base_src_set_live(GST_BASE_SRC(src), DEFAULT_IS_LIVE);
    gst_base_src_set_format(GST_BASE_SRC(src), GST_FORMAT_TIME);
}

#include "gstframecastpool.h"

#include <gst/video/gstvideometa.h>

GST_DEBUG_CATEGORY_STATIC(gst_framecast_pool_debug);
#define GST_CAT_DEFAULT gst_framecast_pool_debug

struct _GstFramecastPool {
    GstBufferPool parent;

    /* Under the object lock: set_config may change them. */
    GstVideoInfo packed; /* the caps' frame with packed rows, as the segment holds it */
    gsize frame_bytes;   /* a buffer's size; the packed frame's unless upstream reads no meta */
    gboolean video_meta; /* upstream reads the rows' layout from a GstVideoMeta */
    /* Under the object lock. */
    GstBuffer *segment;    /* over the frame segment; the pool's reference while not out */
    gboolean handed_out;   /* upstream holds the segment buffer */
    gboolean sink_writing; /* the sink writes or renders the segment itself */
    gboolean ack_pending;
    gboolean retired;
    /* Ordinary buffers handed out, by this pool or another of the same sink's, that the sink
     * has not shown and that are not back either; under ahead_lock. The segment goes out
     * only when this is empty: the sink shows frames in order, and a frame written into the
     * segment ahead of one still on its way (in a queue, kept by videorate, from the pool
     * before a renegotiation) would leave the sink no memory the view reads for that
     * earlier frame. */
    GHashTable *ahead;
};

/* The one lock of the sinks' sets of buffers ahead: a set is shared by several pools. */
static GMutex ahead_lock;

G_DEFINE_TYPE_WITH_CODE(GstFramecastPool, gst_framecast_pool, GST_TYPE_BUFFER_POOL,
                        GST_DEBUG_CATEGORY_INIT(gst_framecast_pool_debug, "framecastpool", 0,
                                                "framecastsink's pool over the frame segment"));

static GstFlowReturn gst_framecast_pool_acquire_buffer(GstBufferPool *bpool, GstBuffer **buffer,
                                                       GstBufferPoolAcquireParams *params) {
    GstFramecastPool *pool = GST_FRAMECAST_POOL(bpool);
    GST_OBJECT_LOCK(pool);
    g_mutex_lock(&ahead_lock);
    gboolean free_segment = pool->segment != NULL && !pool->handed_out && !pool->sink_writing &&
                            !pool->ack_pending && !pool->retired &&
                            g_hash_table_size(pool->ahead) == 0;
    g_mutex_unlock(&ahead_lock);
    if (free_segment) {
        pool->handed_out = TRUE;
        *buffer = pool->segment;
    }
    GST_OBJECT_UNLOCK(pool);
    if (free_segment) {
        return GST_FLOW_OK;
    }
    GstFlowReturn flow = GST_BUFFER_POOL_CLASS(gst_framecast_pool_parent_class)
                             ->acquire_buffer(bpool, buffer, params);
    if (flow == GST_FLOW_OK) {
        g_mutex_lock(&ahead_lock);
        g_hash_table_add(pool->ahead, *buffer);
        g_mutex_unlock(&ahead_lock);
    }
    return flow;
}

static void gst_framecast_pool_release_buffer(GstBufferPool *bpool, GstBuffer *buffer) {
    GstFramecastPool *pool = GST_FRAMECAST_POOL(bpool);
    GST_OBJECT_LOCK(pool);
    gboolean is_segment = buffer == pool->segment;
    if (is_segment) {
        pool->handed_out = FALSE;
    }
    GST_OBJECT_UNLOCK(pool);
    if (!is_segment) {
        g_mutex_lock(&ahead_lock);
        g_hash_table_remove(pool->ahead, buffer);
        g_mutex_unlock(&ahead_lock);
    }
    if (!is_segment) {
        GST_BUFFER_POOL_CLASS(gst_framecast_pool_parent_class)->release_buffer(bpool, buffer);
    }
}

/* GStreamer's default layout aligns the rows of GRAY8 and BGR to 4 bytes; the segment's rows
 * are packed, which upstream learns from the buffers' video meta. */
static void pack_rows(GstVideoInfo *info) {
    info->stride[0] = GST_VIDEO_INFO_WIDTH(info) * GST_VIDEO_INFO_COMP_PSTRIDE(info, 0);
    info->offset[0] = 0;
    info->size = (gsize)info->stride[0] * (gsize)GST_VIDEO_INFO_HEIGHT(info);
}

static gboolean default_is_packed(const GstVideoInfo *info, const GstVideoInfo *packed) {
    return GST_VIDEO_INFO_PLANE_STRIDE(info, 0) == GST_VIDEO_INFO_PLANE_STRIDE(packed, 0);
}

/* Pooled and locked: a buffer going back to the pool keeps it. */
static void add_packed_meta(GstBuffer *buffer, GstVideoInfo *packed) {
    GstVideoMeta *meta = gst_buffer_add_video_meta_full(
        buffer, GST_VIDEO_FRAME_FLAG_NONE, GST_VIDEO_INFO_FORMAT(packed),
        GST_VIDEO_INFO_WIDTH(packed), GST_VIDEO_INFO_HEIGHT(packed), 1, packed->offset,
        packed->stride);
    GST_META_FLAG_SET(meta, GST_META_FLAG_POOLED | GST_META_FLAG_LOCKED);
}

static const gchar **gst_framecast_pool_get_options(GstBufferPool *bpool) {
    (void)bpool;
    static const gchar *options[] = {GST_BUFFER_POOL_OPTION_VIDEO_META, NULL};
    return options;
}

/* Upstream that reads no video meta writes GStreamer's default layout: where its rows are
 * not packed, the pool's buffers take that layout and the segment is never handed out. */
static gboolean gst_framecast_pool_set_config(GstBufferPool *bpool, GstStructure *config) {
    GstFramecastPool *pool = GST_FRAMECAST_POOL(bpool);
    GstCaps *caps = NULL;
    guint size = 0;
    guint min = 0;
    guint max = 0;
    GstVideoInfo info;
    if (!gst_buffer_pool_config_get_params(config, &caps, &size, &min, &max) || caps == NULL ||
        !gst_video_info_from_caps(&info, caps)) {
        return FALSE;
    }
    GstVideoInfo packed = info;
    pack_rows(&packed);
    gboolean video_meta =
        gst_buffer_pool_config_has_option(config, GST_BUFFER_POOL_OPTION_VIDEO_META);
    gsize frame_bytes = video_meta || default_is_packed(&info, &packed)
                            ? GST_VIDEO_INFO_SIZE(&packed)
                            : GST_VIDEO_INFO_SIZE(&info);
    gst_buffer_pool_config_set_params(config, caps, (guint)frame_bytes, min, max);
    GST_OBJECT_LOCK(pool);
    pool->packed = packed;
    pool->frame_bytes = frame_bytes;
    pool->video_meta = video_meta;
    GST_OBJECT_UNLOCK(pool);
    GST_DEBUG_OBJECT(pool, "buffers of %" G_GSIZE_FORMAT " bytes, %s video meta", frame_bytes,
                     video_meta ? "with" : "without");
    return GST_BUFFER_POOL_CLASS(gst_framecast_pool_parent_class)->set_config(bpool, config);
}

static GstFlowReturn gst_framecast_pool_alloc_buffer(GstBufferPool *bpool, GstBuffer **buffer,
                                                     GstBufferPoolAcquireParams *params) {
    GstFramecastPool *pool = GST_FRAMECAST_POOL(bpool);
    GstFlowReturn flow =
        GST_BUFFER_POOL_CLASS(gst_framecast_pool_parent_class)->alloc_buffer(bpool, buffer, params);
    GST_OBJECT_LOCK(pool);
    if (flow == GST_FLOW_OK && pool->video_meta) {
        add_packed_meta(*buffer, &pool->packed);
    }
    GST_OBJECT_UNLOCK(pool);
    return flow;
}

static void gst_framecast_pool_finalize(GObject *object) {
    GstFramecastPool *pool = GST_FRAMECAST_POOL(object);
    /* A buffer that is out holds the pool: here the pool has its segment buffer back. */
    gst_buffer_replace(&pool->segment, NULL);
    g_hash_table_unref(pool->ahead);
    G_OBJECT_CLASS(gst_framecast_pool_parent_class)->finalize(object);
}

static void gst_framecast_pool_class_init(GstFramecastPoolClass *klass) {
    GObjectClass *object_class = G_OBJECT_CLASS(klass);
    GstBufferPoolClass *pool_class = GST_BUFFER_POOL_CLASS(klass);
    object_class->finalize = gst_framecast_pool_finalize;
    pool_class->acquire_buffer = GST_DEBUG_FUNCPTR(gst_framecast_pool_acquire_buffer);
    pool_class->release_buffer = GST_DEBUG_FUNCPTR(gst_framecast_pool_release_buffer);
    pool_class->get_options = GST_DEBUG_FUNCPTR(gst_framecast_pool_get_options);
    pool_class->set_config = GST_DEBUG_FUNCPTR(gst_framecast_pool_set_config);
    pool_class->alloc_buffer = GST_DEBUG_FUNCPTR(gst_framecast_pool_alloc_buffer);
}

static void gst_framecast_pool_init(GstFramecastPool *pool) {
    (void)pool;
}

GHashTable *gst_framecast_pool_new_ahead(void) {
    return g_hash_table_new(NULL, NULL);
}

GstFramecastPool *gst_framecast_pool_new(GstCaps *caps, GHashTable *ahead) {
    GstFramecastPool *pool = g_object_new(GST_TYPE_FRAMECAST_POOL, NULL);
    gst_object_ref_sink(pool);
    pool->ahead = g_hash_table_ref(ahead);
    GstStructure *config = gst_buffer_pool_get_config(GST_BUFFER_POOL(pool));
    gst_buffer_pool_config_set_params(config, caps, 0, GST_FRAMECAST_POOL_MIN_BUFFERS, 0);
    gst_buffer_pool_config_add_option(config, GST_BUFFER_POOL_OPTION_VIDEO_META);
    gst_buffer_pool_set_config(GST_BUFFER_POOL(pool), config);
    return pool;
}

gsize gst_framecast_pool_frame_bytes(GstFramecastPool *pool) {
    GST_OBJECT_LOCK(pool);
    gsize bytes = pool->frame_bytes;
    GST_OBJECT_UNLOCK(pool);
    return bytes;
}

gboolean gst_framecast_pool_bind(GstFramecastPool *pool, fc_image *image) {
    gsize frame_bytes = gst_framecast_pool_frame_bytes(pool);
    GstBuffer *segment = gst_buffer_new();
    gst_buffer_append_memory(segment, gst_memory_new_wrapped(0, fc_image_data(image), frame_bytes,
                                                             0, frame_bytes, image,
                                                             (GDestroyNotify)fc_image_unref));
    GST_OBJECT_LOCK(pool);
    if (pool->video_meta) {
        add_packed_meta(segment, &pool->packed);
    }
    gboolean bound = pool->segment == NULL && !pool->retired;
    if (bound) {
        pool->segment = segment;
    }
    GST_OBJECT_UNLOCK(pool);
    if (!bound) {
        gst_buffer_unref(segment);
    }
    GST_DEBUG_OBJECT(pool, "segment of %" G_GSIZE_FORMAT " bytes %s", frame_bytes,
                     bound ? "bound" : "refused");
    return bound;
}

gboolean gst_framecast_pool_take(GstFramecastPool *pool) {
    GST_OBJECT_LOCK(pool);
    gboolean taken = !pool->handed_out;
    if (taken) {
        pool->sink_writing = TRUE;
    }
    GST_OBJECT_UNLOCK(pool);
    return taken;
}

void gst_framecast_pool_give_back(GstFramecastPool *pool) {
    GST_OBJECT_LOCK(pool);
    pool->sink_writing = FALSE;
    GST_OBJECT_UNLOCK(pool);
}

void gst_framecast_pool_arrived(GstFramecastPool *pool, GstBuffer *buffer) {
    g_mutex_lock(&ahead_lock);
    g_hash_table_remove(pool->ahead, buffer);
    g_mutex_unlock(&ahead_lock);
}

void gst_framecast_pool_set_ack_pending(GstFramecastPool *pool, gboolean pending) {
    GST_OBJECT_LOCK(pool);
    pool->ack_pending = pending;
    GST_OBJECT_UNLOCK(pool);
}

gboolean gst_framecast_pool_retire(GstFramecastPool *pool) {
    GST_OBJECT_LOCK(pool);
    pool->retired = TRUE;
    gboolean out = pool->handed_out;
    GST_OBJECT_UNLOCK(pool);
    return out;
}

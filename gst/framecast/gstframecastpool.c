#include "gstframecastpool.h"

GST_DEBUG_CATEGORY_STATIC(gst_framecast_pool_debug);
#define GST_CAT_DEFAULT gst_framecast_pool_debug

struct _GstFramecastPool {
    GstBufferPool parent;

    gsize frame_bytes;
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
}

static void gst_framecast_pool_init(GstFramecastPool *pool) {
    (void)pool;
}

GHashTable *gst_framecast_pool_new_ahead(void) {
    return g_hash_table_new(NULL, NULL);
}

GstFramecastPool *gst_framecast_pool_new(GstCaps *caps, gsize frame_bytes, GHashTable *ahead) {
    GstFramecastPool *pool = g_object_new(GST_TYPE_FRAMECAST_POOL, NULL);
    gst_object_ref_sink(pool);
    pool->frame_bytes = frame_bytes;
    pool->ahead = g_hash_table_ref(ahead);
    GstStructure *config = gst_buffer_pool_get_config(GST_BUFFER_POOL(pool));
    gst_buffer_pool_config_set_params(config, caps, (guint)frame_bytes,
                                      GST_FRAMECAST_POOL_MIN_BUFFERS, 0);
    gst_buffer_pool_set_config(GST_BUFFER_POOL(pool), config);
    return pool;
}

gsize gst_framecast_pool_frame_bytes(GstFramecastPool *pool) {
    return pool->frame_bytes;
}

gboolean gst_framecast_pool_bind(GstFramecastPool *pool, fc_image *image) {
    /* Rows are packed in the segment, as GStreamer lays BGRA and BGRx out by default. */
    GstBuffer *segment = gst_buffer_new();
    gst_buffer_append_memory(
        segment, gst_memory_new_wrapped(0, fc_image_data(image), pool->frame_bytes, 0,
                                        pool->frame_bytes, image, (GDestroyNotify)fc_image_unref));
    GST_OBJECT_LOCK(pool);
    gboolean bound = pool->segment == NULL && !pool->retired;
    if (bound) {
        pool->segment = segment;
    }
    GST_OBJECT_UNLOCK(pool);
    if (!bound) {
        gst_buffer_unref(segment);
    }
    GST_DEBUG_OBJECT(pool, "segment of %" G_GSIZE_FORMAT " bytes %s", pool->frame_bytes,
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

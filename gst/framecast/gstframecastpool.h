/* The buffer pool framecastsink offers upstream: its one special buffer is the channel's
 * frame segment, so that a frame written into it needs no copy. The segment is handed out
 * only while nobody else uses it and no buffer handed out before it is still on its way to
 * the sink; otherwise the pool gives ordinary memory, so that nothing upstream ever waits
 * for the view. */
#ifndef GST_FRAMECAST_POOL_H
#define GST_FRAMECAST_POOL_H

#include <gst/gst.h>

#include "framecaster_producer.h"

G_BEGIN_DECLS

#define GST_TYPE_FRAMECAST_POOL (gst_framecast_pool_get_type())
G_DECLARE_FINAL_TYPE(GstFramecastPool, gst_framecast_pool, GST, FRAMECAST_POOL, GstBufferPool)

/* Elements that keep a frame (videorate keeps the last one) add their own to this when they
 * pass the pool on; a pool whose minimum they cannot raise is dropped by some of them. */
enum { GST_FRAMECAST_POOL_MIN_BUFFERS = 2 };

/* The set of buffers ahead of the segment that a sink's pools share (g_hash_table_unref). */
GHashTable *gst_framecast_pool_new_ahead(void);

/* A pool of ordinary buffers for caps, their rows packed and told by a GstVideoMeta, until
 * a segment is bound; it counts its buffers not yet shown into ahead, and hands the segment
 * out only while ahead is empty. */
GstFramecastPool *gst_framecast_pool_new(GstCaps *caps, GHashTable *ahead);

/* The size of the pool's buffers: the packed frame's, unless upstream reads no video meta
 * and GStreamer's default rows are not packed. */
gsize gst_framecast_pool_frame_bytes(GstFramecastPool *pool);

/* Makes the segment the pool's buffer, once; takes the reference. FALSE, and the reference
 * released, if the pool already has one or was retired. */
gboolean gst_framecast_pool_bind(GstFramecastPool *pool, fc_image *image);

/* For the sink, before it writes the segment itself: TRUE if no buffer over the segment is
 * out, and from then on none is handed out until gst_framecast_pool_give_back. A pool
 * without a segment gives TRUE. */
gboolean gst_framecast_pool_take(GstFramecastPool *pool);
void gst_framecast_pool_give_back(GstFramecastPool *pool);

/* The sink has shown the buffer, one of this pool's: it no longer stands between upstream
 * and the segment of any of the sink's pools. */
void gst_framecast_pool_arrived(GstFramecastPool *pool, GstBuffer *buffer);

/* While the view may still read the segment (a cancelled render), it is not handed out. */
void gst_framecast_pool_set_ack_pending(GstFramecastPool *pool, gboolean pending);

/* No more segment hand-outs: the pool was replaced, or the segment it holds is old.
 * TRUE if its segment buffer is out, held upstream. */
gboolean gst_framecast_pool_retire(GstFramecastPool *pool);

G_END_DECLS

#endif

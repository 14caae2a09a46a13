/* framecastsink: a video sink that streams raw BGRA/BGRx frames into a Framecaster view
 * listening on a channel, one acknowledged frame at a time. */
#ifndef GST_FRAMECAST_SINK_H
#define GST_FRAMECAST_SINK_H

#include <gst/gst.h>
#include <gst/video/video.h>
#include <gst/video/gstvideosink.h>

#include "framecaster_producer.h"
#include "gstframecastpool.h"

G_BEGIN_DECLS

#define GST_TYPE_FRAMECAST_SINK (gst_framecast_sink_get_type())
G_DECLARE_FINAL_TYPE(GstFramecastSink, gst_framecast_sink, GST, FRAMECAST_SINK, GstVideoSink)

struct _GstFramecastSink {
    GstVideoSink parent;

    /* Under the object lock: the properties, and what unlock needs. */
    gint channel;
    guint timeout;               /* 0: wait for ever */
    guint wait_for_view;         /* milliseconds; 0: the view must listen at start */
    fc_cancel_token *wait_token; /* set by unlock: ends the wait for a view */
    gboolean force_copy;
    /* The user set qos or max-lateness: what upstream's liveness would choose is not applied. */
    gboolean qos_set;
    gboolean lateness_set;
    /* How each frame reached the view since start, for the stats property. */
    guint64 zero_copy;      /* upstream wrote it into the segment */
    guint64 copied;         /* the sink copied it into the segment */
    guint64 restarted;      /* copied into a new segment, the view restarted, as the old was held */
    gboolean flushing;      /* between unlock and unlock_stop */
    fc_producer *producer;  /* written under the lock; read by start, stop and streaming */
    GstFramecastPool *pool; /* the pool last proposed upstream */
    GHashTable *ahead;      /* the buffers of its pools not yet shown, which the pools share */

    /* Streaming state, touched only by start, stop and the streaming thread. */
    gint open_channel;     /* the channel producer was opened on, or is to be */
    gboolean view_awaited; /* start found no view: the first frame waits for it */
    guint8 *image;         /* the frame segment, width * height * bytes per pixel */
    GstVideoInfo info;     /* the negotiated caps */
    gint started_width;    /* size the view was started with; 0 while not started */
    gint started_height;
    gint started_bytes_per_pixel;
    gint refused_width; /* size of the caps last refused as too large, already reported */
    gint refused_height;
    guint64 frames;                 /* frames rendered since the view's last start */
    GstFramecastPool *segment_pool; /* the pool whose buffer is the current segment */
    GstFramecastPool *tried_pool;   /* the proposed pool last offered the segment */
    /* The buffer last shown in preroll, by address and timestamp: its render is skipped.
     * No reference is kept, so the buffer goes back to its pool as usual. */
    gconstpointer preroll_buffer;
    GstClockTime preroll_pts;
};

GST_ELEMENT_REGISTER_DECLARE(framecastsink);

G_END_DECLS

#endif

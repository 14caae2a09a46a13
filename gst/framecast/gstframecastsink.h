/* framecastsink: a video sink that streams raw BGRA/BGRx frames into a Framecaster view
 * listening on a channel, one acknowledged frame at a time. */
#ifndef GST_FRAMECAST_SINK_H
#define GST_FRAMECAST_SINK_H

#include <gst/gst.h>
#include <gst/video/video.h>
#include <gst/video/gstvideosink.h>

#include "framecaster_producer.h"

G_BEGIN_DECLS

#define GST_TYPE_FRAMECAST_SINK (gst_framecast_sink_get_type())
G_DECLARE_FINAL_TYPE(GstFramecastSink, gst_framecast_sink, GST, FRAMECAST_SINK, GstVideoSink)

struct _GstFramecastSink {
    GstVideoSink parent;

    /* Properties, under the object lock. */
    gint channel;
    guint timeout;

    /* Streaming state, touched only by start, stop and the streaming thread. */
    fc_producer *producer;
    gint open_channel;      /* the channel producer was opened on */
    guint8 *image;          /* the frame segment, width * height * 4 bytes */
    GstVideoInfo info;      /* the negotiated caps */
    gint started_width;     /* size the view was started with; 0 while not started */
    gint started_height;
    guint64 frames;         /* frames rendered since the view's last start */
    GstBuffer *shown_in_preroll; /* held until its render comes, which then skips it */
};

GST_ELEMENT_REGISTER_DECLARE(framecastsink);

G_END_DECLS

#endif

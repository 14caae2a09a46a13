/* framecastsrc: a source that is a Framecaster view. It listens on a channel as the Java view
 * does, and pushes each frame a producer renders into it as raw gray, BGR or BGRx video. */
#ifndef GST_FRAMECAST_SRC_H
#define GST_FRAMECAST_SRC_H

#include <gst/base/gstpushsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include "framecaster_view.h"

G_BEGIN_DECLS

typedef enum {
    GST_FRAMECAST_SRC_ON_STOP_EOS,
    GST_FRAMECAST_SRC_ON_STOP_WAIT,
} GstFramecastSrcOnStop;

#define GST_TYPE_FRAMECAST_SRC (gst_framecast_src_get_type())
G_DECLARE_FINAL_TYPE(GstFramecastSrc, gst_framecast_src, GST, FRAMECAST_SRC, GstPushSrc)

struct _GstFramecastSrc {
    GstPushSrc parent;

    /* Under the object lock: the properties. */
    gint channel;
    GstFramecastSrcOnStop on_stop;
    gint fps_n;
    gint fps_d;

    /* Between the view's thread and the streaming thread, under lock, with changed. */
    GMutex lock;
    GCond changed;
    fc_view *view;
    gboolean flushing; /* between unlock and unlock_stop, and while stopping */
    gboolean playing;  /* a live source takes frames only while PLAYING */
    gboolean eos;      /* EOS is due or went out: frames are dropped until a restart */
    gboolean eos_sent; /* create gave EOS: the next create comes after a flushing seek */
    gboolean failed;   /* an error was posted: the stream ends with it */
    gint width;        /* the stream the view runs; 0 while none */
    gint height;
    gint bytes_per_pixel; /* 1 to 4 while a stream runs, 0 while none */
    const guint8 *frame;  /* the frame a render offers, until it is copied or withdrawn */
    gboolean copying;     /* the streaming thread reads frame: the render waits */
    GstClockTime arrival; /* the offered frame's running time, live only */
    guint64 received;     /* renders while a stream ran */
    guint64 copied;       /* of those, the ones copied into a buffer */
    guint64 dropped;      /* and the ones no buffer was made of */

    /* Streaming state, touched only by the streaming thread (and start). */
    GstVideoInfo info; /* the caps last set; width 0 before any */
    guint64 pushed;    /* frames since start or the last flush, for timestamps */
};

GST_ELEMENT_REGISTER_DECLARE(framecastsrc);

G_END_DECLS

#endif

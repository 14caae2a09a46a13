/* The framecast plugin: elements that bring GStreamer video into Framecaster views. */
#include <gst/gst.h>

#include "gstframecastsink.h"

#define PACKAGE "framecaster"

static gboolean plugin_init(GstPlugin *plugin) {
    return GST_ELEMENT_REGISTER(framecastsink, plugin);
}

/* The project states no licence yet: GStreamer's "unknown" says so rather than guess. */
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, framecast,
                  "Streams video into Java SWT views through Framecaster channels", plugin_init,
                  "1.0", GST_LICENSE_UNKNOWN, "libFramecaster", "libFramecaster source tree")

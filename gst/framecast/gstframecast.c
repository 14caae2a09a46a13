/* The framecast plugin: elements that bring GStreamer video into Framecaster views. */
#include <gst/gst.h>

#include "gstframecastsink.h"

#define PACKAGE "framecaster"

static gboolean plugin_init(GstPlugin *plugin) {
    return GST_ELEMENT_REGISTER(framecastsink, plugin);
}

/* FRAMECASTER_VERSION is the project's version, from the build. The project is under the
 * MIT licence, which GStreamer names "MIT/X11". */
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, framecast,
                  "Streams video into Java SWT views through Framecaster channels", plugin_init,
                  FRAMECASTER_VERSION, "MIT/X11", "libFramecaster", "libFramecaster source tree")

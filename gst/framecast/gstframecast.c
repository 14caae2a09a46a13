/* The framecast plugin: elements that bring GStreamer video into Framecaster views, and a
 * view that brings any producer's frames into GStreamer. */
#include <gst/gst.h>

#include "gstframecastdeviceprovider.h"
#include "gstframecastsink.h"
#include "gstframecastsrc.h"

#define PACKAGE "framecaster"

static gboolean plugin_init(GstPlugin *plugin) {
    gboolean registered = GST_ELEMENT_REGISTER(framecastsink, plugin);
    registered &= GST_ELEMENT_REGISTER(framecastsrc, plugin);
    registered &= GST_DEVICE_PROVIDER_REGISTER(framecastdeviceprovider, plugin);
    return registered;
}

/* FRAMECASTER_VERSION is the project's version, from the build. The project is under the
 * MIT licence, which GStreamer names "MIT/X11". */
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, framecast,
                  "Streams video into Java SWT views through Framecaster channels", plugin_init,
                  FRAMECASTER_VERSION, "MIT/X11", "libFramecaster", "libFramecaster source tree")

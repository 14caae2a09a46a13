/* The views listening on this user's channels, as devices for GstDeviceMonitor and
 * gst-device-monitor-1.0: each one makes a framecastsink for its channel. */
#ifndef GST_FRAMECAST_DEVICE_PROVIDER_H
#define GST_FRAMECAST_DEVICE_PROVIDER_H

#include <gst/gst.h>

G_BEGIN_DECLS

#define GST_TYPE_FRAMECAST_DEVICE_PROVIDER (gst_framecast_device_provider_get_type())
G_DECLARE_FINAL_TYPE(GstFramecastDeviceProvider, gst_framecast_device_provider, GST,
                     FRAMECAST_DEVICE_PROVIDER, GstDeviceProvider)

#define GST_TYPE_FRAMECAST_DEVICE (gst_framecast_device_get_type())
G_DECLARE_FINAL_TYPE(GstFramecastDevice, gst_framecast_device, GST, FRAMECAST_DEVICE, GstDevice)

GST_DEVICE_PROVIDER_REGISTER_DECLARE(framecastdeviceprovider);

G_END_DECLS

#endif

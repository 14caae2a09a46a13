/* Lists the channels where a view listens (a Java view after init(N), or a framecastsrc),
 * from the user's directory of names, and watches them while monitored: a view that comes
 * or goes is added or removed within a second. */
#include "gstframecastdeviceprovider.h"

#include "framecaster_view.h"

GST_DEBUG_CATEGORY_STATIC(gst_framecast_device_provider_debug);
#define GST_CAT_DEFAULT gst_framecast_device_provider_debug

#define WATCH_INTERVAL_MS 1000

struct _GstFramecastDevice {
    GstDevice parent;
    gint channel;
};

G_DEFINE_TYPE(GstFramecastDevice, gst_framecast_device, GST_TYPE_DEVICE);

static GstElement *gst_framecast_device_create_element(GstDevice *device, const gchar *name) {
    GstElement *sink = gst_element_factory_make("framecastsink", name);
    if (sink != NULL) {
        g_object_set(sink, "channel", GST_FRAMECAST_DEVICE(device)->channel, NULL);
    }
    return sink;
}

/* An element made elsewhere (another device's) is turned to this channel. */
static gboolean gst_framecast_device_reconfigure_element(GstDevice *device, GstElement *element) {
    if (g_strcmp0(GST_OBJECT_NAME(gst_element_get_factory(element)), "framecastsink") != 0) {
        return FALSE;
    }
    g_object_set(element, "channel", GST_FRAMECAST_DEVICE(device)->channel, NULL);
    return TRUE;
}

static void gst_framecast_device_class_init(GstFramecastDeviceClass *klass) {
    GstDeviceClass *device_class = GST_DEVICE_CLASS(klass);
    device_class->create_element = gst_framecast_device_create_element;
    device_class->reconfigure_element = gst_framecast_device_reconfigure_element;
}

static void gst_framecast_device_init(GstFramecastDevice *device) {
    (void)device;
}

static GstDevice *device_new(gint channel) {
    gchar *display_name = g_strdup_printf("Framecaster view on channel %d", channel);
    GstCaps *caps = gst_caps_from_string(
        "video/x-raw, format = (string) { GRAY8, GRAY16_LE, BGR, BGRA, BGRx }, "
        "pixel-aspect-ratio = (fraction) 1/1");
    GstStructure *properties =
        gst_structure_new("framecast-proplist", "framecast.channel", G_TYPE_INT, channel, NULL);
    GstFramecastDevice *device =
        g_object_new(GST_TYPE_FRAMECAST_DEVICE, "display-name", display_name, "caps", caps,
                     "device-class", "Video/Sink", "properties", properties, NULL);
    device->channel = channel;
    g_free(display_name);
    gst_caps_unref(caps);
    gst_structure_free(properties);
    return GST_DEVICE(device);
}

/* The channels where a view listens now, sorted; NULL when they cannot be listed. */
static GArray *listening_channels(GstDeviceProvider *provider) {
    uint32_t error = 0;
    GArray *channels = g_array_new(FALSE, FALSE, sizeof(int32_t));
    int64_t count = 0;
    /* Views may come between the two calls: ask again until the room sufficed. */
    for (;;) {
        count = fc_view_list_channels((int32_t *)(void *)channels->data, channels->len, &error);
        if (count < 0 || (guint64)count <= channels->len) {
            break;
        }
        g_array_set_size(channels, (guint)count);
    }
    if (count < 0) {
        GST_WARNING_OBJECT(provider, "cannot list the channels: system error %u", error);
        g_array_unref(channels);
        return NULL;
    }
    g_array_set_size(channels, (guint)count);
    return channels;
}

struct _GstFramecastDeviceProvider {
    GstDeviceProvider parent;
    GMainContext *context;
    GMainLoop *loop;
    GThread *watcher;
    GList *devices; /* those added while monitored, each with a reference of ours */
};

G_DEFINE_TYPE(GstFramecastDeviceProvider, gst_framecast_device_provider, GST_TYPE_DEVICE_PROVIDER);
GST_DEVICE_PROVIDER_REGISTER_DEFINE(framecastdeviceprovider, "framecastdeviceprovider",
                                    GST_RANK_MARGINAL, GST_TYPE_FRAMECAST_DEVICE_PROVIDER);

/* Floating devices without a parent, as probe gives them. */
static GList *gst_framecast_device_provider_probe(GstDeviceProvider *provider) {
    GArray *channels = listening_channels(provider);
    if (channels == NULL) {
        return NULL;
    }
    GList *devices = NULL;
    for (guint i = channels->len; i > 0; i--) {
        devices = g_list_prepend(devices, device_new(g_array_index(channels, int32_t, i - 1)));
    }
    g_array_unref(channels);
    return devices;
}

static gboolean has_channel(GArray *channels, gint channel) {
    for (guint i = 0; i < channels->len; i++) {
        if (g_array_index(channels, int32_t, i) == channel) {
            return TRUE;
        }
    }
    return FALSE;
}

/* Adds the views that came and removes those that went since the last look. The provider's
 * own list is not asked for: gst_device_provider_get_devices waits for start to return. */
static gboolean watch_channels(gpointer data) {
    GstFramecastDeviceProvider *self = data;
    GstDeviceProvider *provider = GST_DEVICE_PROVIDER(self);
    GArray *channels = listening_channels(provider);
    if (channels == NULL) {
        return G_SOURCE_CONTINUE;
    }
    for (GList *item = self->devices; item != NULL;) {
        GList *next = item->next;
        GstFramecastDevice *device = item->data;
        if (!has_channel(channels, device->channel)) {
            gst_device_provider_device_remove(provider, GST_DEVICE(device));
            gst_object_unref(device);
            self->devices = g_list_delete_link(self->devices, item);
        }
        item = next;
    }
    for (guint i = 0; i < channels->len; i++) {
        gint channel = g_array_index(channels, int32_t, i);
        gboolean present = FALSE;
        for (GList *item = self->devices; item != NULL && !present; item = item->next) {
            present = GST_FRAMECAST_DEVICE(item->data)->channel == channel;
        }
        if (!present) {
            GstDevice *device = device_new(channel);
            self->devices = g_list_prepend(self->devices, gst_object_ref(device));
            gst_device_provider_device_add(provider, device);
        }
    }
    g_array_unref(channels);
    return G_SOURCE_CONTINUE;
}

static gpointer run_watcher(gpointer data) {
    GstFramecastDeviceProvider *self = data;
    g_main_context_push_thread_default(self->context);
    g_main_loop_run(self->loop);
    g_main_context_pop_thread_default(self->context);
    return NULL;
}

static gboolean gst_framecast_device_provider_start(GstDeviceProvider *provider) {
    GstFramecastDeviceProvider *self = GST_FRAMECAST_DEVICE_PROVIDER(provider);
    watch_channels(self);
    self->context = g_main_context_new();
    self->loop = g_main_loop_new(self->context, FALSE);
    GSource *timer = g_timeout_source_new(WATCH_INTERVAL_MS);
    g_source_set_callback(timer, watch_channels, self, NULL);
    g_source_attach(timer, self->context);
    g_source_unref(timer);
    self->watcher = g_thread_new("framecast-devices", run_watcher, self);
    return TRUE;
}

static void gst_framecast_device_provider_stop(GstDeviceProvider *provider) {
    GstFramecastDeviceProvider *self = GST_FRAMECAST_DEVICE_PROVIDER(provider);
    g_main_loop_quit(self->loop);
    g_thread_join(self->watcher);
    self->watcher = NULL;
    g_main_loop_unref(self->loop);
    self->loop = NULL;
    g_main_context_unref(self->context);
    self->context = NULL;
    g_list_free_full(self->devices, gst_object_unref);
    self->devices = NULL;
}

static void gst_framecast_device_provider_class_init(GstFramecastDeviceProviderClass *klass) {
    GstDeviceProviderClass *provider_class = GST_DEVICE_PROVIDER_CLASS(klass);
    provider_class->probe = gst_framecast_device_provider_probe;
    provider_class->start = gst_framecast_device_provider_start;
    provider_class->stop = gst_framecast_device_provider_stop;
    gst_device_provider_class_set_static_metadata(
        provider_class, "Framecaster view provider", "Sink/Video",
        "Lists the channels where a Framecaster view listens, each a framecastsink for it",
        "libFramecaster developers <framecaster@localhost>");
    GST_DEBUG_CATEGORY_INIT(gst_framecast_device_provider_debug, "framecastdeviceprovider", 0,
                            "Framecaster view provider");
}

static void gst_framecast_device_provider_init(GstFramecastDeviceProvider *self) {
    (void)self;
}

#!/bin/sh
# The GStreamer pipeline of README.md and docs/gstreamer.md: 30 frames of a test pattern
# into the view listening on channel 7, with the build tree's plugin. Run from the top of the
# source tree, once a view listens.
# [doc:pipeline:begin]
GST_PLUGIN_PATH=build/gst/framecast gst-launch-1.0 videotestsrc num-buffers=30 \
  ! video/x-raw,format=BGRA,width=64,height=48 ! framecastsink channel=7   # a view's channel
# [doc:pipeline:end]

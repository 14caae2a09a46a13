#!/bin/sh
# The GStreamer pipelines of README.md: 30 frames of a test pattern into the view listening
# on channel 7, and a recording of what a producer streams on channel 8 (framecastsrc as its
# view), with the build tree's plugin. Run from the top of the source tree.
# [doc:pipeline:begin]
GST_PLUGIN_PATH=build/gst/framecast gst-launch-1.0 videotestsrc num-buffers=30 \
  ! video/x-raw,format=BGRA,width=64,height=48 ! framecastsink channel=7   # a view's channel
GST_PLUGIN_PATH=build/gst/framecast gst-launch-1.0 -e framecastsrc channel=8 \
  ! videoconvert ! x264enc ! mp4mux ! filesink location=out.mp4           # framecast --channel 8
# [doc:pipeline:end]

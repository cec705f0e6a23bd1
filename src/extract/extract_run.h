// A whole extraction: the images of a folder or list, extracted on every core
// (one image per thread, OpenCV's own threads off, so that each image's
// result is the same whatever the thread count), written as key files beside
// the images and a list, or into a new COLMAP database, in name order.
#pragma once

#include "extract/extract_options.h"
#include "ostrel/message_sink.h"

// Exit statuses besides 0 (every image extracted) and 2 (bad options).
constexpr int extract_exit_failure = 1;       // some image or an output failed
constexpr int extract_exit_interrupted = 130;

// Error lines ("[ERROR] <what>: <why>") and progress go to sink.err(), the
// closing summary to sink.out(). terminal: sink.err() is a terminal, where
// the progress line is redrawn in place.
int run_extract(const extract_settings& settings, ostrel::message_sink& sink, bool terminal);

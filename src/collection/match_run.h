// One run of pellanor-match: read the inputs, choose the pairs, resume or
// start the journal, match the pairs left on the worker threads, write the
// match file in pair order and report.
#pragma once

#include "collection/match_options.h"

// Exit statuses besides 0.
const int exit_bad_input = 1;     // unreadable or malformed input, an output that cannot be written
const int exit_usage = 2;         // a bad command line
const int exit_pairs_refused = 3;  // done, but pairs the memory budget refused are not matched (the journal is kept)
const int exit_interrupted = 130;

class pair_engine;

// Exit status of the run, its pairs matched on this process's threads.
int run_match(const match_settings& settings);

// The same with the pairs matched by `engine` (across MPI ranks, say).
int run_match(const match_settings& settings, pair_engine& engine);

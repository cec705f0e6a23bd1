// A rank other than 0 of an MPI run: it waits for rank 0's setup, asks for
// blocks of pairs, reads the key files of a block's images itself (checking
// that their keypoints are those rank 0 read), matches the pairs on its own
// threads and sends every result back. It writes no file and prints nothing:
// what goes wrong on it reaches rank 0 as an error, which rank 0 reports.
#pragma once

#include <cstddef>

#include "collection/match_options.h"

// Exit status of the rank: rank 0's status of the run.
// Key files are read on `read_threads` (the rank's cores): the matching
// threads have nothing to do while the images of a first block are read.
int run_mpi_worker(const match_settings& settings, int threads, int read_threads, std::size_t budget_bytes);

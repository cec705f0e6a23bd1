// The messages between the ranks of a pellanor-match MPI run, as bytes. Only
// what a rank cannot read itself travels: the run's setup once, blocks of
// pairs to rank 0's workers, and the pairs' results back.
//
//   start    every rank -> rank 0 (gathered): threads, budget, process, host
//   setup    rank 0 -> every rank (broadcast): go or the exit status; the
//            settings, every image's key file, keypoint hash, calibration
//   report   worker -> rank 0: results of finished pairs, a request for
//            work, an interrupt, an error, or "finished" (its last report)
//   order    rank 0 -> worker: a block of pairs, "end" (no more pairs: finish
//            yours), "stop" (leave the pairs not started) or "bye" (the last)
//
// Plain bytes in the host's order, so the ranks must share one architecture,
// as the ranks of one MPI job do. Decoding checks every length against the
// bytes there are. Nothing here uses MPI, so the tests of a plain build cover it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "io/match_types.h"
#include "collection/pair_job.h"

using message_bytes = std::vector<char>;

struct mpi_rank_info {
    int threads = 1;
    int cores = 1;       // cores the rank may run on
    int host_cores = 1;  // cores of its machine
    std::uint64_t budget_bytes = 0;
    std::int64_t pid = 0;
    std::string host;
};

struct mpi_setup {
    int status = 0;        // 0: match; otherwise every rank exits with this status
    std::string settings;  // settings_fingerprint() of rank 0's command line
    std::vector<std::string> key_paths;
    std::vector<std::uint64_t> content_hashes;
    std::vector<std::array<double, 9>> calibrations;
    std::vector<bool> calibration_known;  // a known calibration, which the verification may use
};

struct mpi_report {
    bool wants_work = false;
    bool interrupted = false;
    bool finished = false;
    std::string error;  // why this rank cannot go on ("" when it can)
    std::uint64_t peak_memory = 0;
    std::uint32_t free_threads = 0;  // threads with nothing to do, queued pairs counted
    std::vector<std::pair<std::size_t, pair_outcome>> results;  // (position in the pair list, outcome)
};

struct mpi_order {
    enum kind_t : std::uint8_t { block = 1, end = 2, stop = 3, bye = 4 };
    kind_t kind = end;
    std::vector<std::pair<std::size_t, image_pair>> pairs;  // of a block: (position, pair)
};

message_bytes encode(const mpi_rank_info& info);
message_bytes encode(const mpi_setup& setup);
message_bytes encode(const mpi_report& report);
message_bytes encode(const mpi_order& order);

// False when the bytes are not a whole message of that kind.
bool decode(const message_bytes& bytes, mpi_rank_info& info);
bool decode(const message_bytes& bytes, mpi_setup& setup);
bool decode(const message_bytes& bytes, mpi_report& report);
bool decode(const message_bytes& bytes, mpi_order& order);

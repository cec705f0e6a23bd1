// Verifying one image pair against its two-view geometry and, optionally,
// growing its groups: the stage after group extraction.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "io/descriptor_neighbours.h"
#include "growth/growth_options.h"
#include "growth/two_view_model.h"
#include "io/match_types.h"
#include "ostrel/message_sink.h"

struct verified_pair {
    // The group matches that agree with the model, in group order, then the
    // grown ones in ascending order of their first keypoint. Empty when the
    // pair is not accepted.
    match_group matches;
    two_view_model model;
    bool accepted = false;
    std::string reason;  // why the pair was refused; "" when accepted
    int n_group_matches = 0;  // of the groups, before verification
    int n_kept = 0;           // group matches that agree with the model
    int n_grown = 0;
};

// groups: the pair's groups in extraction order, keypoint positions in `from`
// and `to`. K1 and K2: 3 x 3 calibrations in row order, both null when the
// images are uncalibrated. Every random draw is seeded from pair_seed, so the
// result depends on the inputs alone, on any thread. Writes to `log` only
// when the options are unusable, and the geometry's own error lines.
// neighbours: the nearest two keypoints the candidate search recorded for
// this pair, which spare growth its descriptor scans (see grow_matches).
verified_pair grow_and_verify(const growth_options& opt, const feature_set& from, const feature_set& to,
                              const std::vector<match_group>& groups, const double* K1, const double* K2,
                              std::uint64_t pair_seed, bool grow, ostrel::message_sink& log,
                              const descriptor_neighbours* neighbours = nullptr,
                              const pair_descriptor_bytes& bytes = pair_descriptor_bytes());

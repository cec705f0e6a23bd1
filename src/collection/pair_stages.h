// The stages of a pair after its groups: verification against the pair's
// two-view geometry and growth of the groups (growth/pair_verification.h),
// or, for a pair the epipolar filter alone checked, a model fitted to the
// filter's matches so that a COLMAP database can hold its geometry.
#pragma once

#include <cstdint>
#include <string>

#include "collection/calibration.h"
#include "growth/growth_options.h"
#include "growth/two_view_model.h"
#include "io/match_types.h"
#include "ostrel/message_sink.h"
#include "matcher/pair_matcher.h"

struct pair_stage_options {
    bool filter = false;  // the epipolar filter ran
    bool verify = false;
    bool grow = false;
    growth_options growth;
};

struct staged_pair {
    match_group matches;  // what the pair keeps
    two_view_model model;  // kind none: no verified geometry
    std::string note;      // the verification's verdict in one line; "" when it did not run
};

// `matched` is the matcher's result for the pair. The calibrations reach the
// verification only when both are known (else it fits F and H); the filter's
// model uses them as the filter did. Every random draw derives from
// stream_seed, the seed of the pair's own stream.
// `bytes`: the sets' descriptors when the sets carry none (as the matcher had them).
staged_pair run_pair_stages(const pair_stage_options& opt, const feature_set& from, const feature_set& to,
                            const pair_result& matched, const image_calibration& c1, const image_calibration& c2,
                            std::uint64_t stream_seed, ostrel::message_sink& log,
                            const pair_descriptor_bytes& bytes = pair_descriptor_bytes());

// The groups cut down to the matches the filter kept, in their order.
std::vector<match_group> groups_within(const std::vector<match_group>& groups, const match_group& kept);

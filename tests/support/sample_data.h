// The bundled sample and the demo settings, as the matcher tests use them.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "cli_support.h"
#include "io/match_types.h"
#include "matcher/matcher_options.h"

// The sample's list, read once: adamA, bookshB, adamB, bookshA.
inline const std::vector<feature_set>& sample_sets() {
    static const std::vector<feature_set> sets =
        read_list_features(std::string(PELLANOR_SOURCE_DIR) + "/data/sample/list.txt");
    return sets;
}

// The demo settings (groups of at least 5, payoff lambda 0.001); with the
// filter, the sample's calibration.
inline matcher_options demo_options(bool filter) {
    matcher_options o;
    o.min_group_size = 5;
    o.payoff_lambda_affine = 0.001;
    if (filter) {
        o.filter = matcher_options::StratifiedEpipolarFilter;
        const double K[9] = {921.6, 0, 384, 0, 921.6, 288, 0, 0, 1};
        std::copy(K, K + 9, o.K_calib);
    }
    return o;
}

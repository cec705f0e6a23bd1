// Whether a pair's inliers could have agreed with its model by chance: an
// a-contrario test (number of false alarms, as in ORSA) that counts regions
// of the image, not matches, because the matches of one group, or the many
// matches of one repeated pattern, are one event rather than many.
#pragma once

#include <string>

#include "growth/growth_options.h"
#include "growth/two_view_model.h"
#include "io/match_types.h"

struct pair_evidence {
    bool passed = false;
    int image = 0;            // the image whose regions decided (0 first, 1 second)
    int n_regions = 0;        // grid cells holding a tested match, in that image
    int k_regions = 0;        // cells holding an inlier
    double log10_nfa = 0;     // log10 of the number of false alarms
    std::string refusal;      // why the pair is refused; "" when it passed
};

// The cells of an evidence_grid x evidence_grid grid over each image's
// keypoint extent. In each image, k cells hold an inlier and n hold a tested
// match; with s the model's minimal sample (7 for F, 5 for E, 4 for H), N its
// solutions per sample (3, 10, 1) and p the share of the image its band
// (2 t D / A for F and E, t the epipolar bound, D the extent's diagonal, A
// its area) or disc (pi t^2 / A for H) covers,
//     NFA = N (n - s) C(n, k) C(k, s) p^(k - s),
// the expected number of models that would gather k of n regions at random.
// The larger NFA of the two images decides: the pair passes when it is below
// max_false_alarms. k <= s never passes (s regions fit any model), and nor do
// inliers that lie within the model's own error bound of one line in either
// image (collinear points determine no F, E or H).
// tested: every match the verification looked at (the group matches and the
// grown ones); inliers: those it keeps. Both in range of the sets.
pair_evidence weigh_pair_evidence(const growth_options& opt, const feature_set& from, const feature_set& to,
                                  const match_group& tested, const match_group& inliers,
                                  two_view_model::kind_t kind);

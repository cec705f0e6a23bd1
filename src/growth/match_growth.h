// Growth of a pair's verified groups: matches for keypoints left unmatched,
// vetted by the pair's geometry and by the similarity of the nearest groups.
#pragma once

#include <cstdint>
#include <vector>

#include "descriptor_neighbours.h"
#include "growth/growth_options.h"
#include "growth/pair_geometry.h"
#include "match_types.h"

// The similarity b = s R(theta) a + t that carries a group's first keypoints
// onto its second ones, fitted to their positions by least squares, with the
// group's typical keypoint scale ratio and orientation difference beside it.
struct group_similarity {
    double a = 1, b = 0, tx = 0, ty = 0;  // b_x = a x - b y + tx, b_y = b x + a y + ty
    double log_scale_ratio = 0;           // mean log(scale2 / scale1) of the keypoints
    double rotation = 0;                  // circular mean of ori2 - ori1 (radians)
    bool valid = false;                   // needs two members at distinct positions
};

group_similarity fit_group_similarity(const match_group& group, const feature_set& from, const feature_set& to);

// Squared L2 distances between descriptors, exact: integer arithmetic when
// every value is a small integer (SIFT), otherwise doubles summed in index order.
class descriptor_table {
public:
    descriptor_table(const feature_set& to, std::size_t length);
    bool usable() const { return usable_; }
    // The nearest and second-nearest keypoint of `to` to f, and their squared
    // distances; ties go to the lower index. second is -1 when `to` has one keypoint.
    void nearest_two(const feature& f, int& first, double& d_first, int& second, double& d_second) const;
    // nearest_two of four queries at once, the same results: each row of the
    // table is loaded once for the four.
    void nearest_two_4(const feature* const* queries, int* first, double* d_first, int* second,
                       double* d_second) const;

private:
    const feature_set& to_;
    std::size_t length_;
    bool usable_ = true;
    bool integer_ = false;
    double max_abs_ = 0;      // largest |value| in the table
    std::size_t stride_ = 0;  // length_ rounded up to 8, rows zero-padded
    std::vector<std::int16_t> values_;  // |to| x stride_, when integer_
};

// The matches to add to `kept` (which must be one-to-one): for each keypoint
// of `from` matched by no kept match, its nearest keypoint of `to` when it
// passes the ratio test, is itself unmatched, agrees with the geometry and
// with the similarity of one of the nearest groups; with grow_both_ways the
// same from each unmatched keypoint of `to`. One-to-one on both sides
// (conflicts go to the smaller descriptor distance, then the lower indices);
// in ascending order of the keypoint of `from`. The nearest two keypoints
// come from `neighbours` when they fit these sets (descriptor_neighbours::fits
// with the length of from's first descriptor), else from a descriptor_table
// scan: the same results either way.
match_group grow_matches(const growth_options& opt, const feature_set& from, const feature_set& to,
                         const std::vector<match_group>& kept_groups, const pair_geometry& geometry,
                         const descriptor_neighbours* neighbours = nullptr);

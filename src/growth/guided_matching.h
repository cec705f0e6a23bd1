// Guided matching under a pair's verified geometry, over the whole image:
// every keypoint left unmatched looks for its match among the other image's
// keypoints that the model allows (inside the epipolar band of F or E, or
// the transfer disc of H), so that repeated structure elsewhere in the image
// does not hide it from the ratio test.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "io/descriptor_neighbours.h"
#include "growth/growth_options.h"
#include "growth/keypoint_grid.h"
#include "growth/match_growth.h"
#include "growth/pair_geometry.h"
#include "io/match_types.h"

// The matches to add to the kept groups (one-to-one). Two kinds of
// proposals: from each keypoint of either image that no kept match uses, the
// nearest by descriptor among the unused keypoints of the other image that
// agree with the geometry, when it passes the ratio test against the second
// nearest of them (a lone one against the nearest other keypoint of the whole
// image) and a group near it vouches for its scale ratio and orientation
// difference (group_vouching, without the position); such a proposal stands
// when the two keypoints chose each other. And the proposals of growth by the
// groups' similarities (similarity_candidates). Both are taken one-to-one
// together (take_one_to_one). `neighbours` (when they fit the sets) spare
// the scans of the lone proposals' test and of the similarity proposals.
match_group guided_matches(const growth_options& opt, const feature_set& from, const feature_set& to,
                           const std::vector<match_group>& kept_groups, const pair_geometry& geometry,
                           const descriptor_neighbours* neighbours = nullptr,
                           const pair_descriptor_bytes& bytes = pair_descriptor_bytes());

// The same, for several passes over one pair: the descriptor tables and the
// keypoint grids are made once.
class guided_matcher {
public:
    // With `bytes` given the sets need no descriptors of their own.
    guided_matcher(const feature_set& from, const feature_set& to, const descriptor_neighbours* neighbours,
                   const pair_descriptor_bytes& bytes = pair_descriptor_bytes());
    // False when the descriptors cannot be compared (lengths differ).
    bool usable() const;
    match_group match(const growth_options& opt, const std::vector<match_group>& kept_groups,
                      const pair_geometry& geometry) const;

    // Bytes a matcher and one pass hold at most for sets of these sizes and
    // descriptor length, apart from the result: ask the budget for them first.
    static std::size_t memory_bound(std::size_t n_from, std::size_t n_to, std::size_t length);

private:
    // The nearest allowed keypoint of each query that passes the ratio test,
    // among the unused targets; queries of the second image when `reversed`.
    void search(const growth_options& opt, const pair_geometry& geometry, bool reversed,
                const std::vector<int>& queries, const std::vector<bool>& target_used,
                std::vector<growth_candidate>& out) const;
    double distance(bool reversed, std::size_t q, std::size_t t) const;
    // The nearest and second-nearest keypoint of the whole other image.
    void nearest_two_anywhere(bool reversed, std::size_t q, int& first, double& d_first, int& second,
                              double& d_second) const;

    const feature_set& from_;
    const feature_set& to_;
    std::size_t length_;
    bool usable_ = false;
    // Descriptors as bytes (SIFT's), else as a descriptor_table each.
    bool bytes_ = false;
    byte_rows from_bytes_, to_bytes_;
    std::optional<descriptor_table> from_table_, to_table_;
    keypoint_grid from_grid_, to_grid_;
    const descriptor_neighbours* neighbours_;  // null unless they fit the sets
    pair_descriptor_bytes bytes_given_;
};

// Guided matching under a pair's verified geometry, over the whole image:
// every keypoint left unmatched looks for its match among the other image's
// keypoints that the model allows (inside the epipolar band of F or E, or
// the transfer disc of H), so that repeated structure elsewhere in the image
// does not hide it from the ratio test.
#pragma once

#include <cstddef>
#include <vector>

#include "descriptor_neighbours.h"
#include "growth/growth_options.h"
#include "growth/pair_geometry.h"
#include "match_types.h"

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
                           const descriptor_neighbours* neighbours = nullptr);

// Bytes guided_matches holds at most for sets of these sizes and descriptor
// length, apart from its result: ask the budget for them first.
std::size_t guided_matching_bytes(std::size_t n_from, std::size_t n_to, std::size_t length);

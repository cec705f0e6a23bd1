// The keypoints of a pair's grouped matches, in group order, as the geometry
// takes them. Private to the matcher's sources.
#pragma once

#include <vector>

#include "io/match_types.h"

// Appends, for every match of the groups in order, its keypoint of `from` to
// points_from and of `to` to points_to: position and index only, no descriptor.
void gather_group_points(const std::vector<const match_group*>& groups, const feature_set& from,
                         const feature_set& to, std::vector<feature>& points_from, std::vector<feature>& points_to);

// A bounded game for pairs of many keypoints: a subset of the candidate
// matches that keeps what the groups need, the most distinctive candidates
// spread evenly over the first image.
#pragma once

#include <cstddef>
#include <vector>

#include "io/descriptor_neighbours.h"
#include "io/match_types.h"
#include "matcher/pellanor_association.h"

// Keeps at most `budget` of the candidates, in their order. The first image
// is cut into square cells, about one for every eight candidates; each cell
// offers its candidates best first, and the subset takes the best of every
// cell, then the second best of every cell, and so on, so that sparse regions
// keep theirs while dense ones give up their weakest. A candidate is better
// when its descriptor distance is smaller against its source's second-nearest
// keypoint (Lowe's ratio, from `neighbours` when they were recorded); a
// source's further candidates come after its nearest one. Ties keep the
// candidate order, so the subset depends on the inputs alone.
void keep_spread_candidates(std::vector<association>& candidates, const feature_set& from,
                            const descriptor_neighbours& neighbours, std::size_t budget);

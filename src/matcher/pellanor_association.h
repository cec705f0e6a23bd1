// A candidate match and the similarity that maps its source keypoint onto its
// target keypoint. Private to the matcher's sources.
#pragma once

#include <cstdint>
#include <utility>

struct association {
    std::int32_t source;  // position in the first image's feature_set
    std::int32_t target;  // position in the second image's feature_set
    double sin_alpha;
    double cos_alpha;
    double delta_x;
    double delta_y;
    double delta_scale;

    association() {}
    association(int s, int t) : source(s), target(t) {}
};

// A target position and its squared descriptor distance.
typedef std::pair<int, double> neighbor_t;

struct less_distant {
    bool operator()(const neighbor_t& a, const neighbor_t& b) const { return a.second < b.second; }
};

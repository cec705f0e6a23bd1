// Keypoint sets, matches and the enumeration of image pairs: the types shared
// by the matcher, the file formats and the tools.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <boost/optional.hpp>

#include "ostrel/sfm/feature.h"

// All keypoints of one image; element k has index k.
typedef std::vector<feature> feature_set;

// A match between keypoint `first` of the lower-numbered image of a pair and
// keypoint `second` of the higher-numbered one.
struct feature_match_track {
    std::int32_t first = 0;
    std::int32_t second = 0;
    boost::optional<std::int32_t> track_id;

    feature_match_track() = default;
    feature_match_track(int first_, int second_) : first(first_), second(second_) {}
    feature_match_track(int first_, int second_, int track) : first(first_), second(second_), track_id(track) {}
};

typedef std::vector<feature_match_track> match_group;

// The descriptors of a pair's two keypoint sets as bytes (SIFT's whole
// numbers 0 ... 255), `length` values a keypoint, row after row, held apart
// from the sets: sets matched with them need no descriptors of their own.
struct pair_descriptor_bytes {
    bool given = false;
    std::size_t length = 0;
    const std::uint8_t* from = nullptr;  // from.size() rows
    const std::uint8_t* to = nullptr;    // to.size() rows
};

// Two image numbers, i < j.
struct image_pair {
    int i = 0;
    int j = 0;
};

inline bool operator==(const image_pair& a, const image_pair& b) { return a.i == b.i && a.j == b.j; }
inline bool operator<(const image_pair& a, const image_pair& b) { return a.i < b.i || (a.i == b.i && a.j < b.j); }

// Pairs i < j of n images.
inline std::size_t pair_count(int n) {
    return n < 2 ? 0 : static_cast<std::size_t>(n) * static_cast<std::size_t>(n - 1) / 2;
}

// Position of (i, j), i < j < n, in the pair order (0,1), (0,2), ..., (1,2), ...
inline std::size_t pair_index(int n, int i, int j) {
    const std::size_t si = static_cast<std::size_t>(i);
    return si * static_cast<std::size_t>(n) - si * (si + 1) / 2 + static_cast<std::size_t>(j - i - 1);
}

// Calls visit(pair, index) for every pair of n images, in pair order.
template <typename Visit>
void for_each_pair(int n, Visit&& visit) {
    std::size_t index = 0;
    for (int i = 0; i < n - 1; ++i)
        for (int j = i + 1; j < n; ++j) visit(image_pair{i, j}, index++);
}

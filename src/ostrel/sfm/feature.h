// One keypoint of an image, as read from its key file.
#pragma once

#include <cstdint>
#include <vector>

#include <boost/optional.hpp>

struct feature {
    bool is_misplaced = false;
    std::vector<double> descr;
    float x = 0.0f;  // column, pixels
    float y = 0.0f;  // row, pixels
    float scale = 0.0f;
    float ori = 0.0f;  // radians
    std::int32_t index = -1;  // position in the key file and in its feature_set
    boost::optional<std::int32_t> track_id;

    feature() = default;
    feature(float x_, float y_) : x(x_), y(y_) {}
    feature(float x_, float y_, int index_) : x(x_), y(y_), index(index_) {}
};

// The nearest two keypoints of the other image to every keypoint of a pair,
// by squared descriptor distance: found once, by the candidate search, and
// read by the growth of the pair's groups.
#pragma once

#include <cstddef>
#include <vector>

// Per keypoint of one set: its nearest and second-nearest keypoint of the
// other set and their squared distances, ties to the lower index. second is
// -1 and d_second infinite when the other set has one keypoint.
struct nearest_two_table {
    std::vector<int> first, second;
    std::vector<double> d_first, d_second;

    std::size_t size() const { return first.size(); }
    void resize(std::size_t n) {
        first.resize(n);
        second.resize(n);
        d_first.resize(n);
        d_second.resize(n);
    }
    void clear() { resize(0); }
};

// Both directions of one ordered pair (from, to). Recorded only when every
// descriptor of both sets has exactly `length` values, all whole numbers
// 0 ... 255, so that the distances are the exact integers any other exact
// search finds; empty otherwise.
struct descriptor_neighbours {
    std::size_t length = 0;
    nearest_two_table of_from;  // keypoints of `to` nearest to each keypoint of `from`
    nearest_two_table of_to;    // keypoints of `from` nearest to each keypoint of `to`

    bool recorded() const { return length > 0; }
    // Whether the tables belong to sets of these sizes and descriptor length.
    bool fits(std::size_t n_from, std::size_t n_to, std::size_t descriptor_length) const {
        return recorded() && length == descriptor_length && of_from.size() == n_from && of_to.size() == n_to;
    }
    void clear() {
        length = 0;
        of_from.clear();
        of_to.clear();
    }
};

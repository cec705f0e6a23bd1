// The nearest two sources of every target, kept up to date from the rows of
// source-to-target distances as a search computes them. Private to the
// matcher's sources.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Per target: its nearest and second-nearest source so far and their squared
// distances; -1 and INT32_MAX until a source is seen.
struct nearest_columns {
    std::vector<std::int32_t> first, second, d_first, d_second;

    std::size_t size() const { return first.size(); }
    void reset(std::size_t targets);
};

// Sees the distances rows[s * size() + j] of source first_row + s to every
// target j, for s below `block`, in ascending s: ties keep the lower source.
// The sources must come in ascending order from call to call. Vectorised
// where the CPU allows; the same results as the plain loop.
void see_distance_rows(nearest_columns& columns, const std::int32_t* rows, std::size_t block, int first_row);
void see_distance_rows_plain(nearest_columns& columns, const std::int32_t* rows, std::size_t block, int first_row);

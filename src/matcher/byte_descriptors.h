// SIFT descriptors as bytes and their squared distances in exact integer
// arithmetic. Private to the matcher's sources.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "io/match_types.h"

// The first D values of every descriptor of a set, one row of `stride` bytes
// each (D rounded up to 16, zero-padded), and each row's sum of squares.
// Targets of the four-source kernel also keep the rows in its layout (see
// interleave_as_targets).
struct byte_descriptors {
    std::size_t count = 0;
    std::size_t stride = 0;
    std::vector<std::uint8_t> values;
    std::vector<std::int32_t> norms;
    std::vector<std::uint8_t> interleaved;
    // With VNNI the interleaved layout holds quads of values instead of
    // pairs, and each row's sum of values beside it (see interleave_as_targets).
    bool quads = false;
    std::vector<std::int32_t> sums;
};

// False (and `out` unusable) unless every value is a whole number 0 ... 255
// and D is at most 256 (so that every sum fits 31 bits).
bool pack_byte_descriptors(const feature_set& set, std::size_t D, byte_descriptors& out);

// The same from rows of `length` bytes each.
void pack_byte_rows(const std::uint8_t* rows, std::size_t count, std::size_t length, byte_descriptors& out);

// With AVX2, adds the layout the four-source kernel reads its targets in:
// per group of 8 rows and per pair of values, the 8 rows' pairs side by side
// (the groups padded with zero rows to an even count, and norms with zeros to
// match). Where the CPU has VNNI (byte dot products), quads of values take
// the place of pairs. Without AVX2 it adds nothing, and the kernel reads the rows.
void interleave_as_targets(byte_descriptors& out);

// dist[j] = sum_k (a_k - b_jk)^2 over the rows of `targets`, for source row
// `row` of `sources`: exactly the double sum of the same integers. Four
// sources at once, dist holding 4 rows of targets.count entries.
void byte_distances_4(const byte_descriptors& sources, std::size_t row, const byte_descriptors& targets,
                      std::int32_t* dist);
// One source row.
void byte_distances_1(const byte_descriptors& sources, std::size_t row, const byte_descriptors& targets,
                      std::int32_t* dist);


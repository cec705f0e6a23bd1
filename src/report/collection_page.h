// index.html of a report: the image x image matrix of the collection (one
// canvas, drawn by a small script from compact data), its connected
// components, and the table of the pairs that have a drawing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "report/collection_graph.h"
#include "report/pair_drawing.h"

// Cell colours of the verdicts, indexed by verdict_kind, and of the diagonal.
extern const std::array<const char*, verdict_kind_count> verdict_colours;
extern const char* const diagonal_colour;
// The match-count ramp, from one match to the most of any pair (log scale).
extern const std::array<const char*, 6> count_ramp;

// The pairs that get a drawing: those with matches, at most max_pages of
// them, verified pairs first, then by more matches, then in pair order.
std::vector<bool> pairs_to_draw(const std::vector<pair_status>& statuses, std::size_t max_pages);

// The matrix data, one byte per pair in pair order: the verdict_kind in the
// low four bits, 0x10 when the pair has matches, 0x20 when it has a drawing.
std::vector<std::uint8_t> pair_cell_bytes(const std::vector<pair_status>& statuses, const std::vector<bool>& drawn);

// Per pair with matches, in pair order, two little-endian 32-bit words: the
// match count and the group matches among them (0xffffffff: not told).
std::vector<std::uint8_t> pair_count_bytes(const std::vector<pair_status>& statuses);

// Pixels per matrix cell: the matrix fits about 800 pixels, cells 1 to 24.
int matrix_cell_size(int n_images);

struct collection_page_input {
    std::string listname, matchname, logname;  // logname "" without a log
    const std::vector<drawn_image>* images = nullptr;
    const std::vector<pair_status>* statuses = nullptr;
    const std::vector<bool>* drawn = nullptr;
    // connected_components of the statuses with min_edge_matches.
    const std::vector<std::vector<int>>* components = nullptr;
    std::uint32_t min_edge_matches = 0;
    std::size_t max_lines = 0;
    std::size_t max_pages = 0;
};

std::string collection_html(const collection_page_input& in);

// SVG drawings of the matches of one image pair.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "report/collection_graph.h"
#include "report/report_input.h"

// Colours of a pair's group matches and grown matches (Okabe-Ito blue and
// orange: apart for colour-blind readers too).
constexpr const char* group_match_colour = "#0072b2";
constexpr const char* grown_match_colour = "#e69f00";

// One image as drawn: its picture when its size could be read, otherwise a
// grey box as large as its keypoints' extent.
struct drawn_image {
    const listed_image* image = nullptr;
    int number = 0;      // image number in the match file
    bool found = false;  // image file readable, size from its header
    std::string href;    // URL of the image file from the output folder
    int width = 0;
    int height = 0;
};

// Size from the image file, else from the keypoints; href from outdir.
drawn_image make_drawn_image(const listed_image& image, int number, const std::string& outdir);

// Positions (in the pair's order) of the matches drawn when at most max_lines
// of m may be: all of them, or max_lines spread evenly, k * m / max_lines.
std::vector<std::size_t> even_subsample(std::size_t m, std::size_t max_lines);

// The standalone SVG file of a pair: both images side by side, a line and two
// circles per drawn match, a legend with the names and the count. Where the
// status knows the split (from the run's log), group and grown matches in
// their colours; its verdict text, when it has one, in the legend.
std::string pair_svg(const drawn_image& a, const drawn_image& b, const match_group& matches, std::size_t max_lines,
                     const pair_status& status);

// "pair_I_J.svg"
std::string pair_file_name(int i, int j);

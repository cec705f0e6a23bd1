// What the report tool reads: the listed images with their keypoint positions,
// and the match file of those images.
#pragma once

#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

#include "io/match_types.h"

struct listed_image {
    std::string name;        // the token as listed
    std::string image_path;  // the list's directory joined to the token
    std::string key_path;
    std::vector<std::pair<float, float>> points;  // (x, y) of every keypoint, by index
};

struct report_input {
    std::vector<listed_image> images;      // numbered as the matcher numbers them
    std::vector<match_group> all_matches;  // one group per pair, in pair order
    std::vector<bool> has_block;           // per pair: the match file holds its block
};

// Reads the list (dropping entries without a key file, with the matcher's
// "[SKIP] " line on err), every key file and the match file, and checks the
// match file against them. On failure writes one "[ERROR] " line to err and
// returns false.
bool load_report_input(const std::string& listname, const std::string& matchname, report_input& input,
                       std::ostream& err);

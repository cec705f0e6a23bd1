// The match file: per image pair (i, j), i < j, in pair order, a line "i j",
// a line with the match count m, then m lines "first second". A run that
// matches only some pairs writes only their blocks, still in pair order.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "io/match_types.h"

// Writes the file through a temporary file in the same folder that is renamed
// into place, so that no reader ever sees half a file. On failure writes
// "[ERROR] Cannot create <fname>: <why>" to err, leaves nothing behind and
// returns false.
bool save_matches(const std::string& fname, int n_images, const std::vector<match_group>& all_matches,
                  std::ostream& err);

// The block of one pair.
void write_match_block(std::ostream& out, int i, int j, const match_group& matches);

// The blocks themselves, in pair order.
void write_match_blocks(std::ostream& out, int n_images, const std::vector<match_group>& all_matches);

// Reads a match file back for images with the given keypoint counts (image
// number = position), one group per pair in pair order. The blocks must name
// pairs i < j of these images in increasing pair order (pairs without a block
// get no matches), each count must be followed by that many matches, and
// every index must be below the keypoint count of its image. On
// failure returns false, leaves all_matches empty and sets error to
// "<fname>:<line>: <what is wrong>" (just "<fname>: ..." when it is not a
// regular file or cannot be opened or read). has_block, when given, receives
// per pair whether the file holds its block (a pair matched without matches
// has one; a pair the run did not try has none).
bool read_matches(const std::string& fname, const std::vector<std::size_t>& n_keypoints,
                  std::vector<match_group>& all_matches, std::string& error, std::vector<bool>* has_block = nullptr);

// The same on a stream; fname only names it in messages.
bool read_match_blocks(std::istream& in, const std::string& fname, const std::vector<std::size_t>& n_keypoints,
                       std::vector<match_group>& all_matches, std::string& error,
                       std::vector<bool>* has_block = nullptr);

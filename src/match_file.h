// The match file: per image pair (i, j), i < j, in pair order, a line "i j",
// a line with the match count m, then m lines "first second".
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "pellanor.h"

// Writes the file through a temporary file in the same folder that is renamed
// into place, so that no reader ever sees half a file. On failure writes
// "[ERROR] Cannot create " + fname to err, leaves nothing behind and returns false.
bool save_matches(const std::string& fname, int n_images, const std::vector<match_group>& all_matches,
                  std::ostream& err);

// The blocks themselves, in pair order.
void write_match_blocks(std::ostream& out, int n_images, const std::vector<match_group>& all_matches);

// Matches in the text layout COLMAP imports ("matches_importer", raw pairs).
#pragma once

#include <string>

#include "report/report_input.h"

// Per pair with matches: "name_i name_j" (the names as listed), one "a b" line
// per match, then an empty line. Pairs in pair order.
std::string colmap_matches_text(const report_input& input);

/*
 * Walks the pairs and writes a text block for those with matches, with the feature indices exactly
 * as all_matches stores them.
 */
#include "report/colmap_export.h"

#include <sstream>

std::string colmap_matches_text(const report_input& input) {
    std::ostringstream out;
    for_each_pair(static_cast<int>(input.images.size()), [&](image_pair pair, std::size_t p) {
        const match_group& matches = input.all_matches[p];
        // A pair without matches leaves no name line either.
        if (matches.empty()) return;
        out << input.images[pair.i].name << " " << input.images[pair.j].name << "\n";
        for (const feature_match_track& m : matches) out << m.first << " " << m.second << "\n";
        out << "\n";
    });
    return out.str();
}

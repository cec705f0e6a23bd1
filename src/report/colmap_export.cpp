#include "colmap_export.h"

#include <sstream>

std::string colmap_matches_text(const report_input& input) {
    std::ostringstream out;
    std::size_t p = 0;
    const std::size_t n = input.images.size();
    for (std::size_t i = 0; i + 1 < n; ++i) {
        for (std::size_t j = i + 1; j < n; ++j, ++p) {
            const match_group& matches = input.all_matches[p];
            if (matches.empty()) continue;
            out << input.images[i].name << " " << input.images[j].name << "\n";
            for (const feature_match_track& m : matches) out << m.first << " " << m.second << "\n";
            out << "\n";
        }
    }
    return out.str();
}

#include "pellanor.h"

// The group-level game is not built yet: it selects no groups.
void pellanor::match_cpgt(const feature_set&, const feature_set&, double*, double*, int, int,
                          std::vector<match_group>& matches, int& n_total_matches) const {
    matches.clear();
    n_total_matches = 0;
}

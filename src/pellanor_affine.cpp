#include "pellanor.h"
#include "pellanor_association.h"

// Group extraction is not built yet: no pair gets groups.
void pellanor::match_affine(const feature_set&, const feature_set&, int, int, std::vector<match_group>& matches,
                            int& n_total_matches, bool) const {
    matches.clear();
    n_total_matches = 0;
}

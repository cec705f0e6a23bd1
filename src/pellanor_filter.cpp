#include "pellanor.h"

// The epipolar filter is not built yet: it keeps nothing.
int pellanor::stratified_filter(int, int, const std::vector<match_group>&, match_group&, int, double) const {
    return 0;
}

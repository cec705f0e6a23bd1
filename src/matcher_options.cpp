/*
 * Tests three integer settings in order and reports only the first that is below its minimum.
 */
#include "matcher_options.h"

std::string matcher_options::check() const {
    if (max_n_groups <= 0) return "[ERROR] At least 1 match group must be specified";
    if (min_group_size <= 2) return "[ERROR] The minimum group size admitted is 3";
    if (neighbors <= 0) return "[ERROR] The minimum number of neighbors per feature is 1";
    return std::string();
}

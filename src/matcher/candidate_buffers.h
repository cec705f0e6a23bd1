// Buffers of the byte-descriptor candidate search. Private to the matcher's sources.
#pragma once

#include <cstdint>
#include <vector>

#include "matcher/byte_descriptors.h"
#include "matcher/nearest_columns.h"
#include "matcher/pellanor_association.h"

struct candidate_buffers {
    // How many nearest targets a source keeps. The sort of up to this many
    // equal-distance entries is an insertion sort, so ties keep target order.
    static constexpr int kept_per_source = 16;

    byte_descriptors from, to;
    std::vector<std::int32_t> rows;        // distances of four sources to every target
    std::vector<std::int64_t> kept;        // per source: kept_per_source (distance << 32 | target), ascending
    std::vector<int> kept_count;           // valid entries of each source's kept list
    std::vector<double> nearest;           // nearest distance of each source
    nearest_columns columns;               // nearest two sources of each target
    std::vector<double> ds;                // statistics
    std::vector<neighbor_t> neighs;
};

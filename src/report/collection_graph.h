// The collection as a graph: per image pair what became of it, and the
// connected components of the pairs that tie images together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "io/match_types.h"
#include "report/pair_verdicts.h"

struct pair_status {
    verdict_kind kind = verdict_kind::not_tried;
    std::uint32_t matches = 0;
    // Known when a log tells the split: the first `group_matches` of the
    // pair's block are group matches, the rest grown.
    bool split_known = false;
    std::uint32_t group_matches = 0;
    std::string verdict;  // the log's verdict text, "" without one
};

// One entry per pair, in pair order, from the match file alone (has_block:
// which pairs it holds a block for) or with the run's log as well. The log
// must be of this match file: the same pairs, with the same counts; else
// false and error "<logname>[:<line>]: <what is wrong>".
bool collect_pair_statuses(int n_images, const std::vector<match_group>& all_matches,
                           const std::vector<bool>& has_block, const std::vector<logged_pair>* log,
                           const std::string& logname, const std::string& matchname,
                           std::vector<pair_status>& statuses, std::string& error);

// A pair ties its images together when it was verified with at least
// min_matches matches; in a run without verdicts (no log, or --verify off)
// when it has at least min_matches matches. Refused and failed pairs never do.
bool is_edge(const pair_status& s, std::uint32_t min_matches);

// Connected components of the edges, each in ascending image order, the
// largest first (ties: the one with the lowest image first). Images without
// an edge are components of one.
std::vector<std::vector<int>> connected_components(int n_images, const std::vector<pair_status>& statuses,
                                                   std::uint32_t min_matches);

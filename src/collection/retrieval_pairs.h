// The pairs a run chooses by image retrieval (--retrieve): the vocabulary
// read from --vocabulary, or trained on the collection (and then written
// there), the collection's images indexed and queried, with progress on
// standard error and the memory asked of the run's budget.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "collection/image_list.h"
#include "collection/image_store.h"
#include "collection/match_options.h"
#include "io/match_types.h"

bool retrieved_pairs(const match_settings& s, const image_store& store, int threads, std::size_t budget_bytes,
                     std::vector<image_pair>& pairs, std::string& error);

// The pairs as a pair file that --pairs reads back: "name_i name_j" per
// line, written whole or not at all. False with error "<file>: <why>",
// also for a name that a pair file cannot hold (blanks, a leading #).
bool write_pair_file(const std::string& path, const image_list& list, const std::vector<image_pair>& pairs,
                     std::string& error);

// The union of two pair lists, each increasing without repeats.
std::vector<image_pair> pair_union(const std::vector<image_pair>& a, const std::vector<image_pair>& b);

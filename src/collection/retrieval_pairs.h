// The pairs a run chooses by image retrieval (--retrieve): the vocabulary
// read from --vocabulary, or trained on the collection (and then written
// there), the collection's images indexed and queried, with progress on
// standard error and the memory asked of the run's budget.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "collection/image_store.h"
#include "collection/match_options.h"
#include "io/match_types.h"

// The pairs of --retrieve: i < j, increasing, once each. False with error
// (one line) when the vocabulary cannot be read or written or the memory
// budget refuses what the retrieval needs.
bool retrieved_pairs(const match_settings& s, const image_store& store, int threads, std::size_t budget_bytes,
                     std::vector<image_pair>& pairs, std::string& error);

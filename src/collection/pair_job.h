// Matching one pair of the run: its two images expanded from the store, its
// own random stream, sink and view of the memory budget, a fresh carried
// state, the classic pair flow with peel-off, then the verification and
// growth stages the settings ask for.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "collection/calibration.h"
#include "collection/image_store.h"
#include "collection/journal.h"
#include "matcher/matcher_options.h"
#include "matcher/pair_matcher.h"
#include "collection/pair_stages.h"

class pair_memory_budget;

struct pair_outcome {
    journal_record record;  // the pair, its matches and its matcher lines
    std::string errors;     // the matcher's error lines for the pair
    bool refused = false;   // the memory budget could never hold its matrices
    bool interrupted = false;  // an interrupt came while it was matched: its result may be cut short
};

class pair_job {
public:
    pair_job(const image_store& images, const std::vector<image_calibration>& calibrations,
             const matcher_options& options, const pair_stage_options& stages, std::uint64_t seed,
             memory_budget& budget)
        : images_(images), calibrations_(calibrations), options_(options), stages_(stages), seed_(seed),
          budget_(budget) {}

    // Safe to call from several threads at once: it only reads what it shares.
    // A pair first reserves memory_bound(pair) of the budget; a pair that
    // could never fit it is refused before it allocates.
    pair_outcome operator()(image_pair pair) const;

    // Bytes a pair may hold at most while it is matched (0 when the matcher's
    // settings bound only its own grants).
    std::size_t memory_bound(image_pair pair) const;

private:
    pair_outcome match(image_pair pair, pair_memory_budget& budget, bool own_workspace) const;
    // Whether the pair's descriptors are read as bytes from the store.
    bool descriptors_as_bytes(image_pair pair) const;

    const image_store& images_;
    const std::vector<image_calibration>& calibrations_;
    const matcher_options options_;     // copies: small, and safe from temporaries
    const pair_stage_options stages_;
    const std::uint64_t seed_;
    memory_budget& budget_;
};

// The classic program's line after each pair: "[i,j] N matches in G groups".
std::string pair_summary_line(const journal_record& record);

// The summary line with the verification's verdict: "[i,j] N matches in G
// groups; verified by ...", for --verbose.
std::string pair_verbose_line(const journal_record& record);

// The settings of the stages after the groups.
pair_stage_options stage_options(const match_settings& s);

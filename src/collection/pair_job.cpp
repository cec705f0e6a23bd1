#include "collection/pair_job.h"

#include <algorithm>
#include <sstream>

#include "growth/guided_matching.h"
#include "matcher/matcher_workspace.h"
#include "collection/memory_budget.h"
#include "ostrel/message_sink.h"
#include "ostrel/random_source.h"
#include "collection/pair_stream.h"
#include "collection/system_resources.h"

std::size_t pair_job::memory_bound(image_pair pair) const {
    const std::size_t n1 = images_.keypoint_count(pair.i), n2 = images_.keypoint_count(pair.j);
    const std::size_t length = std::max(images_.descriptor_length(pair.i), images_.descriptor_length(pair.j));
    const std::size_t groups = group_stage_memory_bound(options_, n1, n2, length);
    if (groups == 0) return 0;
    // The two keypoint sets as the matcher reads them, each descriptor (when
    // they are not read as bytes from the store) in an allocation of its own.
    const std::size_t descriptors = descriptors_as_bytes(pair) ? 0 : length * sizeof(double) + 32;
    const std::size_t keypoints = (n1 + n2) * (sizeof(feature) + descriptors);
    const std::size_t growth = stages_.grow ? guided_matcher::memory_bound(n1, n2, length) : 0;
    return keypoints + groups + growth;
}

pair_outcome pair_job::operator()(image_pair pair) const {
    pair_memory_budget budget(budget_);
    const std::size_t bound = memory_bound(pair);
    if (bound > 0 && !budget.reserve(bound)) {
        pair_outcome outcome;
        outcome.refused = true;
        outcome.record.pair = pair;
        std::ostringstream why;
        why << "[ERROR] pellanor-match: pair [" << pair.i << "," << pair.j << "]: its " << images_.keypoint_count(pair.i)
            << " and " << images_.keypoint_count(pair.j) << " keypoints need up to " << format_memory_size(bound)
            << ", more than the memory budget; no matches for this pair\n";
        outcome.errors = why.str();
        outcome.record.log = outcome.errors + pair_summary_line(outcome.record) + "\n";
        return outcome;
    }
    pair_outcome outcome = match(pair, budget, bound > 0);
    // The freed keypoints (many small blocks) back to the system too, so
    // that a thread between pairs holds no more than the budget counts.
    if (bound > 0) trim_freed_memory();
    return outcome;
}

bool pair_job::descriptors_as_bytes(image_pair pair) const {
    return options_.byte_candidate_search && images_.descriptor_bytes(pair.i) && images_.descriptor_bytes(pair.j) &&
           images_.descriptor_length(pair.i) == images_.descriptor_length(pair.j) &&
           images_.keypoint_count(pair.i) > 0 && images_.keypoint_count(pair.j) > 0;
}

pair_outcome pair_job::match(image_pair pair, pair_memory_budget& budget, bool own_workspace) const {
    // SIFT's byte descriptors are read straight from the store: the sets
    // then hold positions alone, an eighth of the memory.
    pair_descriptor_bytes bytes;
    bytes.given = descriptors_as_bytes(pair);
    if (bytes.given) {
        bytes.length = images_.descriptor_length(pair.i);
        bytes.from = images_.descriptor_bytes(pair.i);
        bytes.to = images_.descriptor_bytes(pair.j);
    }
    const feature_set from = images_.expand(pair.i, !bytes.given);
    const feature_set to = images_.expand(pair.j, !bytes.given);
    const std::uint64_t stream_seed = pair_stream_seed(seed_, images_.content_hash(pair.i), images_.content_hash(pair.j));
    ostrel::seeded_random_source rng(stream_seed);
    ostrel::buffered_sink sink;
    carried_state carried{};
    // Within a reservation the pair's buffers are its own, and gone with it:
    // a thread's workspace would keep its largest pair's beyond the budget.
    matcher_workspace workspace;
    workspace.one_pair = true;
    const pair_context ctx{options_, pair, calibrations_[pair.i].K.data(), calibrations_[pair.j].K.data(),
                           rng, sink, carried, &budget, own_workspace ? &workspace : nullptr, bytes};
    pair_result result = match_image_pair(ctx, from, to, true);

    pair_outcome outcome;
    journal_record& r = outcome.record;
    r.pair = pair;
    r.n_matches = result.n_matches;
    r.n_groups = result.n_groups;
    outcome.refused = budget.refused();
    if (outcome.refused) {
        r.matches = std::move(result.matches);
    } else {
        staged_pair staged = run_pair_stages(stages_, from, to, result, calibrations_[pair.i],
                                             calibrations_[pair.j], stream_seed, sink, bytes);
        if (stages_.verify) r.n_matches = static_cast<int>(staged.matches.size());
        r.matches = std::move(staged.matches);
        r.model = staged.model;
        r.note = std::move(staged.note);
    }
    // An interrupt ends the sampling loops early: a pair it may have cut
    // short is not a result.
    outcome.interrupted = stages_.growth.interrupt && stages_.growth.interrupt->load(std::memory_order_relaxed);
    outcome.errors = sink.err_text();
    // The pair's lines as the classic program prints them, errors after the rest.
    r.log = sink.out_text() + outcome.errors;
    if (!r.note.empty()) r.log += "Pair verification: " + r.note + "\n";
    r.log += pair_summary_line(r) + "\n";
    return outcome;
}

std::string pair_verbose_line(const journal_record& record) {
    std::string line = pair_summary_line(record);
    if (!record.note.empty()) line.insert(line.size() - 1, "; " + record.note);
    return line;
}

pair_stage_options stage_options(const match_settings& s) {
    pair_stage_options o;
    o.filter = s.filter;
    o.verify = s.verify;
    o.grow = s.grow;
    o.growth = s.growth;
    return o;
}

std::string pair_summary_line(const journal_record& record) {
    std::ostringstream ss;
    ss << "[" << record.pair.i << "," << record.pair.j << "] " << record.n_matches << " matches in "
       << record.n_groups << " groups\n";
    return ss.str();
}

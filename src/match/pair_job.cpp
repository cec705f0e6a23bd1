/*
 * Matches one image pair and packs the matches, counts, log text and errors into one outcome. The
 * random source, message sink, carried state and budget view are made anew for each call, while
 * images, calibrations and the total budget are shared. The matcher runs first and the later
 * stages work on its result, unless memory was refused.
 */
#include "pair_job.h"

#include <sstream>

#include "memory_budget.h"
#include "ostrel/message_sink.h"
#include "ostrel/random_source.h"
#include "pair_stream.h"

pair_outcome pair_job::operator()(image_pair pair) const {
    const feature_set from = images_.expand(pair.i);
    const feature_set to = images_.expand(pair.j);
    // Built from the run's seed and the contents of both images, so the random stream does not
    // depend on the order in which pairs are matched.
    const std::uint64_t stream_seed = pair_stream_seed(seed_, images_.content_hash(pair.i), images_.content_hash(pair.j));
    ostrel::seeded_random_source rng(stream_seed);
    ostrel::buffered_sink sink;
    carried_state carried{};
    pair_memory_budget budget(budget_);
    const pair_context ctx{options_, pair, calibrations_[pair.i].K.data(), calibrations_[pair.j].K.data(),
                           rng, sink, carried, &budget};
    pair_result result = match_image_pair(ctx, from, to, true);

    pair_outcome outcome;
    journal_record& r = outcome.record;
    r.pair = pair;
    r.n_matches = result.n_matches;
    r.n_groups = result.n_groups;
    // Read after the matcher has run, since the view notes a refusal during that call.
    outcome.refused = budget.refused();
    if (outcome.refused) {
        r.matches = std::move(result.matches);
    } else {
        staged_pair staged = run_pair_stages(stages_, from, to, result, calibrations_[pair.i],
                                             calibrations_[pair.j], stream_seed, sink);
        // Verification can change the number of matches, so the matcher's count is replaced.
        if (stages_.verify) r.n_matches = static_cast<int>(staged.matches.size());
        r.matches = std::move(staged.matches);
        r.model = staged.model;
        r.note = std::move(staged.note);
    }
    outcome.errors = sink.err_text();
    // The pair's lines as the classic program prints them, errors after the rest.
    r.log = sink.out_text() + outcome.errors;
    if (!r.note.empty()) r.log += "Pair verification: " + r.note + "\n";
    // The summary already ends its line, so this adds an empty line between pairs.
    r.log += pair_summary_line(r) + "\n";
    return outcome;
}

std::string pair_verbose_line(const journal_record& record) {
    std::string line = pair_summary_line(record);
    // Inserts before the final newline that pair_summary_line writes.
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

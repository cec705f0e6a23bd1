#include "collection/match_run.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "collection/calibration.h"
#include "collection/colmap_io.h"
#include "matcher/hires_timer.h"
#include "collection/image_list.h"
#include "collection/image_store.h"
#include "collection/interrupts.h"
#include "collection/journal.h"
#include "collection/memory_budget.h"
#include "collection/ordered_writer.h"
#include "collection/pair_engine.h"
#include "collection/pair_job.h"
#include "collection/pair_selection.h"
#include "collection/progress_display.h"
#include "collection/retrieval_pairs.h"
#include "collection/run_log.h"
#include "collection/system_resources.h"
#include "io/safe_output.h"

namespace {

void report_error(const std::string& what) { std::cerr << "[ERROR] " << what << std::endl; }

std::string hex16(std::uint64_t v) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
    return buf;
}

std::string format_count(std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Pairs in flight beyond the oldest one not yet written. Results are small
// (matches and a few kilobytes of lines), so a window generous enough that a
// pair thirty times slower than the others does not stall the threads costs
// little memory.
std::size_t reorder_window(int threads) { return std::max<std::size_t>(64, 32 * static_cast<std::size_t>(threads)); }

run_fingerprint make_fingerprint(const match_settings& s, const image_list& list, const image_store& store,
                                 const std::vector<image_calibration>& calibrations,
                                 const std::vector<image_pair>& pairs) {
    run_fingerprint f;
    f.tool = std::string(match_tool_name) + " " + match_tool_version;
    f.settings = settings_fingerprint(s);
    for (std::size_t i = 0; i < list.images.size(); ++i)
        f.images.push_back(hex16(store.content_hash(static_cast<int>(i))) + " " +
                           calibration_fingerprint(calibrations[i]) + " " + list.images[i].name);
    f.pairs = std::to_string(pairs.size()) + " " + hex16(pair_list_hash(pairs));
    return f;
}

// The files of the run's inputs, with the roles its messages name them by.
void add_run_inputs(const match_settings& s, const image_list& list, bool to_database, run_files& inputs) {
    inputs.add(s.list_path, "the image list");
    for (const list_entry& e : list.images) inputs.add(e.key_path, "a key file");
    inputs.add(s.pairs_path, "the pair file");
    if (to_database) {
        inputs.add(s.colmap_database, "the COLMAP database");
        // SQLite's own files beside it, there or not.
        for (const char* suffix : {"-journal", "-wal", "-shm"})
            inputs.add(s.colmap_database + suffix, "a file SQLite keeps beside the COLMAP database");
    }
}

}  // namespace

int run_match(const match_settings& s) {
    thread_pair_engine threads;
    return run_match(s, threads);
}

int run_match(const match_settings& s, pair_engine& engine) {
    HiresTimer wall;
    wall.start();
    const int threads = s.threads > 0 ? s.threads : available_cores();
    const std::size_t budget_bytes = s.max_memory > 0 ? s.max_memory : default_memory_budget();

    // Inputs, all read and checked before anything is written.
    std::string error;
    // With a COLMAP database: the matches go into it, and without a list the images come from it.
    const bool to_database = !s.colmap_database.empty();
    const bool from_database = to_database && s.list_path.empty();
    colmap_run_database database;
    if (to_database && !database.open(s, error)) {
        report_error(error);
        return exit_bad_input;
    }
    struct stat out_stat;
    if (!to_database && ::stat(s.out_path.c_str(), &out_stat) == 0 && S_ISDIR(out_stat.st_mode)) {
        report_error(s.out_path + ": is a folder; OUT names the match file to write");
        return exit_bad_input;
    }
    image_list list;
    image_store store;
    const bool images_read =
        from_database ? database.load_images(list, store, std::cerr, error)
                      : read_image_list_entries(s.list_path, list, std::cerr, error) &&
                            load_key_files(list, threads, store, error) &&
                            (!to_database || database.find_listed_images(list, store, error));
    if (!images_read) {
        report_error(error);
        return exit_bad_input;
    }
    const int n_images = store.size();
    if (n_images < 2) {
        report_error((from_database ? s.colmap_database : s.list_path) + ": " + std::to_string(n_images) +
                     (n_images == 1 ? " image has" : " images have") +
                     (from_database ? " keypoints" : " a key file") + "; matching needs two");
        return exit_bad_input;
    }
    std::vector<image_pair> pairs;
    if (!s.pairs_path.empty()) {
        if (!read_pair_file(s.pairs_path, list, pairs, error)) {
            report_error(error);
            return exit_bad_input;
        }
    } else if (s.sequential > 0) {
        pairs = sequential_pairs(n_images, s.sequential);
    } else if (s.retrieve == 0) {
        pairs = all_pairs(n_images);
    }
    const std::vector<image_calibration> calibrations =
        to_database ? database.calibrations(s) : image_calibrations(s, list, store);
    const matcher_options options = to_matcher_options(s);
    pair_stage_options stages = stage_options(s);
    stages.growth.interrupt = &interrupt_requested();

    // What the run reads, by identity: no output may be any of it. Every
    // output is checked before the first is opened for writing.
    run_files inputs;
    add_run_inputs(s, list, to_database, inputs);
    if (!s.vocabulary_path.empty()) {
        // Written when it is not there yet: then it must be none of the inputs.
        struct stat vocabulary_stat;
        const std::string why = ::stat(s.vocabulary_path.c_str(), &vocabulary_stat) == 0
                                    ? std::string()
                                    : output_refusal(s.vocabulary_path, inputs);
        if (!why.empty()) {
            report_error(s.vocabulary_path + ": cannot be the vocabulary: " + why);
            return exit_bad_input;
        }
        inputs.add(s.vocabulary_path, "the vocabulary file");
    }
    if (s.retrieve_only) {
        const std::string why = output_refusal(s.out_path, inputs);
        if (!why.empty()) {
            report_error(s.out_path + ": cannot be the pair file: " + why);
            return exit_bad_input;
        }
    }
    const std::string journal_path = to_database ? database.journal_path() : s.out_path + ".journal";
    const std::string partial_path = s.out_path + ".partial";
    run_files outputs = inputs;  // what the log must not be either
    outputs.add(journal_path, "the journal");
    if (!to_database) {
        outputs.add(s.out_path, "the match file");
        outputs.add(partial_path, "the match file's partial file");
    }
    if (!s.retrieve_only) {
        std::string why;
        if (!(why = in_place_output_refusal(journal_path, inputs)).empty())
            error = journal_path + ": cannot be the journal: " + why;
        else if (!to_database && !(why = output_refusal(s.out_path, inputs)).empty())
            error = s.out_path + ": cannot be the match file: " + why;
        else if (!to_database && !(why = inputs.clash(partial_path)).empty())
            error = partial_path + ": cannot be the match file's partial file: it is " + why;
        else if (!s.log_path.empty() && !(why = in_place_output_refusal(s.log_path, outputs)).empty())
            error = s.log_path + ": cannot be the log: " + why;
        if (!error.empty()) {
            report_error(error);
            return exit_bad_input;
        }
    }

    if (s.retrieve > 0) {
        std::vector<image_pair> retrieved;
        if (!retrieved_pairs(s, store, threads, budget_bytes, retrieved, error)) {
            report_error(error);
            return exit_bad_input;
        }
        pairs = pair_union(pairs, retrieved);
    }
    if (s.retrieve_only) {
        if (!write_pair_file(s.out_path, list, pairs, error)) {
            report_error(error);
            return exit_bad_input;
        }
        std::cerr << match_tool_name << ": " << format_count(pairs.size(), "pair", "pairs") << " of "
                  << format_count(static_cast<std::size_t>(n_images), "image", "images") << " written to "
                  << s.out_path << std::endl;
        return 0;
    }

    // The journal first: it refuses a run that is not the one it records.
    run_journal journal;
    if (!journal.open(journal_path, make_fingerprint(s, list, store, calibrations, pairs), pairs, error, inputs)) {
        report_error(error);
        return exit_bad_input;
    }
    ordered_match_writer writer;  // the match file; the database is written at the end
    if (!to_database && !writer.open(s.out_path, inputs, error)) {
        journal.abandon();
        report_error(error);
        return exit_bad_input;
    }
    run_log log;
    if (!s.log_path.empty() && !log.open(s.log_path, outputs, error)) {
        writer.abandon();
        journal.abandon();
        report_error(error);
        return exit_bad_input;
    }

    std::vector<std::size_t> todo;  // positions in `pairs` of the pairs left to match
    todo.reserve(pairs.size() - journal.finished_count());
    for (std::size_t k = 0; k < pairs.size(); ++k)
        if (!journal.finished(k)) todo.push_back(k);

    std::cerr << match_tool_name << ": " << format_count(static_cast<std::size_t>(n_images), "image", "images")
              << ", " << format_count(pairs.size(), "pair", "pairs") << ", "
              << engine.resources_text(threads, budget_bytes) << std::endl;
    if (journal.resumed()) {
        std::cerr << match_tool_name << ": resuming from " << journal_path << ": "
                  << journal.finished_count() << " of " << pairs.size() << " pairs were finished by an earlier run";
        if (journal.dropped_bytes()) std::cerr << " (its incomplete last record was dropped)";
        const std::vector<std::uint64_t>& damaged = journal.damaged_records();
        if (!damaged.empty()) {
            std::cerr << "; " << format_count(damaged.size(), "damaged record", "damaged records") << " skipped, at byte";
            for (std::size_t d = 0; d < damaged.size(); ++d) std::cerr << (d ? ", " : " ") << damaged[d];
            std::cerr << ": " << (damaged.size() == 1 ? "its pair is" : "their pairs are") << " matched again";
        }
        std::cerr << std::endl;
    }

    // Matches of the pairs in the journal, for the progress line.
    std::size_t journal_matches = 0;
    journal_record record;
    for (std::size_t k = 0; k < pairs.size(); ++k) {
        if (!journal.finished(k)) continue;
        if (!journal.read(k, record, error) ||
            !journal_record_fits(record, store.keypoint_count(record.pair.i), store.keypoint_count(record.pair.j),
                                 journal_path, error)) {
            writer.abandon();
            report_error(error);
            return exit_bad_input;
        }
        journal_matches += record.matches.size();
    }

    progress_display progress(pairs.size(), journal.finished_count(), journal_matches);
    shared_memory_budget budget(budget_for_pairs(budget_bytes));
    const pair_job match_pair(store, calibrations, options, stages, s.seed, budget);
    std::size_t refused = 0;
    std::size_t total_matches = 0;
    std::size_t next_written = 0;  // position in `pairs` of the next block to write

    auto write_pair = [&](const journal_record& r, const std::string& errors) {
        if (!to_database) writer.write(r.pair, r.matches);
        total_matches += r.matches.size();
        // A log cut short is a failed run: the journal keeps the pairs.
        if (log.is_open() && !log.write(r.log, error)) throw std::runtime_error(error);
        if (s.verbose) progress.print(stdout, pair_verbose_line(r));
        if (!errors.empty()) progress.print(stderr, errors);
    };
    auto write_journaled_until = [&](std::size_t end) {
        for (; next_written < end; ++next_written) {
            if (!journal.read(next_written, record, error)) throw std::runtime_error(error);
            write_pair(record, std::string());
        }
    };

    // The first SIGINT or SIGTERM stops the pairs being matched (they are
    // matched again when the run resumes) and keeps the journal; a second one
    // ends the process at once.
    catch_interrupts(request_interrupt);
    const pair_run run{s, list, store, calibrations, pairs, todo, match_pair, threads, reorder_window(threads)};
    ordered_pair_callbacks jobs;
    bool cut = false;  // a pair was cut short by an interrupt: nothing from it on is written
    jobs.finished = [&](std::size_t k, const pair_outcome& o) {
        // A refused pair, or one cut short, is left out of the journal: a
        // resumed run tries it again.
        if (o.interrupted) return;
        if (o.refused)
            ++refused;
        else
            journal.append(k, o.record);
        progress.pair_finished(o.record.matches.size());
    };
    // One sync per batch of pairs, at most every 100 ms: a kill loses at most
    // that much work, and small pairs finishing by the hundred do not each
    // wait for the disk.
    auto last_sync = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    jobs.batch_done = [&] {
        const auto now = std::chrono::steady_clock::now();
        if (now - last_sync < std::chrono::milliseconds(100)) return;
        if (!journal.sync(error)) throw std::runtime_error(error);
        last_sync = now;
    };
    jobs.deliver = [&](std::size_t k, pair_outcome& o) {
        if (cut || o.interrupted) {
            cut = true;
            return;
        }
        write_journaled_until(k);
        write_pair(o.record, o.errors);
        next_written = k + 1;
    };
    jobs.tick = [&] { progress.tick(); };
    jobs.stop_requested = [] { return interrupt_requested().load(std::memory_order_relaxed); };

    bool completed = false;
    try {
        completed = engine.match_in_order(run, jobs) && !cut;
        if (!journal.sync(error)) throw std::runtime_error(error);
        if (completed) write_journaled_until(pairs.size());
    } catch (const std::exception& e) {
        std::string ignored;
        journal.sync(ignored);  // keep what is finished for a resumed run
        progress.finish();
        writer.abandon();
        report_error(e.what());
        return exit_bad_input;
    }
    progress.finish();

    if (!completed) {
        writer.abandon();
        std::cerr << match_tool_name << ": interrupted; " << journal.finished_count() << " of " << pairs.size()
                  << " pairs are in " << journal_path << ": run the same command again to resume" << std::endl;
        return exit_interrupted;
    }
    colmap_run_database::written in_database;
    if (to_database) {
        if (!database.write(pairs, journal, calibrations, s.overwrite, in_database, error)) {
            // Every pair is in the journal: a second run writes them without
            // matching again (with --overwrite when the database has matches now).
            report_error(error + "; the database is as it was, and the matches wait in " + journal_path +
                         (in_database.found_meanwhile > 0
                              ? ": run the same command with --overwrite to replace the database's matches with them"
                              : ": run the same command again to write them"));
            return exit_bad_input;
        }
    } else if (!writer.commit(error)) {
        report_error(error);
        return exit_bad_input;
    }
    // With pairs refused the journal stays: a run with a larger budget
    // matches those alone.
    if (refused == 0) journal.remove();

    std::ostringstream summary;
    summary << match_tool_name << ": " << format_count(pairs.size(), "pair", "pairs") << " ("
            << (pairs.size() - todo.size()) << " from the journal, " << todo.size() << " matched now), "
            << format_count(total_matches, "match", "matches");
    if (refused) summary << ", " << format_count(refused, "pair", "pairs") << " refused by the memory budget";
    char timing[96];
    std::snprintf(timing, sizeof timing, "; %.1f s, peak memory ", wall.elapsed());
    summary << timing << format_memory_size(peak_resident_memory()) << "; matches saved to "
            << (to_database ? s.colmap_database : s.out_path);
    if (to_database)
        summary << " (" << format_count(static_cast<std::size_t>(in_database.matches), "pair", "pairs")
                << " with matches, " << in_database.geometries << " with a verified two-view geometry)";
    std::cerr << summary.str() << std::endl;
    if (to_database && !s.verify && in_database.geometries < in_database.matches)
        std::cerr << match_tool_name << ": colmap mapper uses only the pairs with a verified geometry; "
                  << "--verify on (the balanced and dense presets) or --filter gives them one" << std::endl;
    const std::string more = engine.summary_text();
    if (!more.empty()) std::cerr << more;
    if (refused) {
        std::cerr << match_tool_name << ": " << format_count(refused, "pair was", "pairs were")
                  << " not matched: the memory budget refused " << (refused == 1 ? "it" : "them") << "; the "
                  << journal.finished_count() << " others are in " << journal_path
                  << ": run the same command with a larger --max-memory to match the rest" << std::endl;
        return exit_pairs_refused;
    }
    return 0;
}

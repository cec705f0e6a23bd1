/*
 * Runs the matching from rank 0: one thread polls the reports of the other ranks and the results
 * of its own thread pool, hands out blocks of pairs, and passes the outcomes to the callbacks.
 * `send_setup` has to come before the first order, and `finish` broadcasts the closing status, or
 * a refusal if no setup went out. Outcomes arrive in any order and wait in a map until their turn,
 * while the dispenser's window limits how far the hand-out may run ahead of delivery. A failure or
 * a stop request ends the hand-out, but the loop goes on until each rank has reported itself
 * finished.
 */
#include "collection/mpi_coordinator.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>
#include <map>
#include <stdexcept>

#include "collection/mpi_dispenser.h"
#include "collection/mpi_rank_pool.h"
#include "collection/mpi_ranks.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Results rank 0 may hold for writing in order. They are small (matches and a
// few kilobytes of lines), and a window wide enough that one slow pair does
// not idle every rank costs little memory.
std::size_t mpi_reorder_window(int total_threads) {
    // Up to 4 threads in all get the floor of 256 results; 16 threads get 64 * 16 = 1024.
    return std::max<std::size_t>(256, 64 * static_cast<std::size_t>(total_threads));
}

}  // namespace

std::string mpi_pair_engine::resources_text(int, std::size_t) const { return ranks_resources_text(ranks_); }

void mpi_pair_engine::send_setup(const pair_run& run) {
    mpi_setup setup;
    setup.status = 0;
    setup.settings = settings_fingerprint(run.settings);
    // The four vectors run parallel: entry i of each belongs to image i of the list.
    for (std::size_t i = 0; i < run.list.images.size(); ++i) {
        setup.key_paths.push_back(run.list.images[i].key_path);
        setup.content_hashes.push_back(run.store.content_hash(static_cast<int>(i)));
        setup.calibrations.push_back(run.calibrations[i].K);
        setup.calibration_known.push_back(run.calibrations[i].known);
    }
    message_bytes bytes = encode(setup);
    mpi_broadcast(bytes);
    // From here on `finish` sends a closing status instead of a refusal.
    setup_sent_ = true;
}

void mpi_pair_engine::finish(int status) {
    if (!setup_sent_) {
        mpi_setup stopped;
        // A real setup carries status 0, so a stop before it must not: 0 becomes 1, while any
        // other status is sent unchanged.
        stopped.status = status != 0 ? status : 1;
        message_bytes bytes = encode(stopped);
        mpi_broadcast(bytes);
        return;
    }
    mpi_setup final_status;  // the same message again, with the status only
    final_status.status = status;
    message_bytes bytes = encode(final_status);
    mpi_broadcast(bytes);
}

bool mpi_pair_engine::match_in_order(const pair_run& run, const ordered_pair_callbacks& callbacks) {
    const auto started = clock_type::now();
    clock_type::duration busy{};  // coordinating: messages, hand-out, journal and file
    auto busy_since = started;

    if (run.settings.verbose)
        for (std::size_t r = 0; r < ranks_.size(); ++r) {
            const mpi_rank_info& info = ranks_[r];
            std::cerr << match_tool_name << ": " << rank_name(info, static_cast<int>(r)) << ": " << info.threads
                      << (info.threads == 1 ? " thread on " : " threads on ") << info.cores
                      << (info.cores == 1 ? " core" : " cores") << ", memory budget "
                      << format_memory_size(static_cast<std::size_t>(info.budget_bytes)) << std::endl;
        }
    std::cerr << core_use_advice(ranks_, match_tool_name) << std::flush;
    send_setup(run);

    const int n_ranks = static_cast<int>(ranks_.size());
    int total_threads = run.threads;
    // Rank 0 counts with run.threads, the other ranks with the thread counts in ranks_.
    for (int r = 1; r < n_ranks; ++r) total_threads += ranks_[r].threads;
    block_dispenser dispenser(run.todo.size(), total_threads, mpi_reorder_window(total_threads));
    rank_pool local(run.threads, [&](image_pair p) { return run.match_pair(p); });
    mpi_outbox outbox;

    struct worker_state {
        bool asking = false;    // waits for an answer to its request
        std::size_t free_threads = 0;  // as of its last report
        bool stopped = false;   // was told to stop
        bool finished = false;  // sent its last report
    };
    std::vector<worker_state> workers(static_cast<std::size_t>(n_ranks));
    workers[0].finished = true;  // rank 0's own threads are `local`
    // Which rank holds each pair handed out (-1: none); a result must come from it.
    std::vector<int> holder(run.pairs.size(), -1);
    std::map<std::size_t, pair_outcome> waiting;  // finished, by position, until their turn
    std::size_t delivered = 0;                    // pairs of run.todo delivered
    std::size_t peak_memory = 0;
    bool stopping = false;
    std::exception_ptr failure;

    // Keeps only the first failure, which is rethrown at the end; later ones are often just its
    // consequences.
    auto fail = [&](std::exception_ptr e) {
        if (!failure) failure = e;
        stopping = true;
    };
    auto hand_out = [&](int rank, int threads, std::size_t free_threads) -> mpi_order {
        mpi_order order;
        // The limit by free threads applies only once the dispenser is ending; before that the
        // largest std::size_t stands for no limit.
        const block_dispenser::block b =
            dispenser.next(threads, dispenser.ending() ? free_threads : ~std::size_t(0));
        if (b.size == 0) {
            order.kind = mpi_order::end;  // only meaningful when the dispenser is exhausted
            return order;
        }
        order.kind = mpi_order::block;
        for (std::size_t t = b.first; t < b.first + b.size; ++t) {
            const std::size_t k = run.todo[t];
            holder[k] = rank;
            order.pairs.emplace_back(k, run.pairs[k]);
        }
        return order;
    };
    // The results of a batch, from whichever rank: journal and progress, then in pair order to the file.
    auto take_results = [&](int rank, std::vector<std::pair<std::size_t, pair_outcome>>& results) {
        // Once a failure is recorded, later results are dropped, so nothing more reaches the
        // journal or the file. After a mere stop request they are still taken.
        if (results.empty() || failure) return;
        try {
            for (auto& r : results) {
                const std::size_t k = r.first;
                // The range test comes first because k may come from a message and indexes
                // `holder` next. Clearing the holder below makes a second result for the same pair
                // fail this test too.
                if (k >= holder.size() || holder[k] != rank || !(r.second.record.pair == run.pairs[k]))
                    throw std::runtime_error(rank_name(ranks_[rank], rank) +
                                             " sent the result of a pair it was not given");
                holder[k] = -1;
                if (callbacks.finished) callbacks.finished(k, r.second);
            }
            // Runs after `finished` has seen the whole batch and before any of it is delivered; if
            // either callback throws, nothing of this batch reaches `deliver`.
            if (callbacks.batch_done) callbacks.batch_done();
            for (auto& r : results) waiting.emplace(r.first, std::move(r.second));
            while (!waiting.empty() && waiting.begin()->first == run.todo[delivered]) {
                callbacks.deliver(waiting.begin()->first, waiting.begin()->second);
                waiting.erase(waiting.begin());
                ++delivered;
            }
            // Moves the window forward, which can free blocks for ranks that were left asking.
            dispenser.delivered(delivered);
        } catch (...) {
            fail(std::current_exception());
        }
    };
    auto stop_everyone = [&] {
        // Only queued pairs are dropped; the main loop still waits for those already running,
        // through local.idle().
        local.drop_queued();
        for (int r = 1; r < n_ranks; ++r) {
            worker_state& w = workers[r];
            if (w.finished || w.stopped) continue;
            mpi_order stop;
            stop.kind = mpi_order::stop;
            outbox.send(r, tag_order, encode(stop));
            w.stopped = true;
            w.asking = false;
        }
    };

    auto last_tick = started;
    bool told_to_stop = false;
    for (;;) {
        // Messages from the other ranks.
        message_bytes bytes;
        int from = 0;
        while (mpi_receive_ready(-1, tag_report, bytes, from)) {
            mpi_report report;
            // Rank 0 hands its own results over through `local`, so a report can come only from
            // ranks 1 to n_ranks - 1. The check also protects the indexing of `workers` and
            // `ranks_`.
            if (from <= 0 || from >= n_ranks || !decode(bytes, report)) {
                fail(std::make_exception_ptr(std::runtime_error("a malformed message from rank " + std::to_string(from))));
                continue;
            }
            worker_state& w = workers[from];
            // Taken before the report's error is recorded, because take_results ignores everything
            // after a failure; this way the pairs the rank did finish are kept.
            take_results(from, report.results);
            if (!report.error.empty())
                fail(std::make_exception_ptr(std::runtime_error(rank_name(ranks_[from], from) + ": " + report.error)));
            if (report.interrupted) stopping = true;
            if (report.wants_work && !w.stopped) w.asking = true;
            w.free_threads = report.free_threads;
            if (report.finished) {
                w.finished = true;
                w.asking = false;
                peak_memory = std::max<std::size_t>(peak_memory, report.peak_memory);
                mpi_order bye;
                bye.kind = mpi_order::bye;
                outbox.send(from, tag_order, encode(bye));
            }
        }
        // Rank 0's own pairs.
        try {
            auto mine = local.take(std::chrono::milliseconds(0));
            take_results(0, mine);
        } catch (...) {
            fail(std::current_exception());
        }

        if (!stopping && callbacks.stop_requested && callbacks.stop_requested()) stopping = true;
        // Done once, after the reports have been read, so that a rank whose last report has just
        // arrived gets no stop order.
        if (stopping && !told_to_stop) {
            stop_everyone();
            told_to_stop = true;
        }
        if (!stopping) {
            for (int r = 1; r < n_ranks; ++r) {
                worker_state& w = workers[r];
                if (!w.asking) continue;
                mpi_order order = hand_out(r, ranks_[r].threads, w.free_threads);
                // An empty block has two meanings. If pairs remain, the rank keeps `asking` and is
                // tried again on the next turn; an end order goes out only when the dispenser is
                // exhausted.
                if (order.kind == mpi_order::end && !dispenser.exhausted()) continue;  // the window is full: later
                outbox.send(r, tag_order, encode(order));
                w.asking = false;
                // Clamped because the count is unsigned and a block may hold more pairs than the
                // rank has free threads.
                w.free_threads -= std::min(w.free_threads, order.pairs.size());
            }
            // Tops up the local queue when fewer pairs than threads are waiting in it. An empty
            // block needs no special case here: the order has no pairs to add.
            if (local.queued() < static_cast<std::size_t>(run.threads)) {
                const mpi_order order = hand_out(0, run.threads, local.free_threads());
                for (const auto& p : order.pairs) local.add(p.first, p.second);
            }
        }
        outbox.progress();

        const auto now = clock_type::now();
        if (callbacks.tick && now - last_tick >= std::chrono::milliseconds(100)) {
            try {
                callbacks.tick();
            } catch (...) {
                fail(std::current_exception());
            }
            last_tick = now;
        }

        bool all_finished = local.idle();
        for (int r = 1; r < n_ranks && all_finished; ++r) all_finished = workers[r].finished;
        if (all_finished && (stopping || delivered == run.todo.size())) break;

        // The wait below is left out of `busy`; both ways out of it restart the clock, so an
        // exception does not count the pause as coordination.
        busy += clock_type::now() - busy_since;
        try {
            // The pause between polls: woken early by a result of rank 0's own threads.
            auto mine = local.take(std::chrono::milliseconds(1));
            busy_since = clock_type::now();
            take_results(0, mine);
        } catch (...) {
            busy_since = clock_type::now();
            fail(std::current_exception());
        }
    }
    // The last bye orders may still be on their way when the loop ends.
    outbox.flush();
    busy += clock_type::now() - busy_since;

    const double wall = std::chrono::duration<double>(clock_type::now() - started).count();
    const double coordinating = std::chrono::duration<double>(busy).count();
    char line[256];
    std::snprintf(line, sizeof line,
                  "%s: %d ranks; rank 0 spent %.2f s of %.1f s (%.1f %%) writing and handing out work; "
                  "peak memory of the other ranks ",
                  match_tool_name, n_ranks, coordinating, wall, wall > 0 ? 100.0 * coordinating / wall : 0.0);
    // Set before the rethrow, so the summary exists for a failed run too. The peak is the largest
    // single value among the ranks' last reports, not their sum.
    summary_ = line + format_memory_size(peak_memory) + "\n";

    if (failure) std::rethrow_exception(failure);
    // False when a stop left pairs undelivered; a stop that came after the last delivery still
    // counts as complete.
    return delivered == run.todo.size();
}

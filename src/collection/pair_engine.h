// The step of a run that matches the pairs left and hands their results back
// in pair order: on this process's threads, or across the ranks of an MPI job
// (mpi_coordinator.h). Everything before it (inputs, journal, writer) and
// after it (commit, summary) is the same either way, which is what makes the
// match file the same on any number of machines.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "collection/calibration.h"
#include "collection/image_list.h"
#include "collection/image_store.h"
#include "collection/match_options.h"
#include "collection/pair_job.h"

// What a run matches, as read and checked on this process.
struct pair_run {
    const match_settings& settings;
    const image_list& list;
    const image_store& store;
    const std::vector<image_calibration>& calibrations;
    const std::vector<image_pair>& pairs;
    const std::vector<std::size_t>& todo;  // positions in `pairs` left to match, increasing
    const pair_job& match_pair;            // matches one pair on this process
    int threads = 1;                       // matching threads of this process
    std::size_t window = 64;               // threads: pairs in flight beyond the oldest one not yet delivered
};

// Called on the calling thread; k is a position in `pairs`.
struct ordered_pair_callbacks {
    // In the order pairs finish.
    std::function<void(std::size_t k, const pair_outcome&)> finished;
    // After each batch of finished calls.
    std::function<void()> batch_done;
    // In pair order.
    std::function<void(std::size_t k, pair_outcome&)> deliver;
    // Every few tenths of a second while pairs are matched.
    std::function<void()> tick;
    // Polled: true stops handing out pairs; those being matched still finish.
    std::function<bool()> stop_requested;
};

class pair_engine {
public:
    virtual ~pair_engine() = default;

    // "8 threads, memory budget 4.00 GiB", for the run's first line.
    virtual std::string resources_text(int threads, std::size_t budget_bytes) const = 0;

    // Matches run.todo. True when every pair was delivered, false when
    // stopped; an exception from a callback or a pair stops the run and is
    // rethrown once nothing is being matched any more.
    virtual bool match_in_order(const pair_run& run, const ordered_pair_callbacks& callbacks) = 0;

    // Lines for the end of a complete run (may be empty).
    virtual std::string summary_text() const { return std::string(); }
};

// The pairs on this process's threads (scheduler.h).
class thread_pair_engine : public pair_engine {
public:
    std::string resources_text(int threads, std::size_t budget_bytes) const override;
    bool match_in_order(const pair_run& run, const ordered_pair_callbacks& callbacks) override;
};

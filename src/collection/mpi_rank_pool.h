// The matching threads of one rank of an MPI run. The rank's main thread
// (which alone talks MPI) adds the pairs of each block as it arrives; the
// threads take them in the order added and leave their outcomes for the main
// thread in the order they finish. Unlike scheduler.h there is no end known in
// advance and nothing to deliver in order: rank 0 orders the results of all
// ranks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "io/match_types.h"
#include "collection/pair_job.h"

class rank_pool {
public:
    using outcome = std::pair<std::size_t, pair_outcome>;  // (position in the pair list, outcome)

    rank_pool(int threads, std::function<pair_outcome(image_pair)> match);
    ~rank_pool();  // leaves the queued pairs, waits for those being matched
    rank_pool(const rank_pool&) = delete;
    rank_pool& operator=(const rank_pool&) = delete;

    void add(std::size_t k, image_pair pair);
    // Pairs added and not yet started.
    std::size_t queued() const;
    // Threads that would have nothing to do once the queued pairs are taken.
    std::size_t free_threads() const;
    // Nothing queued, nothing being matched, no outcome waiting.
    bool idle() const;
    // The queued pairs are never started.
    void drop_queued();

    // Waits at most `wait` for an outcome, then returns those ready. Rethrows
    // the first exception of a pair (the pool goes on with the others).
    std::vector<outcome> take(std::chrono::milliseconds wait);

    int threads() const { return static_cast<int>(workers_.size()); }

private:
    void work();

    const std::function<pair_outcome(image_pair)> match_;
    mutable std::mutex mutex_;
    std::condition_variable queue_filled_;
    std::condition_variable outcome_ready_;
    std::deque<std::pair<std::size_t, image_pair>> queue_;
    std::vector<outcome> ready_;
    std::size_t running_ = 0;
    bool closing_ = false;
    std::exception_ptr failure_;
    std::vector<std::thread> workers_;
};

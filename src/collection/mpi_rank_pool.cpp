/*
 * Runs match_ on a fixed set of threads fed from one queue, with the shared state guarded by
 * mutex_. A worker takes a pair, matches it unlocked, then leaves the outcome in ready_ or the
 * exception in failure_, where take() collects it.
 */
#include "collection/mpi_rank_pool.h"

#include <algorithm>

// workers_ is declared last, so the mutex, conditions and queue exist before the first thread
// starts.
rank_pool::rank_pool(int threads, std::function<pair_outcome(image_pair)> match) : match_(std::move(match)) {
    for (int t = 0; t < std::max(1, threads); ++t) workers_.emplace_back([this] { work(); });
}

rank_pool::~rank_pool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
        queue_.clear();
    }
    queue_filled_.notify_all();
    for (std::thread& t : workers_) t.join();
}

void rank_pool::work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        queue_filled_.wait(lock, [&] { return closing_ || !queue_.empty(); });
        if (closing_) return;
        const auto job = queue_.front();
        queue_.pop_front();
        // Counted under the lock that popped the pair, so idle() never misses a pair between queue
        // and match.
        ++running_;
        lock.unlock();
        std::exception_ptr failed;
        pair_outcome o;
        try {
            o = match_(job.second);
        } catch (...) {
            failed = std::current_exception();
        }
        lock.lock();
        --running_;
        if (failed) {
            // Later exceptions are dropped until take() has collected this one.
            if (!failure_) failure_ = failed;
        } else {
            ready_.emplace_back(job.first, std::move(o));
        }
        outcome_ready_.notify_all();
    }
}

void rank_pool::add(std::size_t k, image_pair pair) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.emplace_back(k, pair);
    }
    queue_filled_.notify_one();
}

std::size_t rank_pool::queued() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
}

std::size_t rank_pool::free_threads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::size_t busy = running_ + queue_.size();
    // With 8 threads, 6 running and 3 queued, busy is 9; the comparison keeps the unsigned
    // difference from wrapping.
    return busy >= workers_.size() ? 0 : workers_.size() - busy;
}

bool rank_pool::idle() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // A stored failure counts as work left, so that take() still gets to rethrow it.
    return queue_.empty() && running_ == 0 && ready_.empty() && !failure_;
}

void rank_pool::drop_queued() {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.clear();
}

std::vector<rank_pool::outcome> rank_pool::take(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    // No timed wait at all for a look: one costs tens of microseconds even when already due.
    if (wait.count() > 0) outcome_ready_.wait_for(lock, wait, [&] { return !ready_.empty() || failure_; });
    // Outcomes already in ready_ stay there for the next call.
    if (failure_) {
        std::exception_ptr f = failure_;
        failure_ = nullptr;
        std::rethrow_exception(f);
    }
    std::vector<outcome> out;
    out.swap(ready_);
    return out;
}

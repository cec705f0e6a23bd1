/*
 * Shares items among the calling thread and up to threads - 1 helpers through one atomic counter,
 * and passes the first exception caught on to the caller after all have finished.
 */
#include "retrieval/parallel_for.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

void parallel_for(std::size_t count, int threads, const std::function<void(std::size_t)>& body) {
    const std::size_t workers = std::min<std::size_t>(count, threads > 1 ? static_cast<std::size_t>(threads) : 1);
    if (workers <= 1) {
        for (std::size_t k = 0; k < count; ++k) body(k);
        return;
    }
    std::atomic<std::size_t> next(0);
    std::atomic<bool> failed(false);
    std::exception_ptr error;
    std::mutex error_mutex;
    auto work = [&] {
        for (;;) {
            const std::size_t k = next.fetch_add(1);
            // A failure stops new items from starting, while those already running on other
            // threads finish.
            if (k >= count || failed.load()) return;
            try {
                body(k);
            } catch (...) {
                std::lock_guard<std::mutex> lock(error_mutex);
                if (!error) error = std::current_exception();
                failed = true;
            }
        }
    };
    std::vector<std::thread> pool;
    for (std::size_t t = 1; t < workers; ++t) pool.emplace_back(work);
    work();
    // The threads use this function's locals by reference, so all must end before it returns or
    // rethrows.
    for (std::thread& t : pool) t.join();
    if (error) std::rethrow_exception(error);
}

/*
 * Hands out positions in order through one cursor, next_, which stops at the window's edge until
 * the caller reports deliveries.
 */
#include "collection/mpi_dispenser.h"

#include <algorithm>

block_dispenser::block_dispenser(std::size_t count, int total_threads, std::size_t window)
    : count_(count), total_threads_(static_cast<std::size_t>(std::max(1, total_threads))), window_(std::max<std::size_t>(1, window)) {}

block_dispenser::block block_dispenser::next(int threads, std::size_t at_most) {
    block b;
    b.first = next_;
    const std::size_t limit = std::min(count_, delivered_ + window_);
    if (next_ >= limit) return b;
    const std::size_t t = static_cast<std::size_t>(std::max(1, threads));
    const std::size_t left = count_ - next_;
    // ceil(left * t / (divisor * total)), without overflow for any count.
    const std::size_t per_thread = left / (share_divisor * total_threads_);
    // With 100 left, 8 threads in all and 2 asking, the divisor is 32: 3 * 2 + (4 * 2 + 31) / 32 =
    // 7, the ceiling of 6.25.
    std::size_t size = per_thread * t + (left % (share_divisor * total_threads_) * t + share_divisor * total_threads_ - 1) /
                                            (share_divisor * total_threads_);
    size = std::max<std::size_t>(1, std::min(size, max_per_thread * t));
    // limit - next_ is above zero here, so only an at_most of 0 gives an empty block.
    b.size = std::min({size, limit - next_, at_most});
    next_ += b.size;
    return b;
}

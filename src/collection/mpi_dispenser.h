// Rank 0's share-out of the pairs left: blocks in pair order, on demand.
//
// Pairs differ a lot in cost, so no rank gets a fixed share. A rank asks when
// its queue runs low and gets a block in proportion to its threads: a quarter
// of its share of the pairs not yet handed out (guided self-scheduling), at
// most 16 pairs per thread. Blocks are large while much is left, so requests
// are few, and shrink to single pairs at the end, so the ranks finish
// together. No pair is handed out more than `window` pairs beyond the oldest
// one not yet delivered, which bounds the results rank 0 holds for writing in
// order.
#pragma once

#include <cstddef>

class block_dispenser {
public:
    // count: pairs to share out (positions 0 ... count-1 of the pairs left);
    // total_threads: matching threads of all ranks.
    block_dispenser(std::size_t count, int total_threads, std::size_t window);

    struct block {
        std::size_t first = 0;
        std::size_t size = 0;  // 0: nothing now (see exhausted())
    };

    // The next block for a rank of `threads` threads, of at most `at_most` pairs.
    block next(int threads, std::size_t at_most = ~std::size_t(0));

    // Pairs 0 ... n-1 are delivered: the window moves on.
    void delivered(std::size_t n) { delivered_ = n; }

    // Every pair was handed out.
    bool exhausted() const { return next_ >= count_; }
    // The last pairs: no more than there are threads. Then a pair goes only
    // to a thread that is free, not into a queue behind a pair that may run
    // long while another rank's threads have nothing to do.
    bool ending() const { return count_ - next_ <= total_threads_; }
    std::size_t handed_out() const { return next_; }

    static constexpr std::size_t max_per_thread = 16;
    static constexpr std::size_t share_divisor = 4;

private:
    const std::size_t count_;
    const std::size_t total_threads_;
    const std::size_t window_;
    std::size_t next_ = 0;
    std::size_t delivered_ = 0;
};

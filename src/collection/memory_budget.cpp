/*
 * Grants memory out of one total to threads that block in `acquire` until a `release` frees
 * enough, and derives such totals from the machine's or the process's memory.
 */
#include "collection/memory_budget.h"

#include <algorithm>

#include "collection/match_options.h"
#include "collection/system_resources.h"

bool shared_memory_budget::acquire(std::size_t bytes) {
    if (bytes > total_) return false;
    std::unique_lock<std::mutex> lock(mutex_);
    // The subtraction cannot wrap: a grant never exceeds what is left, so held_ stays at or below
    // total_.
    freed_.wait(lock, [&] { return bytes <= total_ - held_; });
    held_ += bytes;
    peak_ = std::max(peak_, held_);
    return true;
}

void shared_memory_budget::release(std::size_t bytes) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        held_ -= std::min(bytes, held_);
    }
    // Wakes all waiters, since they ask for different sizes and the one woken alone might still
    // not fit.
    freed_.notify_all();
}

std::size_t shared_memory_budget::peak() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return peak_;
}

std::size_t budget_for_pairs(std::size_t total) {
    const std::size_t held = current_resident_memory();
    return total > held ? total - held : 0;
}

namespace {
const std::size_t fallback_budget = std::size_t(4) << 30;
}

std::size_t default_memory_budget() {
    const std::size_t memory = available_memory();
    return memory ? memory / 2 : fallback_budget;
}

std::string default_memory_budget_text() {
    if (available_memory() == 0) return "4 GiB (the machine's memory is unknown)";
    return "half the memory (here " + format_memory_size(default_memory_budget()) + ")";
}

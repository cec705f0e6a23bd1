/*
 * Times an interval by sampling a monotonic tick counter at start and again at stop, or at the
 * query itself while still running, then dividing the difference by the ticks per second. Without
 * a prior start, both stop and elapsed yield 0.
 */
#include <chrono>

#include "matcher/hires_timer.h"

std::int64_t HiresTimer::read_counter() {
    return std::chrono::steady_clock::now().time_since_epoch().count();
}

std::int64_t HiresTimer::read_frequency() {
    typedef std::chrono::steady_clock::period period;
    // The clock's period is seconds per tick, so its inverse is wanted: a period of 1/1000000000
    // gives 1000000000 ticks per second.
    return period::den / period::num;
}

double HiresTimer::LI1D(const std::int64_t* i) {
    const std::uint64_t bits = static_cast<std::uint64_t>(*i);
    const std::uint32_t low = static_cast<std::uint32_t>(bits & 0xffffffffu);
    const std::int32_t high = static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 32));
    // For -1, low is 4294967295 and high is -1, so the sum is 4294967295 - 4294967296 = -1.
    return static_cast<double>(low) + static_cast<double>(high) * 4294967296.0;
}

void HiresTimer::start() {
    started = true;
    stopped = false;
    frequency = read_frequency();
    start_time = read_counter();
}

void HiresTimer::stop() {
    // A timer that never started measures nothing.
    if (!started) {
        elapsed_time = 0.0;
        stopped = true;
        return;
    }
    const std::int64_t now = read_counter();
    elapsed_time = (LI1D(&now) - LI1D(&start_time)) / LI1D(&frequency);
    stopped = true;
}

// elapsed_time keeps its old value, but elapsed tests started first and so returns 0.
void HiresTimer::reset() {
    started = false;
    stopped = false;
}

double HiresTimer::elapsed() {
    if (!started) return 0.0;
    if (stopped) return elapsed_time;
    const std::int64_t now = read_counter();
    elapsed_time = (LI1D(&now) - LI1D(&start_time)) / LI1D(&frequency);
    return elapsed_time;
}

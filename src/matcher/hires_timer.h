// Wall-clock stopwatch on a monotonic clock, in seconds.
#pragma once

#include <cstdint>

class HiresTimer {
public:
    HiresTimer() = default;
    void start();
    void stop();
    void reset();
    double elapsed();

    // Counter value to double: low 32 bits unsigned plus high 32 bits signed times 2^32.
    static double LI1D(const std::int64_t* i);

private:
    static std::int64_t read_counter();
    static std::int64_t read_frequency();

    bool started = false;
    bool stopped = false;
    double elapsed_time = 0.0;
    std::int64_t frequency = 0;
    std::int64_t start_time = 0;
};

// What the machine offers this process: cores, memory, and what it used.
#pragma once

#include <cstddef>

// Cores this process may run on: its CPU affinity, lowered to a CPU quota of
// its control group when one is set.
int available_cores();

// Physical memory, lowered to the memory limit of the control group when one
// is set; 0 when unknown.
std::size_t available_memory();

// Largest resident set of the process so far, in bytes.
std::size_t peak_resident_memory();
// The process's resident set now, in bytes (0 when it cannot be read).
std::size_t current_resident_memory();

// Large buffers straight from the system and back to it when freed: glibc
// would otherwise raise its threshold after the first such free and keep
// the pages of every thread's largest pair, so that the run's resident
// memory would follow a peak per thread instead of the budget's account.
void return_large_buffers_to_the_system();
// Gives the freed small blocks back to the system (after a pair, whose
// keypoints are many of them). Both do nothing where another allocator
// stands in for glibc's (the sanitizers').
void trim_freed_memory();

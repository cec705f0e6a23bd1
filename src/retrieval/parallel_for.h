// Runs body(k) for k = 0 ... count - 1 on up to `threads` threads, items
// handed out one at a time. Callers make each item's result depend on the
// item alone, so that the outcome is the same for any thread count.
#pragma once

#include <cstddef>
#include <functional>

void parallel_for(std::size_t count, int threads, const std::function<void(std::size_t)>& body);

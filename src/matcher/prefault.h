// Fresh memory made resident in one system call before a large buffer is
// first written, instead of one page fault per page as the writes reach it.
#pragma once

#include <cstddef>
#include <vector>

// Asks the system to back the whole pages of [data, data + bytes) for
// writing. Only an advice: without it (an older kernel, another system) the
// pages come as they are first written. Small ranges are left alone.
void prefault_for_writing(void* data, std::size_t bytes);

// v resized to n (value-initialised), its fresh storage made resident first.
template <typename T>
void resize_prefaulted(std::vector<T>& v, std::size_t n) {
    if (n > v.capacity()) {
        v.reserve(n);
        prefault_for_writing(v.data() + v.size(), (n - v.size()) * sizeof(T));
    }
    v.resize(n);
}

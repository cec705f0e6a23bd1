// The seed of a pair's random stream. It depends on the run's seed and the
// content of the pair's two images (in the pair's order) and on nothing else:
// not on image numbers, the list, other pairs, threads or scheduling. So a
// pair gives the same matches alone, in a larger list and on any core count.
#pragma once

#include <cstdint>

inline std::uint64_t splitmix64(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

inline std::uint64_t pair_stream_seed(std::uint64_t seed, std::uint64_t from_content, std::uint64_t to_content) {
    return splitmix64(splitmix64(splitmix64(seed) ^ from_content) ^ to_content);
}

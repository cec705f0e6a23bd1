// k-means of byte codes (squared Euclidean distance), seeded by k-means++
// from a seeded stream and refined by Lloyd's iterations. Distances are
// whole numbers and the means are rounded integer sums, so the clusters are
// the same for any thread count and on any machine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct kmeans_result {
    // Centres of the non-empty clusters, `length` bytes each, in seeding order.
    std::vector<std::uint8_t> centres;
    // Per point, its cluster among those kept.
    std::vector<std::uint32_t> assignment;
    std::size_t clusters() const { return assignment.empty() ? 0 : centres.size() / length; }
    std::size_t length = 0;
};

// Clusters the points rows[index[0]], rows[index[1]], ... (each `length`
// bytes) into at most k clusters. Points are assigned on up to `threads`
// threads.
kmeans_result kmeans_codes(const std::uint8_t* rows, std::size_t length, const std::uint32_t* index,
                           std::size_t count, std::size_t k, std::uint64_t seed, int iterations, int threads);

// The 64-bit mix of splitmix64: a seeded stream, and seeds derived from a seed.
std::uint64_t mix64(std::uint64_t x);

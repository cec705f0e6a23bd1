#include "retrieval/kmeans.h"

#include <algorithm>
#include <limits>

#include "retrieval/parallel_for.h"
#include "retrieval/root_sift.h"

std::uint64_t mix64(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

namespace {

// Points assigned per work item: large enough that handing items out costs
// nothing, few enough blocks that their partial sums stay small.
const std::size_t min_block_points = 2048;
const std::size_t max_blocks = 64;

// Seeding looks at this many points at most per centre wanted: k-means++ on
// all of a node's points would cost as much as the iterations themselves.
const std::size_t seeding_points_per_centre = 64;

struct uniform_stream {
    std::uint64_t state;
    std::uint64_t next() { return mix64(state++); }
    // Uniform in [0, bound), bound >= 1.
    std::uint64_t below(std::uint64_t bound) {
        // 2^64 mod bound values at the top are rejected: no bias.
        const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() - std::numeric_limits<std::uint64_t>::max() % bound;
        for (;;) {
            const std::uint64_t v = next();
            if (v < limit) return v % bound;
        }
    }
};

// k-means++ (Arthur & Vassilvitskii 2007) on an even subsample of the points.
std::vector<std::uint8_t> seed_centres(const std::uint8_t* rows, std::size_t length, const std::uint32_t* index,
                                       std::size_t count, std::size_t k, std::uint64_t seed) {
    const std::size_t m = std::min(count, k * seeding_points_per_centre);
    std::vector<const std::uint8_t*> pool(m);
    for (std::size_t p = 0; p < m; ++p) pool[p] = rows + static_cast<std::size_t>(index[p * count / m]) * length;
    uniform_stream random{seed};
    std::vector<std::uint8_t> centres;
    centres.reserve(k * length);
    std::vector<std::uint64_t> distance(m, std::numeric_limits<std::uint64_t>::max());
    std::size_t chosen = random.below(m);
    for (std::size_t c = 0; c < k; ++c) {
        centres.insert(centres.end(), pool[chosen], pool[chosen] + length);
        std::uint64_t total = 0;
        for (std::size_t p = 0; p < m; ++p) {
            distance[p] = std::min<std::uint64_t>(distance[p], code_distance(pool[p], pool[chosen], length));
            total += distance[p];
        }
        if (total == 0) break;  // every point sits on a centre: fewer clusters than asked
        std::uint64_t r = random.below(total);
        for (chosen = 0; chosen + 1 < m && r >= distance[chosen]; ++chosen) r -= distance[chosen];
    }
    return centres;
}

}  // namespace

kmeans_result kmeans_codes(const std::uint8_t* rows, std::size_t length, const std::uint32_t* index,
                           std::size_t count, std::size_t k, std::uint64_t seed, int iterations, int threads) {
    kmeans_result r;
    r.length = length;
    r.assignment.assign(count, 0);
    if (count == 0 || k == 0) return r;
    std::vector<std::uint8_t> centres = seed_centres(rows, length, index, count, k, seed);
    std::size_t kc = centres.size() / length;

    const std::size_t block_points = std::max(min_block_points, (count + max_blocks - 1) / max_blocks);
    const std::size_t blocks = (count + block_points - 1) / block_points;
    std::vector<std::uint64_t> sums(blocks * kc * length);
    std::vector<std::uint64_t> members(blocks * kc);
    std::vector<unsigned char> changed(blocks);
    for (int iteration = 0; iteration <= iterations; ++iteration) {
        // Assignment; each block also sums its points per cluster (integer
        // sums: the same totals in any order).
        std::fill(sums.begin(), sums.end(), 0);
        std::fill(members.begin(), members.end(), 0);
        parallel_for(blocks, threads, [&](std::size_t b) {
            const std::size_t end = std::min(count, (b + 1) * block_points);
            std::uint64_t* block_sums = &sums[b * kc * length];
            std::uint64_t* block_members = &members[b * kc];
            bool moved = false;
            for (std::size_t p = b * block_points; p < end; ++p) {
                const std::uint8_t* point = rows + static_cast<std::size_t>(index[p]) * length;
                const auto c = static_cast<std::uint32_t>(nearest_code(point, centres.data(), kc, length));
                if (c != r.assignment[p] || iteration == 0) moved = true;
                r.assignment[p] = c;
                ++block_members[c];
                std::uint64_t* s = block_sums + static_cast<std::size_t>(c) * length;
                for (std::size_t d = 0; d < length; ++d) s[d] += point[d];
            }
            changed[b] = moved;
        });
        const bool any_change = std::find(changed.begin(), changed.end(), 1) != changed.end();
        if (iteration == iterations || (iteration > 0 && !any_change)) break;
        // Update: each centre the rounded mean of its points; an empty
        // cluster keeps its centre.
        for (std::size_t c = 0; c < kc; ++c) {
            std::uint64_t n = 0;
            for (std::size_t b = 0; b < blocks; ++b) n += members[b * kc + c];
            if (n == 0) continue;
            for (std::size_t d = 0; d < length; ++d) {
                std::uint64_t s = 0;
                for (std::size_t b = 0; b < blocks; ++b) s += sums[(b * kc + c) * length + d];
                centres[c * length + d] = static_cast<std::uint8_t>((2 * s + n) / (2 * n));
            }
        }
    }

    // Keep the non-empty clusters, in order.
    std::vector<std::uint64_t> size(kc, 0);
    for (std::uint32_t c : r.assignment) ++size[c];
    std::vector<std::uint32_t> renumber(kc, 0);
    std::uint32_t kept = 0;
    for (std::size_t c = 0; c < kc; ++c) {
        if (size[c] == 0) continue;
        renumber[c] = kept++;
        r.centres.insert(r.centres.end(), &centres[c * length], &centres[c * length] + length);
    }
    for (std::uint32_t& a : r.assignment) a = renumber[a];
    return r;
}

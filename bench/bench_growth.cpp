// Growth: the nearest-two descriptor search beside a plain double loop with
// the same result, and the whole verification and growth of the booksh pair.
#include <benchmark/benchmark.h>

#include <limits>
#include <vector>

#include "bench_support.h"
#include "growth/match_growth.h"
#include "growth/pair_verification.h"
#include "matcher/pair_matcher.h"

namespace {

// Compares two ways to find a descriptor's nearest target, and times verification with growth, all
// on one prepared pair. The constructor matches the two loaded feature sets once with a fixed
// seed, and booksh() keeps the result, so the benchmarks read the same data and the preparation
// stays out of their timing. The searches need only the features; the growth benchmark also takes
// the groups.
struct booksh_pair {
    feature_set from = load_sample("bookshA.key");
    feature_set to = load_sample("bookshB.key");
    std::vector<match_group> groups;

    booksh_pair() {
        matcher_options o;
        o.min_group_size = 5;
        o.payoff_lambda_affine = 0.001;
        ostrel::seeded_random_source rng(1000);
        ostrel::discarding_sink sink;
        carried_state carried;
        // The context is built from the local rng, sink and carried state, which all live until
        // the match returns; only the groups are kept.
        const pair_context ctx{o, image_pair{0, 1}, nullptr, nullptr, rng, sink, carried, nullptr};
        groups = match_image_pair(ctx, from, to, true).groups;
    }
};

// The pair is built on the first call and then shared. Callers fetch it before their timed loop,
// because that first call loads and matches.
const booksh_pair& booksh() {
    static const booksh_pair pair;
    return pair;
}

// The reference: squared distances in doubles, index order, strict comparisons.
void nearest_two_reference(const feature& f, const feature_set& to, int& first, double& d_first) {
    // With an empty target set these values stand: index -1 and an infinite distance.
    first = -1;
    d_first = std::numeric_limits<double>::infinity();
    double d_second = d_first;
    for (std::size_t j = 0; j < to.size(); ++j) {
        double d = 0;
        for (std::size_t k = 0; k < f.descr.size(); ++k) {
            const double diff = f.descr[k] - to[j].descr[k];
            d += diff * diff;
        }
        // The strict comparison leaves a tie with the lower index. Distances 9, 4, 4, 1 give first
        // = 0, then 1, still 1 at the second 4, which only becomes d_second, and finally 3.
        if (d < d_first) {
            d_second = d_first;
            first = static_cast<int>(j);
            d_first = d;
        } else if (d < d_second) {
            d_second = d;
        }
    }
}

// All 1000 keypoints of bookshA against the 1000 of bookshB.
void BM_NearestTwoReference(benchmark::State& state) {
    const booksh_pair& p = booksh();
    for (auto _ : state)
        for (const feature& f : p.from) {
            int first;
            double d;
            nearest_two_reference(f, p.to, first, d);
            benchmark::DoNotOptimize(first);
        }
}
BENCHMARK(BM_NearestTwoReference)->Unit(benchmark::kMillisecond);

void BM_NearestTwo(benchmark::State& state) {
    const booksh_pair& p = booksh();
    // Built once outside the loop, so the time covers the searches and not the table. The
    // descriptor length comes from the first source keypoint, so that set must not be empty.
    const descriptor_table table(p.to, p.from[0].descr.size());
    for (auto _ : state)
        for (const feature& f : p.from) {
            int first, second;
            double d1, d2;
            table.nearest_two(f, first, d1, second, d2);
            benchmark::DoNotOptimize(first);
        }
}
BENCHMARK(BM_NearestTwo)->Unit(benchmark::kMillisecond);

void BM_VerifyAndGrowBooksh(benchmark::State& state) {
    const booksh_pair& p = booksh();
    ostrel::discarding_sink log;
    for (auto _ : state) {
        // The groups were found with the pair, so matching is not part of this time.
        verified_pair v = grow_and_verify(growth_options(), p.from, p.to, p.groups, nullptr, nullptr, 1,
                                          state.range(0) != 0, log);
        benchmark::DoNotOptimize(v.matches.data());
    }
}
BENCHMARK(BM_VerifyAndGrowBooksh)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

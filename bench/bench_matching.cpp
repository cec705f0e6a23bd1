// Matching kernels, each beside a plain reference loop with identical results,
// and one whole pair matched end to end on the bundled sample.
#include <benchmark/benchmark.h>

#include <algorithm>
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <vector>

#include "bench_support.h"
#include "matcher/byte_descriptors.h"
#include "io/input_files.h"
#include "matcher/matcher_options.h"
#include "ostrel/iidyn.h"
#include "ostrel/iidyn_sparse.h"
#include "ostrel/iidyn_step.h"
#include "classic/pellanor.h"
#include "matcher/pellanor_association.h"
#include "matcher/pellanor_candidates.h"
#include "reference_dynamics.h"

namespace {

// Draws restarted per benchmark iteration.
typedef ostrel::seeded_random_source lcg_source;

// The booksh pair: 1000 x 1000 keypoints of 128 integer values.
struct sample_pair {
    feature_set from = load_sample("bookshA.key");
    feature_set to = load_sample("bookshB.key");
    // Must stay below from, since members are initialised in order of declaration. It needs at
    // least one source keypoint, and its length is taken to hold for both sets.
    std::size_t D = from[0].descr.size();
};

// Loads the two files on the first call and shares them afterwards. Benchmarks call it before
// their timed loop, so reading files is not measured.
const sample_pair& booksh() {
    static const sample_pair pair;
    return pair;
}

// 3000 candidates: the three nearest targets of each of the 1000 sources.
struct candidate_game {
    // Grouped by source, nearest first: entry 3 * i + k is the k-th nearest target of source i, so
    // entry 7 is source 2 with k = 1, its second nearest.
    std::vector<association> cands;
    // The dense n x n payoffs; 3000 candidates take 9,000,000 doubles, or 72 MB.
    std::vector<double> A;
    // Solvers work in place, so the benchmarks copy this vector and leave it unchanged.
    std::vector<double> start;
    std::size_t n = 0;

    candidate_game() {
        const sample_pair& p = booksh();
        const std::size_t nm = p.from.size(), nt = p.to.size();
        // One row per source and one column per target.
        std::vector<double> dist(nm * nt);
        descriptor_distances(p.from, p.to, p.D, dist.data());
        std::vector<int> order(nt);
        for (std::size_t i = 0; i < nm; ++i) {
            for (std::size_t j = 0; j < nt; ++j) order[j] = static_cast<int>(j);
            const double* row = dist.data() + i * nt;
            // Orders only the first three places, so there must be at least three targets. The
            // index breaks ties, which makes the choice unique: distances 5, 2, 2, 7 give targets
            // 1, 2, 0.
            std::partial_sort(order.begin(), order.begin() + 3, order.end(),
                              [&](int a, int b) { return row[a] < row[b] || (row[a] == row[b] && a < b); });
            for (int k = 0; k < 3; ++k) cands.push_back(association(static_cast<int>(i), order[k]));
        }
        for (association& a : cands) set_similarity(a, p.from, p.to);
        n = cands.size();
        A.assign(n * n, 0.0);
        // The payoff benchmarks and the sparse solve pass the same 0.01, so they all work on this
        // one game.
        fill_payoffs(cands, p.from, p.to, 0.01, A.data());
        // The matcher's starting population: near uniform, a few percent moved around.
        lcg_source rng;
        // Equal shares that sum to one.
        start.assign(n, 1.0 / static_cast<double>(n));
        // Each step adds 0 to 4 percent of one share to itself and takes the same amount from
        // another, so the sum stays one up to rounding. With n = 3000 a share is about 0.000333; a
        // draw of 3 moves 0.00001. If both picks hit the same entry, it ends where it began, up to
        // rounding.
        for (std::size_t s = 0; s < n; ++s) {
            double tmp = static_cast<double>(rng.next() % 5);
            const std::size_t k = static_cast<std::size_t>(rng.next()) % n;
            tmp = start[k] * tmp / 100.0;
            start[k] += tmp;
            start[static_cast<std::size_t>(rng.next()) % n] -= tmp;
        }
    }
};

// Built once, on first use, and read-only afterwards: the dense matrix is too large to build for
// every benchmark.
const candidate_game& game() {
    static const candidate_game g;
    return g;
}

// --- descriptor distances ---------------------------------------------------------

void BM_DescriptorDistances_Reference(benchmark::State& state) {
    const sample_pair& p = booksh();
    std::vector<double> out(p.from.size() * p.to.size());
    for (auto _ : state) {
        descriptor_distances_reference(p.from, p.to, p.D, out.data());
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_DescriptorDistances_Reference)->Unit(benchmark::kMillisecond);

void BM_DescriptorDistances(benchmark::State& state) {
    const sample_pair& p = booksh();
    std::vector<double> out(p.from.size() * p.to.size()), ref(out.size());
    // The reference runs once before the loop and is not timed.
    descriptor_distances_reference(p.from, p.to, p.D, ref.data());
    for (auto _ : state) {
        descriptor_distances(p.from, p.to, p.D, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    // Compares bytes, which is stricter than ==: even 0.0 against -0.0 would fail. It sees the
    // output of the last iteration.
    if (std::memcmp(out.data(), ref.data(), out.size() * sizeof(double)) != 0)
        state.SkipWithError("distances differ from the reference");
}
BENCHMARK(BM_DescriptorDistances)->Unit(benchmark::kMillisecond);

// The collection tool's byte kernel: four sources against every target, as
// the candidate search runs it, with its multiply-adds per second beside the
// machine's own rate below.
void BM_ByteDistances(benchmark::State& state) {
    const sample_pair& p = booksh();
    byte_descriptors a, b;
    // Packing fails when a descriptor value does not fit a byte; the benchmark then ends with an
    // error and measures nothing.
    if (!pack_byte_descriptors(p.from, p.D, a) || !pack_byte_descriptors(p.to, p.D, b)) {
        state.SkipWithError("the sample's descriptors are not bytes");
        return;
    }
    // Only the target side is rearranged; the sources stay as packed.
    interleave_as_targets(b);
    // Four rows of b.count distances, one after the other, in the same layout as ref, so that the
    // check below can compare them index by index.
    std::vector<std::int32_t> rows(4 * b.count);
    std::vector<double> ref(b.count * 4);
    for (auto _ : state) {
        // Takes whole blocks of four and leaves out a remainder: 1000 sources make 250 calls, and
        // 1003 would make 250 as well.
        for (std::size_t i = 0; i + 4 <= a.count; i += 4) {
            byte_distances_4(a, i, b, rows.data());
            benchmark::DoNotOptimize(rows.data());
        }
    }
    // The integer division rounds down to the sources that the loop covers. The work per pair is
    // counted by the stride, the packed length of a descriptor.
    const double macs = static_cast<double>(a.count / 4 * 4) * static_cast<double>(b.count) * static_cast<double>(a.stride);
    state.counters["multiply_adds_per_s"] =
        benchmark::Counter(macs, benchmark::Counter::kIsIterationInvariantRate);
    // The check covers the first four sources only, which keeps the slow reference short.
    const feature_set four(p.from.begin(), p.from.begin() + 4);
    descriptor_distances_reference(four, p.to, p.D, ref.data());
    // After the loop rows holds the last block, so the first one is computed again for the
    // comparison.
    byte_distances_4(a, 0, b, rows.data());
    // The conversion to double is exact for every 32-bit integer, so != compares true values. For
    // 128 bytes a squared distance is at most 128 * 255 * 255 = 8,323,200.
    for (std::size_t k = 0; k < ref.size(); ++k)
        if (rows[k] != ref[k]) state.SkipWithError("byte distances differ from the reference");
}
BENCHMARK(BM_ByteDistances)->Unit(benchmark::kMillisecond);

#if defined(__x86_64__) && defined(__GNUC__)
// The machine's rate of 16-bit multiply-adds with AVX2 (16 a vector
// instruction), on independent chains in registers: the ceiling of the kernel
// above.
__attribute__((target("avx2"))) void madd_chains(std::int64_t rounds, std::int32_t* out) {
    // Six distinct products a round, hidden from the compiler so that none
    // is computed once for several chains or out of the loop; with their sums
    // they fit the sixteen vector registers.
    __m256i c0 = _mm256_set1_epi16(1), c1 = _mm256_set1_epi16(2), c2 = _mm256_set1_epi16(3),
            c3 = _mm256_set1_epi16(4), c4 = _mm256_set1_epi16(5), c5 = _mm256_set1_epi16(6);
    const __m256i b = _mm256_set1_epi16(7);
    // Six separate sums, so that an addition waits only for the previous one of its own chain and
    // the processor can overlap the chains. A single sum would measure the latency of the
    // additions instead.
    __m256i s0 = _mm256_setzero_si256(), s1 = s0, s2 = s0, s3 = s0, s4 = s0, s5 = s0;
    for (std::int64_t r = 0; r < rounds; ++r) {
        __asm__ volatile("" : "+x"(c0), "+x"(c1), "+x"(c2), "+x"(c3), "+x"(c4), "+x"(c5));
        // madd multiplies sixteen pairs of 16-bit values and adds neighbours into eight 32-bit
        // lanes. In this chain each lane grows by 1 * 7 + 1 * 7 = 14 a round.
        s0 = _mm256_add_epi32(s0, _mm256_madd_epi16(c0, b));
        s1 = _mm256_add_epi32(s1, _mm256_madd_epi16(c1, b));
        s2 = _mm256_add_epi32(s2, _mm256_madd_epi16(c2, b));
        s3 = _mm256_add_epi32(s3, _mm256_madd_epi16(c3, b));
        s4 = _mm256_add_epi32(s4, _mm256_madd_epi16(c4, b));
        s5 = _mm256_add_epi32(s5, _mm256_madd_epi16(c5, b));
    }
    // Folds all the chains into the output, so none can be removed as unused. A lane ends at 14 *
    // 21 = 294 per round; the 2^20 rounds used below give 308,281,344, which still fits 32 bits.
    const __m256i t = _mm256_add_epi32(_mm256_add_epi32(_mm256_add_epi32(s0, s1), _mm256_add_epi32(s2, s3)),
                                       _mm256_add_epi32(s4, s5));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), t);
}

void BM_MultiplyAddCeiling(benchmark::State& state) {
    // madd_chains is compiled for AVX2 whatever the build's target, so the processor must be asked
    // first; without AVX2 the call would hit an illegal instruction.
    if (!__builtin_cpu_supports("avx2")) {
        state.SkipWithError("no AVX2");
        return;
    }
    const std::int64_t rounds = 1 << 20;
    alignas(32) std::int32_t out[8];
    for (auto _ : state) {
        madd_chains(rounds, out);
        benchmark::DoNotOptimize(out);
    }
    // Six chains of sixteen products over 2^20 rounds are 100,663,296 multiply-adds per iteration.
    // The flag scales this by the iteration count and divides by the time, as for the byte kernel.
    state.counters["multiply_adds_per_s"] =
        benchmark::Counter(static_cast<double>(rounds) * 6 * 16, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_MultiplyAddCeiling)->Unit(benchmark::kMillisecond);
#endif

// --- payoff fill ------------------------------------------------------------------

void BM_PayoffFill_Reference(benchmark::State& state) {
    const candidate_game& g = game();
    const sample_pair& p = booksh();
    std::vector<double> A(g.n * g.n);
    for (auto _ : state) {
        // Clearing the matrix is timed here and in the benchmark below alike, so the two can still
        // be compared.
        std::fill(A.begin(), A.end(), 0.0);
        fill_payoffs_reference(g.cands, p.from, p.to, 0.01, A.data());
        benchmark::DoNotOptimize(A.data());
    }
    state.counters["candidates"] = static_cast<double>(g.n);
}
BENCHMARK(BM_PayoffFill_Reference)->Unit(benchmark::kMillisecond);

void BM_PayoffFill(benchmark::State& state) {
    const candidate_game& g = game();
    const sample_pair& p = booksh();
    std::vector<double> A(g.n * g.n);
    for (auto _ : state) {
        std::fill(A.begin(), A.end(), 0.0);
        fill_payoffs(g.cands, p.from, p.to, 0.01, A.data());
        benchmark::DoNotOptimize(A.data());
    }
    std::vector<double> ref(g.n * g.n, 0.0);
    fill_payoffs_reference(g.cands, p.from, p.to, 0.01, ref.data());
    // A still holds the last fill, which must equal the reference bit for bit.
    if (std::memcmp(A.data(), ref.data(), A.size() * sizeof(double)) != 0)
        state.SkipWithError("payoffs differ from the reference");
    state.counters["candidates"] = static_cast<double>(g.n);
}
BENCHMARK(BM_PayoffFill)->Unit(benchmark::kMillisecond);

// --- infection-immunization solve ------------------------------------------------

void BM_Iidyn_Reference(benchmark::State& state) {
    const candidate_game& g = game();
    std::vector<double> x;
    int steps = 0;
    for (auto _ : state) {
        // The solver changes x in place, so every iteration goes back to the starting population;
        // otherwise the second would start from the first one's answer. The copy is timed in all
        // three solve benchmarks.
        x = g.start;
        steps = iidyn_reference(g.A.data(), x.data(), static_cast<int>(g.n), 1e-13, 5000);
        benchmark::DoNotOptimize(x.data());
    }
    state.counters["steps"] = steps;
}
BENCHMARK(BM_Iidyn_Reference)->Unit(benchmark::kMillisecond);

void BM_Iidyn(benchmark::State& state) {
    const candidate_game& g = game();
    std::vector<double> x;
    int steps = 0;
    for (auto _ : state) {
        x = g.start;
        steps = ostrel::gt::iidyn(g.A.data(), x.data(), static_cast<int>(g.n), 1e-13, 5000, "");
        benchmark::DoNotOptimize(x.data());
    }
    std::vector<double> ref = g.start;
    const int ref_steps = iidyn_reference(g.A.data(), ref.data(), static_cast<int>(g.n), 1e-13, 5000);
    // Equal step counts and equal bits in x are both required, so a solver that reaches the same
    // answer by another path fails too.
    if (ref_steps != steps || std::memcmp(x.data(), ref.data(), x.size() * sizeof(double)) != 0)
        state.SkipWithError("solve differs from the reference");
    state.counters["steps"] = steps;
}
BENCHMARK(BM_Iidyn)->Unit(benchmark::kMillisecond);

// The same game stored sparse, its payoffs below the collection tool's floor
// left out, solved by the sparse dynamics beside the dense solve above.
void BM_IidynSparse(benchmark::State& state) {
    const candidate_game& g = game();
    const sample_pair& p = booksh();
    ostrel::gt::sparse_payoffs A;
    std::vector<payoff_entry> scratch;
    // The sparse matrix is built once before the loop; only the solve is timed.
    fill_payoffs_sparse(g.cands, p.from, p.to, 0.01, product_matcher_options(matcher_options()).payoff_floor, A, scratch);
    // Kept outside the loop so that iterations can share the same work space.
    ostrel::gt::sparse_dynamics_buffers buffers;
    std::vector<double> x;
    int steps = 0;
    for (auto _ : state) {
        x = g.start;
        steps = ostrel::gt::iidyn_sparse(A, x.data(), 1e-13, 5000, buffers);
        benchmark::DoNotOptimize(x.data());
    }
    std::vector<double> dense = g.start;
    ostrel::gt::iidyn(g.A.data(), dense.data(), static_cast<int>(g.n), 1e-13, 5000, "");
    // Leaving out small payoffs can shift the values, so a bitwise comparison would not fit. The
    // check asks only that the same candidates end with a positive share.
    for (std::size_t i = 0; i < g.n; ++i)
        if ((x[i] > 0) != (dense[i] > 0)) state.SkipWithError("another support than the dense solve's");
    state.counters["steps"] = steps;
    // To be read against the n * n = 9,000,000 entries of the dense matrix.
    state.counters["stored"] = static_cast<double>(A.nonzeros());
}
BENCHMARK(BM_IidynSparse)->Unit(benchmark::kMillisecond);

// --- one whole pair ----------------------------------------------------------------

void BM_MatchAffineSamplePair(benchmark::State& state) {
    // Copies both sets before timing; the matcher gets the address of this vector, which outlives
    // every matcher made in the loop.
    std::vector<feature_set> sets = {booksh().from, booksh().to};
    null_buffer sink;
    std::ostream quiet(&sink);
    std::size_t n_matches = 0;
    for (auto _ : state) {
        // A new matcher and a newly seeded generator in each iteration keep state from carrying
        // over, so every iteration does the same work. Their construction is part of the time.
        pellanor m;
        lcg_source rng;
        m.set_streams(quiet, quiet);
        m.set_random_source(rng);
        if (state.range(0) == 1) {  // the README demo's settings
            m.set_min_group_size(5);
            m.set_payoff_lambda_affine(0.001);
        }
        m.load_feat_sets(&sets);
        std::vector<match_group> all;
        m.match(all, nullptr, true);
        // Reads the first entry only, so the match must return at least one.
        n_matches = all[0].size();
        benchmark::DoNotOptimize(all.data());
    }
    state.counters["matches"] = static_cast<double>(n_matches);
}
// Argument 0: the matcher's defaults; 1: the README demo's settings.
BENCHMARK(BM_MatchAffineSamplePair)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

// The binary's main() comes from the geometry benchmarks beside this file.

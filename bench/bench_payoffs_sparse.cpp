// The sparse payoff fill, and the matrix's assembly, compaction and product,
// on the candidates the matcher builds for one pair: the bundled booksh pair by
// default, or the two key files named in PELLANOR_BENCH_KEYS
// ("first.key,second.key") for a larger real pair.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"
#include "io/input_files.h"
#include "matcher/matcher_workspace.h"
#include "ostrel/iidyn_sparse.h"
#include "matcher/pellanor_association.h"
#include "matcher/pellanor_candidates.h"
#include "reference_sparse_payoffs.h"
#include "matcher/sparse_payoff_assembly.h"

namespace {

feature_set load_key_file(const std::string& path) {
    feature_set set;
    std::string error;
    if (!read_key_file(path, set, error)) throw std::runtime_error(error);
    return set;
}

// The pair's candidates with their similarities, found as the matcher finds
// them (five neighbours, cut factors 2 and 2).
struct sparse_game {
    feature_set from, to;
    std::vector<association> cands;

    sparse_game() {
        const char* keys = std::getenv("PELLANOR_BENCH_KEYS");
        const std::string names = keys ? keys : "";
        const std::size_t comma = names.find(',');
        if (comma != std::string::npos) {
            from = load_key_file(names.substr(0, comma));
            to = load_key_file(names.substr(comma + 1));
        } else {
            from = load_sample("bookshA.key");
            to = load_sample("bookshB.key");
        }
        null_buffer sink;
        std::ostream quiet(&sink);
        candidate_buffers buffers;
        create_candidates_bytes(from, to, 5, 2.0, 2.0, cands, quiet, buffers);
        for (association& a : cands) set_similarity(a, from, to);
    }
};

const sparse_game& game() {
    static const sparse_game g;
    return g;
}

// Argument: lambda in thousandths (the matcher's default is 10).
void BM_PayoffFillSparse(benchmark::State& state) {
    const sparse_game& g = game();
    const double lambda = static_cast<double>(state.range(0)) / 1000.0;
    ostrel::gt::sparse_payoffs A;
    std::vector<payoff_entry> scratch;
    for (auto _ : state) {
        fill_payoffs_sparse(g.cands, g.from, g.to, lambda, 1e-6, A, scratch);
        benchmark::DoNotOptimize(A.values.data());
    }
    state.counters["candidates"] = static_cast<double>(g.cands.size());
    state.counters["stored"] = static_cast<double>(A.nonzeros());
}
BENCHMARK(BM_PayoffFillSparse)->Arg(10)->Arg(1)->Unit(benchmark::kMillisecond);

// The pair's matrix as the collection tool builds it (lambda 0.001, floor
// 1e-3) and its upper triangle.
struct game_matrix {
    ostrel::gt::sparse_payoffs A;
    std::vector<payoff_entry> upper;

    game_matrix() {
        const sparse_game& g = game();
        fill_payoffs_sparse(g.cands, g.from, g.to, 0.001, 1e-3, A, upper);
    }
};

const game_matrix& matrix() {
    static const game_matrix m;
    return m;
}

// Both triangles from the upper one; argument 1 for the plain reference.
void BM_PayoffAssembly(benchmark::State& state) {
    const game_matrix& m = matrix();
    ostrel::gt::sparse_payoffs A;
    std::vector<std::size_t> work;
    for (auto _ : state) {
        if (state.range(0))
            assemble_sparse_payoffs_reference(m.upper, m.A.size, A);
        else
            assemble_sparse_payoffs(m.upper, static_cast<std::size_t>(m.A.size), A, work);
        benchmark::DoNotOptimize(A.mirror.data());
    }
    state.counters["stored"] = static_cast<double>(A.nonzeros());
}
BENCHMARK(BM_PayoffAssembly)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The compaction after a quarter of the strategies (every fourth from a
// shuffled order) are cleared; argument 1 for the plain reference.
void BM_PayoffCompaction(benchmark::State& state) {
    const game_matrix& m = matrix();
    ostrel::gt::sparse_payoffs A;
    std::vector<std::uint32_t> scratch;
    for (auto _ : state) {
        state.PauseTiming();
        A = m.A;
        std::uint64_t h = 1;
        for (int i = 0; i < A.size; ++i) {
            h = h * 6364136223846793005ull + 1442695040888963407ull;
            if ((h >> 62) == 0) A.clear_strategy(i);
        }
        state.ResumeTiming();
        if (state.range(0))
            compact_sparse_payoffs_reference(A);
        else
            A.compact_if_worthwhile(scratch);
        benchmark::DoNotOptimize(A.mirror.data());
    }
    state.counters["kept"] = static_cast<double>(A.nonzeros());
}
BENCHMARK(BM_PayoffCompaction)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// y = A x on the pair's matrix, x the barycentre; argument 1 for the plain
// reference.
void BM_PayoffProduct(benchmark::State& state) {
    const game_matrix& m = matrix();
    const std::vector<double> x(m.A.size, 1.0 / m.A.size);
    std::vector<double> y(m.A.size);
    for (auto _ : state) {
        if (state.range(0))
            mult_sparse_reference(m.A, x.data(), y.data());
        else
            ostrel::gt::mult_sparse(m.A, x.data(), y.data());
        benchmark::DoNotOptimize(y.data());
    }
}
BENCHMARK(BM_PayoffProduct)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

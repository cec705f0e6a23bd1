// The sparse payoff fill on the candidates the matcher builds for one pair:
// the bundled booksh pair by default, or the two key files named in
// PELLANOR_BENCH_KEYS ("first.key,second.key") for a larger real pair.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"
#include "input_files.h"
#include "matcher_workspace.h"
#include "ostrel/iidyn_sparse.h"
#include "pellanor_association.h"
#include "pellanor_candidates.h"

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

}  // namespace

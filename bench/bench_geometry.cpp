// Kernels of the two-view geometry: the five-point solve and its parts, the
// residual pass and the essential-matrix sampling loop.
#include <benchmark/benchmark.h>

#include <vector>

#include "two_view_scene.h"
#include "ostrel/sfm/sfm_internal.h"
#include "ostrel/sfm/fivepoint_polynomial.h"
#include "ostrel/sfm/lapack.h"
#include "ostrel/sfm/matrix.h"
#include "ostrel/sfm/sfm.h"

#include <stdexcept>
#include <streambuf>
#include <string>

#include "pellanor_test_access.h"
#include "bench_support.h"
#include "io/input_files.h"
#include "classic/pellanor.h"

namespace {

using two_view_scene::lcg_source;

// Times the five-point solvers, the linear algebra beneath them, the residual pass, the sampling
// loop and the stratified match filter. Inputs come from fixed seeds or sample key files and are
// prepared before the timed loop, so a benchmark and its reference work on the same data.
// Five-point scenes feed the solvers, pixel scenes with planted outliers feed the residual and
// sampling benchmarks, and the filters run on groups that one affine match has produced
// beforehand. Results pass through DoNotOptimize or into a counter, so that the work cannot be
// dropped.
std::vector<two_view_scene::scene> five_point_scenes() {
    lcg_source rng(2024);
    std::vector<two_view_scene::scene> scenes;
    // Five correspondences are the minimal set for an essential matrix.
    for (int k = 0; k < 16; ++k) scenes.push_back(two_view_scene::make_scene(rng, 5));
    return scenes;
}

// One solve per iteration, over the scenes in turn.
template <typename Solve>
void solve_scenes(benchmark::State& state, Solve solve) {
    // Built before the loop, so making the scenes is not timed.
    const std::vector<two_view_scene::scene> scenes = five_point_scenes();
    std::vector<matrix3x3<double>> Es;
    // The five-point problem has at most ten real solutions, so room for ten keeps the vector from
    // reallocating inside the timed loop.
    Es.reserve(10);
    size_t k = 0;
    for (auto _ : state) {
        // Cycles through the sixteen scenes: the first iteration takes scene 0, the seventeenth
        // takes it again. The mean time is then not tied to one geometry.
        const two_view_scene::scene& s = scenes[k++ % scenes.size()];
        // Drops the last scene's solutions but keeps the reserved capacity.
        Es.clear();
        benchmark::DoNotOptimize(solve(s.q1, s.q2, Es));
        benchmark::ClobberMemory();
    }
}

void BM_FivepointSolve(benchmark::State& state) {
    // A lambda gives each solver its own instantiation of solve_scenes, so the call is direct and
    // not through a function pointer.
    solve_scenes(state, [](const std::vector<point3d>& q1, const std::vector<point3d>& q2,
                           std::vector<matrix3x3<double>>& Es) { return estimate_essentials_nister(q1, q2, Es); });
}
BENCHMARK(BM_FivepointSolve);

// The same scenes through the polynomial solver (no LAPACK).
void BM_FivepointSolvePolynomial(benchmark::State& state) {
    solve_scenes(state, [](const std::vector<point3d>& q1, const std::vector<point3d>& q2,
                           std::vector<matrix3x3<double>>& Es) { return estimate_essentials_polynomial(q1, q2, Es); });
}
BENCHMARK(BM_FivepointSolvePolynomial);

void BM_FivepointHelper(benchmark::State& state) {
    lcg_source rng(1);
    double EE[36], A[200];
    // The reference benchmark below fills EE from the same seed and range, so both forms are timed
    // on equal input.
    for (double& v : EE) v = rng.uniform(-1, 1);
    for (auto _ : state) {
        calibrated_fivepoint_helper(A, EE);
        benchmark::DoNotOptimize(A);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_FivepointHelper);

}  // namespace

// Declared between the two unnamed namespaces to get external linkage. Inside one of them it would
// be a separate function local to this file, and the calls below would not link.
void calibrated_fivepoint_helper_reference(double* A, const double* EE);

namespace {

// Reference beside the interleaved helper: the same sums, one expression per entry.
void BM_FivepointHelperReference(benchmark::State& state) {
    lcg_source rng(1);
    double EE[36], A[200], B[200];
    for (double& v : EE) v = rng.uniform(-1, 1);
    calibrated_fivepoint_helper(B, EE);
    calibrated_fivepoint_helper_reference(A, EE);
    // Checks all 200 entries before timing, and exactly: a difference in the last bit counts, so
    // both forms must round alike. After SkipWithError the timed loop runs no iterations.
    for (int m = 0; m < 200; ++m)
        if (A[m] != B[m]) state.SkipWithError("the two forms of the helper disagree");
    for (auto _ : state) {
        calibrated_fivepoint_helper_reference(A, EE);
        benchmark::DoNotOptimize(A);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_FivepointHelperReference);

void BM_Svd5x9Driver(benchmark::State& state) {
    const two_view_scene::scene s = five_point_scenes()[0];
    double Q[45], S[5], VT[81];
    // Row k holds the products of q2[k] and q1[k], so that row k times E, read row by row, is
    // q2[k]' E q1[k]. For k = 2, r = 1, c = 0 the index is 18 + 3 + 0 = 21, which gets q2[2].y *
    // q1[2].x.
    for (int k = 0; k < 5; ++k)
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                Q[9 * k + 3 * r + c] = (&s.q2[k].x)[r] * (&s.q1[k].x)[c];
    for (auto _ : state) {
        // A 5 x 9 matrix has a null space of dimension four or more, which the five-point method
        // builds on. VT therefore has room for all nine right singular vectors, though S holds
        // only five values.
        benchmark::DoNotOptimize(dgesvd_driver_vt(5, 9, Q, S, VT));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Svd5x9Driver);

// Fills a 10 x 10 matrix AL and ten right-hand sides AR. The fixed seed gives both solve
// benchmarks below the same systems.
void ten_systems(double* AL, double* AR) {
    lcg_source rng(3);
    for (int m = 0; m < 100; ++m) {
        AL[m] = rng.uniform(-3, 3);
        AR[m] = rng.uniform(-3, 3);
    }
}

// Reference beside the shared-LU kernel: ten dgesv_driver calls.
void BM_TenSolvesSeparate(benchmark::State& state) {
    double AL[100], AR[100], X[100];
    ten_systems(AL, AR);
    for (auto _ : state) {
        sfm_detail::solve_separately(AL, AR, X);
        benchmark::DoNotOptimize(X);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_TenSolvesSeparate);

// For n = 10 an LU factorisation costs about 2/3 n^3 = 667 operations and one right-hand side 2
// n^2 = 200. Ten separate solves thus come to about 8,670, and one factorisation shared by ten
// right-hand sides to about 2,667.
void BM_TenSolvesSharedLU(benchmark::State& state) {
    double AL[100], AR[100], X[100];
    ten_systems(AL, AR);
    for (auto _ : state) {
        sfm_detail::solve_shared_factorisation(AL, AR, X);
        benchmark::DoNotOptimize(X);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_TenSolvesSharedLU);

// dgeev_ on a 10 x 10 matrix: workspace query plus the solve, as the solver does it.
void BM_Dgeev10(benchmark::State& state) {
    double M0[100];
    lcg_source rng(4);
    for (double& v : M0) v = rng.uniform(-1, 1);
    // 'N' asks for no left eigenvectors, so the scalar vl with ldvl = 1 is enough; 'V' asks for
    // the right ones, which fill the 10 x 10 VR.
    const char jobvl = 'N', jobvr = 'V';
    const int n = 10, lda = 10, ldvl = 1, ldvr = 10;
    // Eigenvalues come back split into real parts in wr and imaginary parts in wi. The work array
    // must hold at least the size that the query returns.
    double wr[10], wi[10], vl = 0, VR[100], work[2048], M[100];
    for (auto _ : state) {
        // dgeev_ overwrites its matrix, so every iteration restores it from M0. Without the copy
        // the second iteration would solve what the first had left. The copy is part of the
        // measured time.
        for (int m = 0; m < 100; ++m) M[m] = M0[m];
        // An lwork of -1 turns the first call into a query: it writes the best workspace size to q
        // and computes no eigenvalues.
        int info = 0, lwork = -1;
        double q = 0;
        dgeev_(&jobvl, &jobvr, &n, M, &lda, wr, wi, &vl, &ldvl, VR, &ldvr, &q, &lwork, &info);
        // The size is returned as a double and has to become an int before the real call.
        lwork = static_cast<int>(q);
        dgeev_(&jobvl, &jobvr, &n, M, &lda, wr, wi, &vl, &ldvl, VR, &ldvr, work, &lwork, &info);
        benchmark::DoNotOptimize(VR);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Dgeev10);

// One synthetic image pair in two forms: fi and fj are the features that the sampling loop takes,
// pi and pj the same positions as homogeneous points for the residual pass. K serves both images,
// and F is the scene's true fundamental matrix, not an estimate.
struct pixel_scene {
    double K[9];
    std::vector<feature> fi, fj;
    std::vector<point3d> pi, pj;
    double F[9];
};

// n correspondences, 30 % of them outliers, half-pixel noise, f = 800.
pixel_scene make_pixel_scene(int n) {
    lcg_source rng(77);
    const two_view_scene::scene s = two_view_scene::make_scene(rng, n);
    pixel_scene p;
    // Row by row, with the centre (320, 240) in the middle of the 640 x 480 area from which the
    // outliers are drawn.
    const double K[9] = {800, 0, 320, 0, 800, 240, 0, 0, 1};
    for (int m = 0; m < 9; ++m) p.K[m] = K[m];
    for (int k = 0; k < n; ++k) {
        // Applies K to a point taken to have depth 1: a normalized x of 0.1 lands at 800 * 0.1 +
        // 320 = 400. Only the second image gets noise.
        double x1 = 800 * s.q1[k].x + 320, y1 = 800 * s.q1[k].y + 240;
        double x2 = 800 * s.q2[k].x + 320 + 0.5 * rng.gaussian(), y2 = 800 * s.q2[k].y + 240 + 0.5 * rng.gaussian();
        // The first three of every ten correspondences become outliers: 60 of 200, 300 of 1000.
        // Their second point is uniform over the image, so by chance one may still fall near its
        // epipolar line.
        if (k % 10 < 3) {
            x2 = rng.uniform(0, 640);
            y2 = rng.uniform(0, 480);
        }
        p.fi.push_back(feature(static_cast<float>(x1), static_cast<float>(y1), k));
        p.fj.push_back(feature(static_cast<float>(x2), static_cast<float>(y2), k));
        // Taken from the stored feature and not from x1 and y1, so both forms carry the same
        // rounding to float.
        p.pi.push_back(point3d(p.fi.back().x, p.fi.back().y, 1));
        p.pj.push_back(point3d(p.fj.back().x, p.fj.back().y, 1));
    }
    double Kinv[9], KtE[9];
    matrix_invert(3, p.K, Kinv);
    double E[9];
    for (int m = 0; m < 9; ++m) E[m] = s.E.data()[m];
    // Forms F = K^-T E K^-1 in two products, the transposed inverse first. For pixel points this
    // gives the same epipolar product as E gives for normalized ones.
    matrix_transpose_product(3, 3, 3, 3, Kinv, E, KtE);
    matrix_product(3, 3, 3, 3, KtE, Kinv, p.F);
    return p;
}

void BM_EvaluateFundamental1000(benchmark::State& state) {
    const pixel_scene p = make_pixel_scene(1000);
    // Sized once for all 1000 points, outside the timed loop.
    std::vector<bool> outliers(1000);
    double score = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(evaluate_fundamental(p.F, p.pi, p.pj, 2.0, score, outliers));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_EvaluateFundamental1000);

// Reference beside the blocked kernel: the plain loop.
void BM_EvaluateFundamental1000Reference(benchmark::State& state) {
    // The same size and the fixed seed inside make_pixel_scene give the input of the benchmark
    // above.
    const pixel_scene p = make_pixel_scene(1000);
    std::vector<bool> outliers(1000);
    double score = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(sfm_detail::evaluate_fundamental_reference(p.F, p.pi, p.pj, 2.0, score, outliers));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_EvaluateFundamental1000Reference);

void BM_Ransac50Rounds200(benchmark::State& state) {
    pixel_scene p = make_pixel_scene(200);
    std::vector<bool> outliers(200);
    double E[9];
    // Made once before the loop, unlike the filter benchmarks below, which seed a new generator in
    // every iteration.
    lcg_source rng(5);
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            estimate_essential_nister_ransac(p.K, p.K, p.fi, p.fj, E, 2.0, 50, outliers, 0.6, rng));
    }
}
BENCHMARK(BM_Ransac50Rounds200)->Unit(benchmark::kMillisecond);

// The groups of a real pair, as the affine method finds them with
// max_n_groups 40, min_group_size 4, 5 neighbours, quality 0.5, lambda
// 0.0005 and average-payoff threshold 0.5; calibration f = 1.2 x 768, centre
// (384, 288).
struct filter_input {
    std::vector<feature_set> sets;
    std::vector<match_group> groups;
    // Declared after sets, whose address it is given, so it is destroyed before them.
    pellanor matcher;
    null_buffer sink;
    // Built on the address of sink, which must therefore be declared first. A stream member also
    // makes the struct impossible to copy or move.
    std::ostream quiet{&sink};
    int n_matches = 0;

    filter_input(const char* a, const char* b) {
        // Both sets go in before the matcher is given the vector; their positions 0 and 1 are the
        // image indices used from here on.
        sets.push_back(load_sample(a));
        sets.push_back(load_sample(b));
        matcher.load_feat_sets(&sets);
        matcher.set_streams(quiet, quiet);
        matcher.set_max_n_groups(40);
        matcher.set_min_group_size(4);
        matcher.set_quality_thresh_affine(0.5);
        matcher.set_payoff_lambda_affine(0.0005);
        matcher.set_avg_payoff_thresh(0.5);
        const double K[9] = {921.6, 0, 384, 0, 921.6, 288, 0, 0, 1};
        matcher.set_K_calib(K);
        int count = 0;
        // The affine match runs here, once, so the benchmarks time only the filter. It must follow
        // the settings above, which decide the groups.
        pellanor_test_access::match_affine(matcher, sets[0], sets[1], 0, 1, groups, count, true);
        // Counts the matches over all groups before filtering, to be read against the kept
        // counter.
        for (const match_group& g : groups) n_matches += static_cast<int>(g.size());
    }
};

// One whole filter call as the command line makes it: 50,000 rounds, 3 px.
void stratified_filter_50000(benchmark::State& state, const char* a, const char* b) {
    filter_input in(a, b);
    state.counters["matches"] = in.n_matches;
    state.counters["groups"] = static_cast<double>(in.groups.size());
    for (auto _ : state) {
        // A new generator with the same seed makes each iteration repeat the same draws. It lives
        // for one iteration only, so the matcher has to be given the new one before each filter
        // call.
        lcg_source rng(1);
        in.matcher.set_random_source(rng);
        match_group sel;
        const int kept = pellanor_test_access::stratified_filter(in.matcher, 0, 1, in.groups, sel, 50000, 3.0);
        state.counters["kept"] = kept;
    }
}
// One iteration only; otherwise the library would repeat the call until its minimum time is
// reached.
BENCHMARK_CAPTURE(stratified_filter_50000, booksh, "bookshA.key", "bookshB.key")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(stratified_filter_50000, adam, "adamA.key", "adamB.key")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// The collection tool's filter (polynomial solver, stop at 0.99999
// confidence) with at least range(0) rounds, refitting each new best when
// range(1) is 1: 10,000 and no refit as before the refit, 0 and 0 the plain
// early stop, 0 and 1 the collection tool's filter.
void stratified_filter_product(benchmark::State& state, const char* a, const char* b) {
    filter_input in(a, b);
    // Starts from the options the matcher already has. The filter fields are set after this call
    // so that they override whatever it chose.
    matcher_options o = product_matcher_options(in.matcher.options());
    o.filter = matcher_options::StratifiedEpipolarFilter;
    o.filter_min_rounds = static_cast<int>(state.range(0));
    o.filter_refine = state.range(1) != 0;
    // The groups were found in the constructor, so new options here change the filtering and not
    // its input.
    in.matcher.set_options(o);
    state.counters["matches"] = in.n_matches;
    for (auto _ : state) {
        lcg_source rng(1);
        in.matcher.set_random_source(rng);
        match_group sel;
        const int kept = pellanor_test_access::stratified_filter(in.matcher, 0, 1, in.groups, sel,
                                                                 matcher_options::filter_rounds, 3.0);
        state.counters["kept"] = kept;
    }
}
// Each Args pair is a run of its own. With no fixed iteration count, the library repeats the call
// as often as its timing needs.
BENCHMARK_CAPTURE(stratified_filter_product, booksh, "bookshA.key", "bookshB.key")
    ->Args({10000, 0})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(stratified_filter_product, adam, "adamA.key", "adamB.key")
    ->Args({10000, 0})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Unit(benchmark::kMicrosecond);

}  // namespace


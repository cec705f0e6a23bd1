// The sparse payoff fill against a plain build of the same matrix: every pair
// through affine_compatibility, kept at the floor, no prefilter.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "bitwise_equal.h"
#include "ostrel/iidyn_sparse.h"
#include "matcher/pellanor_association.h"
#include "matcher/pellanor_candidates.h"
#include "reference_sparse_payoffs.h"

namespace {

// The matrix built the plain way: the upper triangle in (row, column) order,
// then both triangles by rows.
ostrel::gt::sparse_payoffs plain_payoffs(const std::vector<association>& c, const feature_set& f1,
                                         const feature_set& f2, double lambda, double floor) {
    const int n = static_cast<int>(c.size());
    std::vector<payoff_entry> upper;
    for (int i = 0; i < n; ++i)
        for (int j = i + 1; j < n; ++j) {
            const double v = affine_compatibility(c[i], c[j], f1, f2, lambda);
            if (v >= floor) upper.push_back(payoff_entry{i, j, v});
        }
    ostrel::gt::sparse_payoffs A;
    assemble_sparse_payoffs_reference(upper, n, A);
    return A;
}

// A generated pair: `inliers` sources seen through one similarity (plus
// noise of about `noise` pixels, and slight noise on scales and angles) and as
// many unrelated targets, positions
// within +-range, keypoint scales from scale_lo to scale_hi; each source gets
// its true target (if any) and `extra` random ones.
struct fill_case {
    int inliers, outliers, extra;
    double range, scale_lo, scale_hi, noise;
    double lambda, floor;
    unsigned seed;
};

void generated_pair(const fill_case& k, feature_set& f1, feature_set& f2, std::vector<association>& cands) {
    std::mt19937 gen(k.seed);
    std::uniform_real_distribution<double> pos(-k.range, k.range), angle(-3.1, 3.1), unit(0, 1);
    std::normal_distribution<double> noise(0, k.noise), slight(0, 0.002);
    auto scale = [&] { return k.scale_lo * std::pow(k.scale_hi / k.scale_lo, unit(gen)); };
    const double rot = angle(gen), zoom = 0.5 + unit(gen), shift_x = pos(gen) * 0.1, shift_y = pos(gen) * 0.1;
    const int n = k.inliers + k.outliers;
    f1.clear(), f2.clear(), cands.clear();
    for (int s = 0; s < n; ++s) {
        feature a(static_cast<float>(pos(gen)), static_cast<float>(pos(gen)), s);
        a.scale = static_cast<float>(scale());
        a.ori = static_cast<float>(angle(gen));
        feature b(static_cast<float>(pos(gen)), static_cast<float>(pos(gen)), s);
        b.scale = static_cast<float>(scale());
        b.ori = static_cast<float>(angle(gen));
        if (s < k.inliers) {  // b is a seen through the similarity
            b.x = static_cast<float>(zoom * (std::cos(rot) * a.x - std::sin(rot) * a.y) + shift_x + noise(gen));
            b.y = static_cast<float>(zoom * (std::sin(rot) * a.x + std::cos(rot) * a.y) + shift_y + noise(gen));
            b.scale = static_cast<float>(a.scale * zoom * (1 + slight(gen)));
            b.ori = static_cast<float>(a.ori + rot + slight(gen));
        }
        f1.push_back(a);
        f2.push_back(b);
    }
    std::uniform_int_distribution<int> any(0, n - 1);
    for (int s = 0; s < n; ++s) {
        if (s < k.inliers) cands.push_back(association(s, s));
        for (int e = 0; e < k.extra; ++e) cands.push_back(association(s, any(gen)));
    }
    for (association& a : cands) set_similarity(a, f1, f2);
}

void expect_same_matrix(const ostrel::gt::sparse_payoffs& A, const ostrel::gt::sparse_payoffs& R) {
    EXPECT_EQ(A.size, R.size);
    EXPECT_EQ(A.cleared, 0u);
    ASSERT_EQ(A.starts, R.starts);
    ASSERT_EQ(A.cols, R.cols);
    ASSERT_EQ(A.mirror, R.mirror);
    EXPECT_TRUE(bitwise_equal(A.values, R.values));
}

TEST(SparsePayoffFill, EveryPrefilterGivesThePlainMatrix) {
    const std::vector<fill_case> cases = {
        // inl  out  ext  range   scales       noise  lambda  floor
        {400, 300, 2, 1500, 1, 6, 20, 0.01, 1e-6, 1},        // a photo pair, errors around the cut
        {300, 300, 3, 1500, 1, 6, 60, 0.001, 1e-3, 2},       // wider compatibility, higher floor
        {200, 200, 2, 40000, 1, 12, 3000, 1e-5, 1e-6, 3},    // wide coordinates, still single precision
        {200, 100, 2, 2e5, 1, 4, 20, 0.01, 1e-6, 4},         // coordinates beyond single precision's range
        {150, 150, 2, 800, 1e-3, 0.5, 10, 0.01, 1e-6, 5},    // scale ratios far above 64
        {250, 50, 1, 500, 1, 3, 2, 0.05, 0.999, 6},          // a floor near 1: a tiny cut
        {100, 100, 4, 500, 1, 3, 5, 1e-300, 1e-6, 7},        // a cut far beyond single precision
        {100, 100, 1, 500, 1, 3, 5, 0, 1e-6, 8},             // lambda 0: no cut
        {0, 9, 2, 500, 1, 3, 5, 0.01, 1e-6, 9},              // a handful of candidates
        {1, 0, 0, 500, 1, 3, 5, 0.01, 1e-6, 10},             // one candidate
        {0, 0, 0, 500, 1, 3, 5, 0.01, 1e-6, 11},             // none
    };
    std::vector<payoff_entry> scratch;  // reused across the cases
    for (const fill_case& k : cases) {
        SCOPED_TRACE(k.seed);
        feature_set f1, f2;
        std::vector<association> cands;
        generated_pair(k, f1, f2, cands);
        const ostrel::gt::sparse_payoffs R = plain_payoffs(cands, f1, f2, k.lambda, k.floor);
        for (payoff_prefilter path : {payoff_prefilter::fastest, payoff_prefilter::sse2, payoff_prefilter::none}) {
            SCOPED_TRACE(static_cast<int>(path));
            ostrel::gt::sparse_payoffs A;
            fill_payoffs_sparse(cands, f1, f2, k.lambda, k.floor, A, scratch, path);
            expect_same_matrix(A, R);
            ASSERT_EQ(scratch.size() * 2, R.nonzeros());
            for (std::size_t e = 1; e < scratch.size(); ++e)
                EXPECT_TRUE(scratch[e - 1].row < scratch[e].row ||
                            (scratch[e - 1].row == scratch[e].row && scratch[e - 1].col < scratch[e].col));
        }
        if (k.seed == 1) {
            EXPECT_GT(R.nonzeros(), 10000u);  // the case is not empty
        }
    }
}

// Candidates that all sit on one point, or share keypoints: boxes of no
// extent, and pairs left out however small their error.
TEST(SparsePayoffFill, DegenerateGeometryGivesThePlainMatrix) {
    feature_set f1, f2;
    for (int s = 0; s < 40; ++s) {
        feature a(100.0f, 200.0f, s), b(300.0f, 50.0f, s);
        a.scale = b.scale = 2.0f;
        a.ori = b.ori = 0.5f;
        f1.push_back(a), f2.push_back(b);
    }
    std::vector<association> cands;
    for (int s = 0; s < 40; ++s)
        for (int t : {s, (s + 1) % 40, (s * 7) % 40}) cands.push_back(association(s, t));
    for (association& a : cands) set_similarity(a, f1, f2);
    const ostrel::gt::sparse_payoffs R = plain_payoffs(cands, f1, f2, 0.01, 1e-6);
    EXPECT_GT(R.nonzeros(), 0u);
    std::vector<payoff_entry> scratch;
    for (payoff_prefilter path : {payoff_prefilter::fastest, payoff_prefilter::sse2}) {
        ostrel::gt::sparse_payoffs A;
        fill_payoffs_sparse(cands, f1, f2, 0.01, 1e-6, A, scratch, path);
        expect_same_matrix(A, R);
    }
}

}  // namespace

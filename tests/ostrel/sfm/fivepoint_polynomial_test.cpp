// The polynomial five-point solver against the eigenvector solver on many
// synthetic scenes, and its root finder on polynomials with known roots.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "ostrel/sfm/fivepoint_polynomial.h"
#include "ostrel/sfm/sfm.h"
#include "two_view_scene.h"

namespace {

double distance_up_to_sign(const matrix3x3<double>& a, const matrix3x3<double>& b) {
    double plus = 0, minus = 0;
    for (int m = 0; m < 9; ++m) {
        plus = std::max(plus, std::fabs(a.data()[m] - b.data()[m]));
        minus = std::max(minus, std::fabs(a.data()[m] + b.data()[m]));
    }
    return std::min(plus, minus);
}

// The largest entry of 2 E E^T E - trace(E E^T) E, and det E.
double essential_defect(const matrix3x3<double>& E) { return ::essential_defect(E.data()); }

// Smallest distance from E to any member of Es.
double nearest(const matrix3x3<double>& E, const std::vector<matrix3x3<double>>& Es) {
    double best = 1e300;
    for (const matrix3x3<double>& F : Es) best = std::min(best, distance_up_to_sign(E, F));
    return best;
}

TEST(PolynomialFivePoint, FindsTheEigenvectorSolversSolutionsOnManyScenes) {
    two_view_scene::lcg_source rng(77);
    int compared = 0, solutions = 0, missed = 0;
    for (int k = 0; k < 500; ++k) {
        const two_view_scene::scene s = two_view_scene::make_scene(rng, 5);
        std::vector<matrix3x3<double>> classic, poly;
        ASSERT_TRUE(estimate_essentials_nister(s.q1, s.q2, classic));
        ASSERT_TRUE(estimate_essentials_polynomial(s.q1, s.q2, poly));
        EXPECT_LT(nearest(s.E, poly), 1e-9) << "scene " << k;
        // The solutions that the eigenvector solver finds accurately (on the
        // essential manifold to 1e-12) are found to 1e-9, but for a few
        // nearly double roots. Its less accurate ones come from such roots
        // too, where it is the weaker of the two.
        for (const matrix3x3<double>& E : classic) {
            if (!(essential_defect(E) < 1e-12)) continue;
            if (!(nearest(E, poly) < 1e-9)) ++missed;
            ++solutions;
        }
        for (const matrix3x3<double>& E : poly) {
            double n2 = 0, residual = 0;
            for (int m = 0; m < 9; ++m) n2 += E.data()[m] * E.data()[m];
            EXPECT_NEAR(n2, 1.0, 1e-12);
            for (int p = 0; p < 5; ++p) {
                const double* e = E.data();
                const point3d& a = s.q1[p];
                const point3d& b = s.q2[p];
                const double r = b.x * (e[0] * a.x + e[1] * a.y + e[2] * a.z) +
                                 b.y * (e[3] * a.x + e[4] * a.y + e[5] * a.z) +
                                 b.z * (e[6] * a.x + e[7] * a.y + e[8] * a.z);
                residual = std::max(residual, std::fabs(r));
            }
            EXPECT_LT(residual, 1e-9) << "scene " << k;
            EXPECT_LT(essential_defect(E), 1e-8) << "scene " << k;
        }
        ++compared;
    }
    EXPECT_EQ(compared, 500);
    EXPECT_GT(solutions, 1500);
    EXPECT_LE(missed, solutions / 400) << missed << " of " << solutions;
}

TEST(PolynomialFivePoint, RefusesOtherThanFivePoints) {
    two_view_scene::lcg_source rng(3);
    const two_view_scene::scene s = two_view_scene::make_scene(rng, 6);
    std::vector<matrix3x3<double>> Es(1);
    EXPECT_FALSE(estimate_essentials_polynomial(s.q1, s.q2, Es));
    EXPECT_EQ(Es.size(), 1u);
}

struct roots_case {
    std::vector<double> roots;  // real roots of the product
    int complex_pairs;          // times (t^2 + 1)
};

TEST(PolynomialRoots, FindsTheRealRootsOfKnownProducts) {
    const std::vector<roots_case> cases = {
        {{-3.0, -1.0, 0.5, 2.0, 7.0}, 0},
        {{1.0}, 2},
        {{-0.001, 0.001, 10.0}, 1},
        {{-100.0, -2.5, 0.25, 1.5, 3.0, 4.0, 5.0, 6.0, 8.0, 9.0}, 0},
        {{}, 5},
    };
    for (const roots_case& c : cases) {
        std::vector<double> p = {1.0};
        auto times = [&](const std::vector<double>& f) {
            std::vector<double> r(p.size() + f.size() - 1, 0.0);
            for (size_t i = 0; i < p.size(); ++i)
                for (size_t j = 0; j < f.size(); ++j) r[i + j] += p[i] * f[j];
            p = r;
        };
        for (double r : c.roots) times({-r, 1.0});
        for (int k = 0; k < c.complex_pairs; ++k) times({1.0, 0.0, 1.0});
        double found[10];
        const int degree = static_cast<int>(p.size()) - 1;
        const int n = real_polynomial_roots(p.data(), degree, 1000.0, found);
        ASSERT_EQ(n, static_cast<int>(c.roots.size()));
        for (int k = 0; k < n; ++k) EXPECT_NEAR(found[k], c.roots[k], 1e-9 * std::max(1.0, std::fabs(c.roots[k])));
    }
}

}  // namespace

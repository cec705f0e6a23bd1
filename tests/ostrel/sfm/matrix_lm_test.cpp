/*
 * Fits two small problems with known answers, a jittered circle and an exponential decay, through
 * three drivers around the lmdif_ minimiser. A driver gets a starting guess and updates it in
 * place; the tests compare the minimum reached, the text printed on standard output and, for the
 * last driver, the returned Hessian. That Hessian is checked against J^T J built here by central
 * differences at the fitted point. Refused calls must print their one line and, where there are
 * too few residuals, leave x and H as they were.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "ostrel/sfm/matrix.h"
#include "stream_capture.h"

namespace {

// Points of the circle centre (3, -2), radius 5, with a small fixed jitter
// of the radius (mean about 0), over three quarters of the circle.
struct circle_data {
    std::vector<double> px, py;
    // The angle runs from 0 to 4.7, just short of three quarters of a turn, and the radius stays
    // between 4.98 and 5.02.
    circle_data() {
        for (int i = 0; i < 24; i++) {
            const double t = 4.7 * i / 23.0;
            const double r = 5.0 + 0.02 * std::sin(7.3 * i + 1.0);
            px.push_back(3.0 + r * std::cos(t));
            py.push_back(-2.0 + r * std::sin(t));
        }
    }
};
// The residual callback has no argument for user data, so it fetches the points here; they are
// built on the first call and shared by the tests.
const circle_data& circle() {
    static const circle_data d;
    return d;
}

// The distance of each point to the circle (cx, cy, r).
void circle_residuals(const int* m, const int* n, const double* x, double* fvec, int* iflag) {
    (void)n;
    (void)iflag;
    const circle_data& d = circle();
    // Signed distance, positive outside the circle; its derivative with respect to x[2] is -1 at
    // each point.
    for (int i = 0; i < *m; i++) fvec[i] = std::hypot(d.px[i] - x[0], d.py[i] - x[1]) - x[2];
}

// y = a * exp(-b * t) sampled at t = 0 ... 2 with a fixed jitter.
const int kDecayPoints = 30;
double decay_y(int i) { return 2.5 * std::exp(-1.3 * 0.07 * i) + 0.003 * std::cos(5.1 * i); }
void decay_residuals(const int* m, const int* n, const double* x, double* fvec, int* iflag) {
    (void)n;
    (void)iflag;
    for (int i = 0; i < *m; i++) fvec[i] = x[0] * std::exp(-x[1] * 0.07 * i) - decay_y(i);
}

// The drivers take the callback as void*, so the compiler no longer checks its signature there;
// this parameter type does it instead.
void* as_fcn(void (*f)(const int*, const int*, const double*, double*, int*)) { return reinterpret_cast<void*>(f); }

bool is_outcome_line(const std::string& line) {
    static const char* const lines[] = {"Improper input parameters",
                                        "Sum of squares tolerance reached",
                                        "x is within tolerance",
                                        "Sum of squares and x are within tolerance",
                                        "fvec orthogonal",
                                        "max function calls made",
                                        "tolerance is too small (squares)",
                                        "tolerance is too small (x)",
                                        "???"};
    for (const char* l : lines)
        if (line == l) return true;
    return false;
}

// J^T J by central differences at x.
std::vector<double> gauss_newton_hessian(void (*f)(const int*, const int*, const double*, double*, int*), int m,
                                         int n, const std::vector<double>& x) {
    std::vector<double> J(m * n), fp(m), fm(m);
    int iflag = 1;
    for (int j = 0; j < n; j++) {
        std::vector<double> xp = x, xm = x;
        // The step grows with the parameter, 5e-6 at x = 5, but keeps a floor of 1e-6 so that a
        // parameter near zero still moves.
        const double h = 1e-6 * std::max(1.0, std::fabs(x[j]));
        xp[j] += h;
        xm[j] -= h;
        f(&m, &n, xp.data(), fp.data(), &iflag);
        f(&m, &n, xm.data(), fm.data(), &iflag);
        for (int i = 0; i < m; i++) J[i * n + j] = (fp[i] - fm[i]) / (2 * h);
    }
    std::vector<double> H(n * n);
    matrix_transpose_product(m, n, m, n, J.data(), J.data(), H.data());
    return H;
}

}  // namespace

TEST(LeastSquares, EveryDriverFitsTheNoisyCircle) {
    const int m = 24, n = 3;
    const std::vector<double> start = {0.0, 0.0, 1.0};
    std::vector<double> x1 = start, x2 = start, x3 = start;

    EXPECT_EQ(capture_stdout([&] { lmdif_driver(as_fcn(circle_residuals), m, n, x1.data(), 1e-10); }), "");
    const std::string out2 = capture_stdout([&] { lmdif_driver2(as_fcn(circle_residuals), m, n, x2.data(), 1e-10); });
    const std::string out3 =
        capture_stdout([&] { lmdif_driver3(as_fcn(circle_residuals), m, n, x3.data(), 1e-10, -1, nullptr); });
    ASSERT_FALSE(out2.empty());
    // The newline is cut off before the lookup. Which tolerance stops the fit first is left open;
    // the two failures below are excluded by name.
    EXPECT_TRUE(is_outcome_line(out2.substr(0, out2.size() - 1))) << out2;
    EXPECT_NE(out2, "Improper input parameters\n");
    EXPECT_NE(out2, "max function calls made\n");
    EXPECT_EQ(out3, out2);  // no H asked for: only the outcome line

    for (const std::vector<double>* x : {&x1, &x2, &x3}) {
        EXPECT_NEAR((*x)[0], 3.0, 0.01);
        EXPECT_NEAR((*x)[1], -2.0, 0.01);
        EXPECT_NEAR((*x)[2], 5.0, 0.01);
    }
    // One minimum, reached by all three.
    for (int j = 0; j < n; j++) {
        EXPECT_NEAR(x1[j], x2[j], 1e-7);
        // A tolerance of 0 demands equal values from the second and third driver, whereas the
        // first has to agree to 1e-7.
        EXPECT_NEAR(x2[j], x3[j], 0);
    }
}

TEST(LeastSquares, ExponentialDecayAndItsHessian) {
    const int m = kDecayPoints, n = 2;
    std::vector<double> x1 = {1.0, 0.5}, x3 = x1;
    lmdif_driver(as_fcn(decay_residuals), m, n, x1.data(), 1e-10);
    EXPECT_NEAR(x1[0], 2.5, 0.01);
    EXPECT_NEAR(x1[1], 1.3, 0.01);

    std::vector<double> H(n * n, 0.0);
    const std::string out =
        capture_stdout([&] { lmdif_driver3(as_fcn(decay_residuals), m, n, x3.data(), 1e-10, -1, H.data()); });
    // Asking for H adds a second line with the time taken, so only its form is matched: seconds
    // with three decimals.
    EXPECT_TRUE(std::regex_match(out, std::regex("([^\n]+)\n\\[lmdif_driver3\\] post-process took \\d+\\.\\d{3}s\n")))
        << out;
    EXPECT_NEAR(x3[0], x1[0], 1e-7);
    EXPECT_NEAR(x3[1], x1[1], 1e-7);
    const std::vector<double> direct = gauss_newton_hessian(decay_residuals, m, n, x3);
    for (int k = 0; k < n * n; k++) EXPECT_NEAR(H[k], direct[k], 1e-4 * std::fabs(direct[k])) << k;
}

TEST(LeastSquares, HessianIsInTheCallersParameterOrder) {
    // The radius column (all -1) has the largest norm, so lmdif_ pivots it to
    // the front; an H left in pivoted order would not match.
    const int m = 24, n = 3;
    std::vector<double> x = {0.0, 0.0, 1.0}, H(n * n, 0.0);
    capture_stdout([&] { lmdif_driver3(as_fcn(circle_residuals), m, n, x.data(), 1e-10, -1, H.data()); });
    const std::vector<double> direct = gauss_newton_hessian(circle_residuals, m, n, x);
    // Element 8 is the radius with itself, the sum of (-1)^2 over 24 points. The two centre
    // derivatives are the parts of a unit vector, so their diagonal entries share another 24 and
    // each stays below it.
    EXPECT_NEAR(direct[8], m, 1e-6);  // d/dr of every residual is -1
    for (int k = 0; k < n * n; k++) EXPECT_NEAR(H[k], direct[k], 1e-4 * std::max(1.0, std::fabs(direct[k]))) << k;
}

TEST(LeastSquares, OutcomeLinesForBadInputAndTheCallCap) {
    const int m = 24, n = 3;
    struct Case {
        double tol;
        int maxfev;
        std::string first_line;
    };
    // A limit of -1 is accepted in the other fits, so the first case fails on its tolerance; 0
    // calls is refused as input, while 2 calls is valid but runs out.
    const std::vector<Case> cases = {
        {-1.0, -1, "Improper input parameters\n"},
        {1e-10, 0, "Improper input parameters\n"},
        {1e-10, 2, "max function calls made\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.maxfev);
        std::vector<double> x = {0.0, 0.0, 1.0};
        const std::string out =
            capture_stdout([&] { lmdif_driver3(as_fcn(circle_residuals), m, n, x.data(), c.tol, c.maxfev, nullptr); });
        EXPECT_EQ(out, c.first_line);
    }
    std::vector<double> x = {0.0, 0.0, 1.0};
    EXPECT_EQ(capture_stdout([&] { lmdif_driver2(as_fcn(circle_residuals), m, n, x.data(), -1.0); }),
              "Improper input parameters\n");
}

TEST(LeastSquares, MoreParametersThanResidualsIsRefused) {
    std::vector<double> x = {1, 2, 3}, H(9, 4.0);
    const std::string expected = "Error: lmdif called with n > m\n";
    EXPECT_EQ(capture_stdout([&] { lmdif_driver(as_fcn(circle_residuals), 2, 3, x.data(), 1e-10); }), expected);
    EXPECT_EQ(capture_stdout([&] { lmdif_driver2(as_fcn(circle_residuals), 2, 3, x.data(), 1e-10); }), expected);
    EXPECT_EQ(capture_stdout([&] { lmdif_driver3(as_fcn(circle_residuals), 2, 3, x.data(), 1e-10, -1, H.data()); }),
              expected);
    // The refusal comes before the fit touches its arguments: x and the filler 4.0 in H must come
    // back unchanged.
    EXPECT_EQ(x, (std::vector<double>{1, 2, 3}));
    EXPECT_EQ(H, std::vector<double>(9, 4.0));
}

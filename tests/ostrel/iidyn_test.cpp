/*
 * Checks the dense evolutionary-game functions in ostrel/iidyn.h at three levels: the vector and
 * matrix primitives, the choice of the next strategy, and the complete iidyn solve. Small games
 * have results worked out by hand and are mostly compared exactly. Larger ones are judged by
 * properties of the answer, or against a plain reference solver down to the last bit. The solver
 * normalises and steps the caller's population in place, so runs that are to be compared start
 * from separate copies. Tests that write trace files first move into a temporary directory,
 * because a bare base name resolves against the working directory.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "ostrel/iidyn.h"
#include "ostrel/message_sink.h"
#include "ostrel/random_source.h"
#include "reference_dynamics.h"
#include "stream_capture.h"
#include "cli_support.h"

namespace gt = ostrel::gt;
namespace fs = std::filesystem;

namespace {

// Runs in a fresh temporary directory, made the working directory: a trace
// with a bare base name is written there.
class in_temp_dir {
public:
    // Members are initialised in declaration order, so old_ holds the previous working directory
    // and dir_ exists before the body moves into it.
    in_temp_dir() : old_(fs::current_path()) { fs::current_path(dir_.path()); }
    // The destructor body runs before the members are destroyed, so the process has left the
    // directory by the time dir_ goes away.
    ~in_temp_dir() { fs::current_path(old_); }
    fs::path dir() const { return dir_.path(); }

private:
    // Keep this declared before dir_; the saved path is then taken before the temporary directory
    // is set up.
    fs::path old_;
    temp_dir dir_;
};

// Splits a file into lines without their newlines. A file that cannot be opened gives an empty
// vector, so callers assert the size before they index.
std::vector<std::string> read_lines(const fs::path& p) {
    std::ifstream in(p);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// Nash error of x for A, computed from scratch.
double nash_error_of(const std::vector<double>& A, const std::vector<double>& x) {
    // The game size comes from x, so A must hold n * n values in row order.
    const int n = static_cast<int>(x.size());
    std::vector<double> Ax(n);
    gt::mult(A.data(), x.data(), n, Ax.data());
    return gt::nash_error(x.data(), Ax.data(), gt::dot(Ax.data(), x.data(), n), n);
}

}  // namespace

// Negative entries become 0 and the rest are divided by their sum: {2, -1, 2} sums to 4 after
// clipping and gives {0.5, 0, 0.5}. The expected values are binary fractions, so exact comparison
// is fair.
TEST(SimplexPrimitives, Simplexify) {
    struct {
        std::vector<double> in, out;
    } cases[] = {
        {{2, -1, 2}, {0.5, 0, 0.5}},
        {{0, 0, 1}, {0, 0, 1}},
        {{std::nan(""), 1, 3}, {0, 0.25, 0.75}},  // not a number counts as negative
    };
    for (auto& c : cases) {
        gt::simplexify(c.in.data(), 3);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(c.in[i], c.out[i]) << i;
    }

    // The masked 7 neither enters the sum nor changes: 1 + 3 = 4 gives 0.25 and 0.75 around it.
    std::vector<double> x = {1, 7, 3};
    const bool mask[3] = {false, true, false};
    gt::simplexify_m(x.data(), 3, mask);
    EXPECT_EQ(x, (std::vector<double>{0.25, 7, 0.75}));
}

TEST(SimplexPrimitives, ProductsAndNashError) {
    const double I[4] = {1, 0, 0, 1};
    const double swap[4] = {0, 1, 1, 0};
    struct {
        const double* A;
        std::vector<double> x, Ax;
        double xAx, error;
    } cases[] = {
        {I, {1, 0}, {1, 0}, 1, 0},
        {I, {0.5, 0.5}, {0.5, 0.5}, 0.5, 0},
        {swap, {1, 0}, {0, 1}, 0, 1},  // d = (0, -1): the idle strategy earns 1 more
    };
    for (auto& c : cases) {
        // Filled with a value no case expects, so an entry that mult failed to write would show.
        double Ax[2] = {99, 99};
        gt::mult(c.A, c.x.data(), 2, Ax);
        EXPECT_EQ(Ax[0], c.Ax[0]);
        EXPECT_EQ(Ax[1], c.Ax[1]);
        const double xAx = gt::dot(Ax, c.x.data(), 2);
        EXPECT_EQ(xAx, c.xAx);
        EXPECT_EQ(gt::nash_error(c.x.data(), Ax, xAx, 2), c.error);
    }

    // A zero-share strategy earning less contributes nothing; masked ones are ignored.
    const double x3[3] = {1, 0, 0}, Ax3[3] = {1, 0.5, 3};
    const bool mask[3] = {false, false, true};
    // With d = average minus payoff = (0, 0.5, -2), the error sums min(x, d) squared: min(1, 0) =
    // 0, min(0, 0.5) = 0 and min(0, -2) = -2, giving 4. Masking strategy 2 removes that last term.
    EXPECT_EQ(gt::nash_error(x3, Ax3, 1.0, 3), 4.0);
    EXPECT_EQ(gt::nash_error_m(x3, Ax3, 1.0, 3, mask), 0.0);
}

// A true mask entry means excluded. The entries of x are 1, 10 and 100, so each term of a sum
// lands in its own decimal places and a wrongly included one is easy to spot.
TEST(SimplexPrimitives, MaskedTwinsLeaveExcludedPositionsAlone) {
    const double A[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    const double x[3] = {1, 10, 100};
    const bool mask[3] = {false, true, false};

    double y[3] = {-1, -1, -1};
    gt::mult_m(A, x, 3, y, mask);
    EXPECT_EQ(y[0], 1 + 300);
    EXPECT_EQ(y[1], -1);  // excluded row unchanged
    EXPECT_EQ(y[2], 7 + 900);
    gt::mult(A, x, 3, y);
    EXPECT_EQ(y[1], 4 + 50 + 600);

    EXPECT_EQ(gt::dot(x, x, 3), 10101);
    EXPECT_EQ(gt::dot_m(x, x, 3, mask), 10001);

    // The masked scaling gives {2, 2, 6} with the middle entry untouched; the plain one then
    // halves that 2 to 1.
    double v[3] = {1, 2, 3};
    gt::scale_m(v, 3, 2, mask);
    EXPECT_EQ(v[0], 2);
    EXPECT_EQ(v[1], 2);
    gt::scale(v, 3, 0.5);
    EXPECT_EQ(v[1], 1);

    double w[3] = {4, 4, 4};
    // With a = 0.5, w[0] = 0.5 * 4 + 0.5 * 1 = 2.5 and w[2] = 2 + 50 = 52.
    gt::linear_comb_m(x, w, 3, 0.5, mask);  // w <- (1 - a) w + a x
    EXPECT_EQ(w[0], 2.5);
    EXPECT_EQ(w[1], 4);
    EXPECT_EQ(w[2], 52);
    // A weight of 1 drops the old w entirely, which leaves w equal to x, and the next check starts
    // from there.
    gt::linear_comb(x, w, 3, 1.0);
    EXPECT_EQ(w[1], 10);

    bool m2[3] = {true, false, false};
    gt::set_m(w, 3, 0, m2);
    EXPECT_EQ(w[0], 1);
    EXPECT_EQ(w[1], 0);

    // The product is taken entry by entry and then scaled, in place: 10 * 2 * 0.5 = 10 and 100 * 3
    // * 0.5 = 150.
    double u[3] = {1, 2, 3};
    gt::mul_scaled(x, u, 3, 0.5);
    EXPECT_EQ(u[1], 10);
    EXPECT_EQ(u[2], 150);
}

TEST(SimplexPrimitives, MultMatchesOneRowAtATimeBitForBit) {
    // Sizes around the four-row blocking, with values whose sums depend on order.
    for (int n : {1, 3, 4, 5, 9, 37}) {
        std::vector<double> A(n * n), x(n), y(n);
        for (int k = 0; k < n * n; ++k) A[k] = std::sin(k * 1.37) * 1e3 + 1e-7 * k;
        for (int k = 0; k < n; ++k) x[k] = std::cos(k * 0.71) / 3.0;
        gt::mult(A.data(), x.data(), n, y.data());
        for (int j = 0; j < n; ++j) {
            // Floating-point addition is not associative, so equality here requires mult to add
            // the terms of a row in increasing column order, even when it handles several rows
            // together.
            double s = 0.0;
            for (int i = 0; i < n; ++i) s += A[j * n + i] * x[i];
            EXPECT_EQ(y[j], s) << n << " " << j;
        }
    }
}

TEST(SimplexPrimitives, RandomDataDrawsFromTheGivenSourceOnly) {
    // The process-wide sequence must stay where it was.
    std::srand(7);
    // Remembers the first value after seeding with 7, then seeds again. If anything below drew
    // from std::rand, the call at the end of the test would return a later value.
    const int first = std::rand();
    std::srand(7);

    // Three sources with one seed: a and b feed the functions under test, while twin replays the
    // raw draws to show how they are used.
    ostrel::seeded_random_source a(5), b(5), twin(5);
    double x[4], y[4];
    gt::vrand(x, 4, a);
    gt::vrand(y, 4, b);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(x[i], static_cast<double>(twin.next()) / RAND_MAX) << i;  // one draw per entry, in order
        EXPECT_EQ(x[i], y[i]) << i;
    }

    const int n = 12;
    for (double density : {0.3, 1.0}) {
        // a and b have both given four values by now and remain in step. The different fills, -1
        // and -2, make any entry that mrand leaves unwritten break the equality.
        std::vector<double> A(n * n, -1), B(n * n, -2);
        gt::mrand(A.data(), n, 2.0, density, a);
        gt::mrand(B.data(), n, 2.0, density, b);
        EXPECT_EQ(A, B);
        for (int j = 0; j < n; ++j) {
            EXPECT_EQ(A[j * n + j], 0.0);
            for (int i = 0; i < n; ++i) {
                EXPECT_EQ(A[j * n + i], A[i * n + j]);
                const double v = A[j * n + i];
                if (i == j) continue;
                if (density >= 1.0) {
                    // The minimum value is 2.0 and a draw adds between 0 and 1 to it.
                    EXPECT_TRUE(v >= 2.0 && v <= 3.0) << v;
                } else {
                    EXPECT_TRUE(v == 0.0 || (v >= 2.0 && v <= 3.0)) << v;
                }
            }
        }
    }

    // Every pair present: a presence draw, then the value, in loop order.
    ostrel::seeded_random_source c(9), twin_c(9);
    std::vector<double> C(9);
    gt::mrand(C.data(), 3, 2.0, 1.0, c);
    for (int j = 0; j < 3; ++j)
        for (int i = j + 1; i < 3; ++i) {
            // Skips the presence draw. It is consumed even at density 1, so leaving it out would
            // shift every later value.
            twin_c.next();
            EXPECT_EQ(C[j * 3 + i], 2.0 + static_cast<double>(twin_c.next()) / RAND_MAX) << j << " " << i;
        }

    EXPECT_EQ(std::rand(), first);
}

TEST(SimplexPrimitives, Printers) {
    const double x[3] = {0.5, 0, 0.5};
    const bool mask[3] = {true, false, false};
    const double A[4] = {1, 2.5, 3, 4};
    // The vector printers leave out zero entries and keep the original indices, so entry 1 is
    // missing from both lines, and the mask also drops entry 0 from the second. The matrix is
    // printed one row per line.
    const char* want = "0:0.5, 2:0.5, \n2:0.5, \n1 2.5 \n3 4 \n";
    {
        stream_capture cap(std::cout);
        gt::print(x, 3);
        gt::print_masked(x, 3, mask);
        gt::print_m(A, 2);
        EXPECT_EQ(cap.text(), want);
    }

    // With a sink of its own, nothing reaches the console.
    ostrel::buffered_sink sink;
    const std::string console = capture_stdout([&] {
        gt::print(x, 3, sink);
        gt::print_masked(x, 3, mask, sink);
        gt::print_m(A, 2, sink);
    });
    EXPECT_EQ(console, "");
    EXPECT_EQ(sink.out_text(), want);
    EXPECT_EQ(sink.err_text(), "");
}

TEST(SelectStrategy, PicksInvaderOrSupportMemberLowestIndexFirst) {
    // Gains are payoffs minus the average. In the second case the average is 0.75, so strategy 2
    // gains 0.45 but strategy 0 lies 0.75 below and is chosen with a negative delta. In the last,
    // the payoff of -5 belongs to a strategy with share 0, so it is no candidate for removal.
    struct {
        std::vector<double> Ax, x;
        int idx;
        double delta;
    } cases[] = {
        // infective strategy: the highest payoff, lowest index on a tie
        {{1, 3, 3}, {0.5, 0.5, 0}, 1, 3 - 2},
        // a support member far below the average wins over a small advantage
        {{0, 1, 1.2}, {0.25, 0.75, 0}, 0, -0.75},
        // equal margins: infection stays selected
        {{1, 0}, {0.5, 0.5}, 0, 0.5},
        // the minimum runs over the support only
        {{-5, 1, 1}, {0, 0.5, 0.5}, 1, 0},
    };
    for (auto& c : cases) {
        double delta = 0;
        int idx = -7;
        gt::selectStrategy(c.Ax.data(), c.x.data(), static_cast<int>(c.x.size()), delta, idx);
        EXPECT_EQ(idx, c.idx);
        EXPECT_DOUBLE_EQ(delta, c.delta);
    }
}

TEST(Iidyn, InfectionStepOnTheSwapGame) {
    const double A[4] = {0, 1, 1, 0};
    double x[2] = {1, 0};
    double Ax[2];
    gt::mult(A, x, 2, Ax);
    double delta;
    int idx = -1;
    gt::selectStrategy(Ax, x, 2, delta, idx);
    EXPECT_EQ(idx, 1);
    EXPECT_EQ(delta, 1);
    // The step length is -delta / den = -1 / -2 = 0.5, which mixes (1, 0) and (0, 1) equally.
    EXPECT_EQ(A[3] - Ax[1] - delta, -2);  // den, so mu = 0.5

    EXPECT_EQ(gt::iidyn(A, x, 2, 1e-6, 100, ""), 1);
    EXPECT_EQ(x[0], 0.5);
    EXPECT_EQ(x[1], 0.5);
    gt::mult(A, x, 2, Ax);
    EXPECT_EQ(gt::selectStrategy(Ax, x, 2, delta, idx), 0.0);
}

// From the uniform start the payoffs are (1/3, 1/3, 0) and the average is 2/9. Strategy 2 lies 2/9
// below it, while the others gain just 1/9, so strategy 2 is removed.
TEST(Iidyn, ImmunizationRemovesTheCoStrategy) {
    const double A[9] = {1, 0, 0, 0, 1, 0, 0, 0, 0};
    double x[3] = {1, 1, 1};
    gt::simplexify(x, 3);
    double Ax[3], delta;
    int idx = -1;
    gt::mult(A, x, 3, Ax);
    EXPECT_NEAR(gt::dot(Ax, x, 3), 2.0 / 9, 1e-15);
    gt::selectStrategy(Ax, x, 3, delta, idx);
    EXPECT_EQ(idx, 2);
    EXPECT_NEAR(delta, -2.0 / 9, 1e-15);
    EXPECT_NEAR(A[8] - Ax[2] - delta, 2.0 / 9, 1e-15);  // den >= 0: step to the removal point

    double y[3] = {1, 1, 1};
    EXPECT_EQ(gt::iidyn(A, y, 3, 1e-6, 100, ""), 1);
    EXPECT_NEAR(y[0], 0.5, 1e-15);
    EXPECT_NEAR(y[1], 0.5, 1e-15);
    // The removed share must be exactly 0, not merely tiny, since support membership depends on
    // it; the other two shares grow from 1/3 to 1/2.
    EXPECT_EQ(y[2], 0.0);
}

// The normalised start (0.5, 0.5) has payoffs (0.5, 0) and average 0.25, so both margins are 0.25.
// For strategy 0, den = 1 - 0.5 - 0.25 = 0.25 is not negative, and the step goes all the way to
// (1, 0).
TEST(Iidyn, EqualMarginsTakeTheInfectiveStrategy) {
    const double A[4] = {1, 0, 0, 0};
    double x[2] = {1, 1};
    EXPECT_EQ(gt::iidyn(A, x, 2, 1e-6, 100, ""), 1);
    EXPECT_EQ(x[0], 1);
    EXPECT_EQ(x[1], 0);
}

TEST(Iidyn, NoStepCases) {
    const double A[4] = {0, 1, 1, 0};
    double x[2] = {3, 1};
    EXPECT_EQ(gt::iidyn(A, x, 2, 1e-6, 0, ""), 0);
    EXPECT_EQ(x[0], 0.75);  // only normalised
    EXPECT_EQ(x[1], 0.25);

    double y[2] = {2, 2};  // already at the equilibrium
    EXPECT_EQ(gt::iidyn(A, y, 2, 1e-6, 100, ""), 0);
    EXPECT_EQ(y[0], 0.5);

    // Nothing can be selected: an empty game with tolerance 0, or payoffs
    // that are not numbers. The solver stops instead of stepping.
    EXPECT_EQ(gt::iidyn(nullptr, nullptr, 0, 0.0, 100, ""), 0);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double B[4] = {nan, nan, nan, nan};
    double z[2] = {1, 1};
    EXPECT_EQ(gt::iidyn(B, z, 2, 1e-6, 100, ""), 0);
}

TEST(Iidyn, ReachesTheUniformEquilibriumOfAClique) {
    // m strategies, payoff 1 between distinct ones: xAx = 1 - 1/m at the centre.
    for (int m : {2, 3, 10}) {
        std::vector<double> A(m * m, 1.0), x(m);
        for (int i = 0; i < m; ++i) {
            A[i * m + i] = 0.0;
            // Uneven starting weights, for example 1, 1.06 and 1.12 for m = 3, keep the solver
            // from starting at the answer.
            x[i] = 1.0 + 0.03 * ((i * 7) % 5);
        }
        gt::iidyn(A.data(), x.data(), m, 1e-13, 5000, "");
        for (int i = 0; i < m; ++i) EXPECT_NEAR(x[i], 1.0 / m, 1e-12);
        std::vector<double> Ax(m);
        gt::mult(A.data(), x.data(), m, Ax.data());
        EXPECT_NEAR(gt::dot(Ax.data(), x.data(), m), 1.0 - 1.0 / m, 1e-12);
    }
}

TEST(Iidyn, ConvergesToAnEquilibriumOfALargerGame) {
    const int n = 60;
    std::vector<double> A(n * n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) A[i * n + j] = i == j ? 0 : std::fabs(std::sin((i + 1) * (j + 1) * 0.37));
    std::vector<double> x(n, 1.0);
    const int steps = gt::iidyn(A.data(), x.data(), n, 1e-10, 100000, "");
    EXPECT_GT(steps, 0);
    // Staying below the cap shows that the tolerance ended the run.
    EXPECT_LT(steps, 100000);
    // The Nash error is a sum of squares, so a tolerance of 1e-10 corresponds to 1e-20. It is
    // recomputed from the returned population, independently of any state the solver kept.
    EXPECT_LT(nash_error_of(A, x), 1e-20);
    double sum = 0;
    for (double v : x) {
        EXPECT_GE(v, 0.0);
        sum += v;
    }
    EXPECT_NEAR(sum, 1.0, 1e-12);
}

TEST(Iidyn, TraceWritesOneFramePerStepAndTheScript) {
    in_temp_dir tmp;
    const double A[4] = {0, 1, 1, 0};
    double eq[2] = {1, 1};
    // A start already at equilibrium takes no step, so the script is created but stays empty and
    // no frame appears.
    EXPECT_EQ(gt::iidyn(A, eq, 2, 1e-6, 100, "t"), 0);
    EXPECT_TRUE(fs::exists("plotgif.gnuplot"));
    EXPECT_EQ(fs::file_size("plotgif.gnuplot"), 0u);
    EXPECT_FALSE(fs::exists("t_0.dat"));

    // Tolerance 0 never stops early: exactly max_iters frames.
    const int n = 6;
    std::vector<double> B(n * n), x(n);
    for (int i = 0; i < n; ++i) {
        x[i] = 1.0 + i;
        for (int j = 0; j < n; ++j) B[i * n + j] = i == j ? 0 : ((i + j) % 4) * 0.25 + 0.1;
    }
    const std::string base = (tmp.dir() / "t").string();
    EXPECT_EQ(gt::iidyn(B.data(), x.data(), n, 0.0, 12, base), 12);

    for (int k = 0; k < 12; ++k) EXPECT_TRUE(fs::exists(base + "_" + std::to_string(k) + ".dat")) << k;
    EXPECT_FALSE(fs::exists(base + "_12.dat"));
    const std::vector<std::string> last = read_lines(base + "_11.dat");
    ASSERT_EQ(last.size(), static_cast<std::size_t>(n));
    std::ostringstream want;
    // A frame line is the strategy index and its share. The stream's default precision is used on
    // both sides, so the texts can be compared directly.
    want << "0 " << x[0];
    EXPECT_EQ(last[0], want.str());  // the final population is the last frame

    const std::vector<std::string> script = read_lines("plotgif.gnuplot");
    ASSERT_EQ(script.size(), 60u);
    EXPECT_EQ(script[0], "set output '" + base + "_00000.gif'");
    EXPECT_EQ(script[1], "set terminal gif");
    EXPECT_EQ(script[2], "set xlabel 'strategies'");
    EXPECT_EQ(script[3], "set ylabel 'population'");
    EXPECT_EQ(script[4], "plot '" + base + "_0.dat' with boxes lw 1");
    EXPECT_EQ(script[55], "set output '" + base + "_00011.gif'");
    EXPECT_EQ(script[59], "plot '" + base + "_11.dat' with boxes lw 1");
}

TEST(Iidyn, TraceScriptGoesBesideTheFramesAndOnlyWhenAsked) {
    struct {
        std::string base, script;
        std::vector<std::string> files;  // everything the solve leaves, sorted
    } cases[] = {
        {"", "", {}},
        {"t", "plotgif.gnuplot", {"plotgif.gnuplot", "t_0.dat"}},
        {"traces/run", "traces/plotgif.gnuplot", {"traces", "traces/plotgif.gnuplot", "traces/run_0.dat"}},
    };
    for (const auto& c : cases) {
        // A fresh directory per case, so files left by one solve cannot appear in the listing of
        // the next.
        in_temp_dir tmp;
        if (c.base.find('/') != std::string::npos) fs::create_directory("traces");
        const double A[4] = {0, 1, 1, 0};
        double x[2] = {1, 0};
        EXPECT_EQ(gt::iidyn(A, x, 2, 1e-6, 100, c.base), 1);

        std::vector<std::string> files;
        // The recursive walk reports directories too, which is why "traces" itself is among the
        // expected names. Its order is unspecified, hence the sort.
        for (const auto& e : fs::recursive_directory_iterator(tmp.dir()))
            files.push_back(fs::relative(e.path(), tmp.dir()).generic_string());
        std::sort(files.begin(), files.end());
        EXPECT_EQ(files, c.files) << "base '" << c.base << "'";
        if (c.script.empty()) continue;

        const std::vector<std::string> script = read_lines(c.script);
        // The swap game from (1, 0) reaches equilibrium in one step, so there is one frame and one
        // block of five lines.
        ASSERT_EQ(script.size(), 5u);
        EXPECT_EQ(script[4], "plot '" + c.base + "_0.dat' with boxes lw 1");
    }
}

namespace {


}  // namespace

TEST(Iidyn, SameStepsAsThePlainAlgorithm) {
    // A small generator with unsigned 32-bit wraparound gives the same games on every platform.
    // Dropping the low 8 bits leaves 24, and dividing by 2^24 puts the result in [0, 1).
    std::uint32_t state = 12345;
    auto draw = [&] {
        state = state * 1664525u + 1013904223u;
        return (state >> 8) / 16777216.0;
    };
    for (int n : {1, 2, 7, 64, 301}) {
        // Sparse-ish symmetric payoffs in [0, 1] with a zero diagonal, as the matcher builds them.
        std::vector<double> A(n * n, 0.0);
        for (int i = 0; i < n; ++i)
            for (int j = i + 1; j < n; ++j) A[i * n + j] = A[j * n + i] = draw() < 0.3 ? std::exp(-4 * draw()) : 0;
        std::vector<double> start(n);
        for (double& v : start) v = 1.0 + 0.04 * draw() - 0.02;
        // The last tolerance, 0, leaves the iteration cap to bound the run: 4 * 64 + 10 = 266
        // steps for n = 64.
        for (double toll : {1e-13, 1e-4, 0.0}) {
            std::vector<double> x = start, y = start;
            const int steps = gt::iidyn(A.data(), x.data(), n, toll, 4 * n + 10, "");
            EXPECT_EQ(steps, iidyn_reference(A.data(), y.data(), n, toll, 4 * n + 10)) << n << " " << toll;
            // Comparing bytes is stricter than comparing doubles: it also tells 0.0 from -0.0. A
            // change in the solver's order of arithmetic can fail here even if the result is just
            // as accurate.
            EXPECT_EQ(std::memcmp(x.data(), y.data(), n * sizeof(double)), 0) << n << " " << toll;
        }
    }
}

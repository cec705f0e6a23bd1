#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "ostrel/iidyn.h"
#include "ostrel/message_sink.h"
#include "ostrel/replicator.h"
#include "stream_capture.h"

using namespace ostrel::gt;

namespace {

// Strategies 0 and 1 pay off only against each other.
const double kCross[4] = {0, 1, 1, 0};

// A ds_similarity over caller-owned vectors, as exp_iterate's driver sets it up.
struct replicator_state {
    std::vector<double> x, q, old_q, old_x;
    ds_similarity ds;
    replicator_state(const double* A, std::vector<double> x0)
        : x(std::move(x0)), q(x.size()), old_q(x.size()), old_x(x.size()) {
        ds.data = A;
        ds.x = x.data();
        ds.q = q.data();
        ds.old_q = old_q.data();
        ds.old_x = old_x.data();
        ds.active = static_cast<unsigned>(x.size());
        ds.init_iterate(0);
    }
};

}  // namespace

TEST(Repdyn, EquilibriumOnlyNormalises) {
    const double I[4] = {1, 0, 0, 1};
    double x[2] = {2, 2};
    EXPECT_EQ(repdyn(I, x, 2, 1e-6), 0);
    EXPECT_EQ(x[0], 0.5);
    EXPECT_EQ(x[1], 0.5);
}

TEST(Repdyn, StepsByRelativePayoff) {
    // (0.8, 0.2): payoffs (0.2, 0.8), average 0.32, one step lands on (0.5, 0.5).
    double x[2] = {0.8, 0.2};
    EXPECT_EQ(repdyn(kCross, x, 2, 1e-6), 1);
    EXPECT_NEAR(x[0], 0.5, 1e-15);
    EXPECT_NEAR(x[1], 0.5, 1e-15);
}

TEST(Repdyn, StopsAtOnceOnZeroOrUndefinedAveragePayoff) {
    // (1, 0) against kCross: average payoff 0 while strategy 1 earns 1 (Nash error 1).
    double x[2] = {1, 0};
    EXPECT_EQ(repdyn(kCross, x, 2, 1e-6), 0);
    EXPECT_EQ(x[0], 1.0);
    EXPECT_EQ(x[1], 0.0);

    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double A[4] = {nan, 1, 1, 0};
    double y[2] = {1, 1};
    EXPECT_EQ(repdyn(A, y, 2, 1e-6), 0);
    EXPECT_EQ(y[0], 0.5);
    EXPECT_EQ(y[1], 0.5);
}

TEST(RepdynV, ErrorRefersToPayoffsBeforeTheLastStep) {
    // toll 1 (squared 1): the first step (length^2 0.18) ends the loop. Against the
    // payoffs (0.2, 0.8) and average 0.32 of (0.8, 0.2), the new population
    // (0.5, 0.5) has terms min(0.5, 0.12) and -0.48.
    double x[2] = {0.8, 0.2};
    double error = -1;
    EXPECT_EQ(repdyn_v(kCross, x, 2, 1.0, error), 1);
    EXPECT_NEAR(x[0], 0.5, 1e-15);
    EXPECT_NEAR(error, std::sqrt(0.12 * 0.12 + 0.48 * 0.48), 1e-12);
}

TEST(RepdynV, AlwaysStepsOnceAndStopsOnStepLength) {
    const double I[4] = {1, 0, 0, 1};
    double x[2] = {0.5, 0.5};
    double error = -1;
    EXPECT_EQ(repdyn_v(I, x, 2, 1e-6, error), 1);
    EXPECT_EQ(error, 0.0);

    double y[2] = {0.8, 0.2};
    EXPECT_EQ(repdyn_v(kCross, y, 2, 1e-6, error), 2);
    EXPECT_NEAR(error, 0.0, 1e-12);
}

TEST(RepdynV, ZeroToleranceTakesNoStepAndMeasuresTheStart) {
    double x[2] = {2, 0};
    double error = -1;
    EXPECT_EQ(repdyn_v(kCross, x, 2, 0.0, error), 0);
    EXPECT_EQ(x[0], 1.0);
    EXPECT_EQ(error, 1.0);  // strategy 1 earns 1 against an average of 0
}

TEST(DsSimilarity, ExpStepBelowMinimumSpeedIsTheReplicatorStep) {
    const double A[9] = {0, 1, 2, 1, 0, 3, 2, 3, 0};
    replicator_state a(A, {0.2, 0.3, 0.5}), b(A, {0.2, 0.3, 0.5});
    double k = 0.5;
    const double ra = a.ds.exp_iterate(k, 0.5, 0.5);
    const double rb = b.ds.rep_iterate();
    EXPECT_EQ(ra, rb);
    EXPECT_EQ(a.x, b.x);
    EXPECT_EQ(a.q, b.q);
    EXPECT_EQ(a.ds.xAx, b.ds.xAx);
    EXPECT_EQ(k, 0.5);
}

TEST(DsSimilarity, RejectedStepsAreUndoneAndLowerKForGood) {
    // From (0.8, 0.2) the steps with k = 10 and k = 5 overshoot and lower the
    // average payoff; k = 2.5 raises it.
    replicator_state s(kCross, {0.8, 0.2});
    double k = 10;
    double res = 0;
    const std::string err = capture_cerr([&] { res = s.ds.exp_iterate(k, 0.01, 0.5); });
    EXPECT_EQ(err, "reduce k=5\nreduce k=2.5\n");
    EXPECT_EQ(k, 2.5);

    // Bit for bit the step a fresh state takes with k = 2.5 at once: the
    // rejected attempts left x, q and xAx as they were.
    replicator_state fresh(kCross, {0.8, 0.2});
    double k2 = 2.5;
    const std::string none = capture_cerr([&] { EXPECT_EQ(fresh.ds.exp_iterate(k2, 0.01, 0.5), res); });
    EXPECT_EQ(none, "");
    EXPECT_EQ(s.x, fresh.x);
    EXPECT_EQ(s.q, fresh.q);
    EXPECT_EQ(s.ds.xAx, fresh.ds.xAx);
    EXPECT_GT(s.ds.xAx, 0.32);
}

TEST(DsSimilarity, DecayThatDoesNotShrinkKEndsInAReplicatorStep) {
    replicator_state s(kCross, {0.8, 0.2}), rep(kCross, {0.8, 0.2});
    double k = 10;
    capture_cerr([&] { s.ds.exp_iterate(k, 0.01, 1.0); });
    rep.ds.rep_iterate();
    EXPECT_EQ(s.x, rep.x);
}

TEST(DsSimilarity, ConvergeRunsAtLeastOneStep) {
    replicator_state s(kCross, {0.8, 0.2}), once(kCross, {0.8, 0.2});
    std::pair<int, double> r;
    capture_cerr([&] { r = s.ds.exp_converge(1e30, 1, 10, 0.01, 0.5); });
    EXPECT_EQ(r.first, 1);
    double k = 10;
    double step = 0;
    capture_cerr([&] { step = once.ds.exp_iterate(k, 0.01, 0.5); });
    EXPECT_EQ(r.second, step);
    EXPECT_EQ(s.x, once.x);

    replicator_state capped(kCross, {0.8, 0.2});
    capture_cerr([&] { r = capped.ds.exp_converge(0.0, 1, 10, 0.01, 0.5); });
    EXPECT_EQ(r.first, 1);
}

TEST(ExpIterate, DriverUsesItsFixedScheduleAndConverges) {
    const double A[9] = {0, 1, 1, 1, 0, 3, 1, 3, 0};
    std::vector<double> x1 = {0.2, 0.3, 0.5}, x2 = x1, x3 = x1;
    int n1 = 0, n2 = 0;
    const std::string e1 = capture_cerr([&] { n1 = exp_iterate(A, x1.data(), 3, 1e-12, 500, 10.0, 0.5, 0.01); });
    const std::string e2 = capture_cerr([&] { n2 = exp_iterate(A, x2.data(), 3, 1e-12, 500, 0.3, 0.9, 1.0); });
    EXPECT_EQ(n1, n2);
    EXPECT_EQ(x1, x2);
    EXPECT_EQ(e1, e2);

    replicator_state s(A, x3);
    std::pair<int, double> r;
    capture_cerr([&] { r = s.ds.exp_converge(1e-12, 500, 10.0, static_cast<double>(0.01f), 0.5); });
    EXPECT_EQ(r.first, n1);
    EXPECT_EQ(s.x, x1);

    // The strongest tie, between 1 and 2 (payoff 3), takes the whole population.
    EXPECT_LT(n1, 500);
    EXPECT_NEAR(x1[0], 0.0, 1e-6);
    EXPECT_NEAR(x1[1], 0.5, 1e-6);
    EXPECT_NEAR(x1[2], 0.5, 1e-6);
}

TEST(ExpIterate, SpeedReductionsGoToTheGivenSink) {
    // From (0.8, 0.2) the first step rejects k = 10 and k = 5.
    std::vector<double> a = {0.8, 0.2}, b = a;
    int na = 0, nb = 0;
    const std::string console =
        capture_cerr([&] { na = exp_iterate(kCross, a.data(), 2, 1e-12, 50, 10.0, 0.5, 0.01); });
    ostrel::buffered_sink sink;
    const std::string none =
        capture_cerr([&] { nb = exp_iterate(kCross, b.data(), 2, 1e-12, 50, 10.0, 0.5, 0.01, sink); });
    EXPECT_EQ(console.rfind("reduce k=5\nreduce k=2.5\n", 0), 0u) << console;
    EXPECT_EQ(none, "");
    EXPECT_EQ(sink.err_text(), console);
    EXPECT_EQ(sink.out_text(), "");
    EXPECT_EQ(na, nb);
    EXPECT_EQ(a, b);
}

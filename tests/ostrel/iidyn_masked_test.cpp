#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <limits>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ostrel/iidyn.h"
#include "ostrel/message_sink.h"
#include "stream_capture.h"

using namespace ostrel::gt;

namespace {

// Elements 0 and 1 are tied to each other; element 2 is tied to nothing.
const std::vector<double> kPairAndLoner = {0, 1, 0, 1, 0, 0, 0, 0, 0};

}  // namespace

TEST(IidynMasked, SupportAndNearlyAsWellRewardedOutsidersJoin) {
    // Elements 0 and 1 form the equilibrium (average payoff 0.5); element 2 earns
    // c against it and joins exactly when c / 0.5 > 0.8.
    struct Case {
        double c;
        double joins;
    };
    for (const Case& t : {Case{0.45, 1.0}, Case{0.35, 0.0}}) {
        SCOPED_TRACE(t.c);
        const double A[9] = {0, 1, t.c, 1, 0, t.c, t.c, t.c, 0};
        double x[3] = {1.0 / 3, 1.0 / 3, 1.0 / 3};
        const bool mask[3] = {false, false, false};
        EXPECT_EQ(iidyn_m(A, x, 3, 1e-7, mask), 1);
        EXPECT_EQ(x[0], 1.0);
        EXPECT_EQ(x[1], 1.0);
        EXPECT_EQ(x[2], t.joins);
    }
}

TEST(IidynMasked, ExcludedStrategiesAreNeverRead) {
    // Row and column 1 hold values that would poison every sum they entered.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double A[9] = {0, nan, 1, nan, nan, nan, 1, nan, 0};
    double x[3] = {0.2, nan, 0.8};
    const bool mask[3] = {false, true, false};
    iidyn_m(A, x, 3, 1e-7, mask);
    EXPECT_EQ(x[0], 1.0);
    EXPECT_EQ(x[2], 1.0);
}

TEST(IidynMasked, SelectStrategyIgnoresExcludedPositions) {
    // Strategy 1 would be the best (and the worst) if it took part.
    const double Ax[3] = {1.0, 100.0, 0.5};
    const double x[3] = {0.5, 0.0, 0.5};
    const bool mask[3] = {false, true, false};
    double delta = 0;
    int idx = -1;
    const double err = selectStrategy_m(Ax, x, 3, delta, idx, mask);
    // xAx = 0.75: the infective strategy 0 (+0.25) ties with the co-strategy 2 (-0.25).
    EXPECT_EQ(idx, 0);
    EXPECT_DOUBLE_EQ(delta, 0.25);
    EXPECT_DOUBLE_EQ(err, 0.25 * 0.25 + 0.25 * 0.25);
}

TEST(Clustering, PairAndLonerRepresentativesAndConsoleLines) {
    int clusters[3] = {7, 7, 7};
    int rounds = 0;
    const std::string out = capture_stdout([&] { rounds = clustering(kPairAndLoner.data(), clusters, 3, 3); });
    EXPECT_EQ(out,
              "cluster 0 iter=1 size=2\n"
              "cluster 1 iter=0 size=0\n"
              "cluster 2 iter=0 size=0\n");
    EXPECT_EQ(rounds, 3);
    EXPECT_EQ(clusters[0], 0);
    EXPECT_EQ(clusters[1], -1);
    EXPECT_EQ(clusters[2], -1);

    // The same lines, and only there, when the caller gives a sink.
    ostrel::buffered_sink sink;
    EXPECT_EQ(capture_stdout([&] { clustering(kPairAndLoner.data(), clusters, 3, 3, sink); }), "");
    EXPECT_EQ(sink.out_text(), out);
    EXPECT_EQ(sink.err_text(), "");
}

TEST(Clustering, PairAndLonerLabelsWithoutReassignment) {
    int labels[3] = {7, 7, 7};
    int result = 0;
    const std::string out = capture_stdout([&] { result = clustering_noreass(kPairAndLoner.data(), labels, 3, 3); });
    EXPECT_EQ(out, "");
    EXPECT_EQ(result, 4);
    EXPECT_EQ(labels[0], 1);
    EXPECT_EQ(labels[1], 1);
    EXPECT_EQ(labels[2], 0);
}

TEST(Clustering, NoRoundForNoClustersOrNoElements) {
    int clusters[3] = {7, 7, 7};
    std::string out = capture_stdout([&] {
        EXPECT_EQ(clustering(kPairAndLoner.data(), clusters, 3, 0), 0);
        EXPECT_EQ(clustering(kPairAndLoner.data(), clusters, 3, -2), 0);
        EXPECT_EQ(clustering(nullptr, clusters, 0, 3), 0);
    });
    EXPECT_EQ(out, "");
    EXPECT_EQ(clusters[0], 7);

    int labels[3] = {7, 7, 7};
    EXPECT_EQ(clustering_noreass(kPairAndLoner.data(), labels, 3, 0), 1);
    for (int l : labels) EXPECT_EQ(l, 0);
    EXPECT_EQ(clustering_noreass(nullptr, labels, 0, 3), 1);
}

TEST(Clustering, InterleavedBlocksArePeeledStrongestFirst) {
    // Block {0, 2, 4} (average payoff 2/3 at its barycentre) beats block {1, 3}
    // (1/2); members are interleaved so the representative is the lowest index.
    const int n = 5;
    std::vector<double> A(n * n, 0.0);
    auto tie = [&](int i, int j) { A[i * n + j] = A[j * n + i] = 1.0; };
    tie(0, 2);
    tie(0, 4);
    tie(2, 4);
    tie(1, 3);

    int clusters[4] = {7, 7, 7, 7};
    int rounds = 0;
    const std::string out = capture_stdout([&] { rounds = clustering(A.data(), clusters, n, 4); });
    EXPECT_EQ(rounds, 2);  // nothing is left after two rounds
    EXPECT_EQ(clusters[0], 0);
    EXPECT_EQ(clusters[1], 1);
    EXPECT_EQ(clusters[2], 7);
    EXPECT_TRUE(std::regex_match(out, std::regex("cluster 0 iter=\\d+ size=3\ncluster 1 iter=\\d+ size=2\n"))) << out;

    int labels[n];
    EXPECT_EQ(clustering_noreass(A.data(), labels, n, 4), 3);
    const int expected[n] = {1, 2, 1, 2, 1};
    for (int j = 0; j < n; j++) EXPECT_EQ(labels[j], expected[j]) << j;

    // With room for one round only, the second block stays unassigned.
    EXPECT_EQ(clustering_noreass(A.data(), labels, n, 1), 2);
    const int first_only[n] = {1, 0, 1, 0, 1};
    for (int j = 0; j < n; j++) EXPECT_EQ(labels[j], first_only[j]) << j;
}

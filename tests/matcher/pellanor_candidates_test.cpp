/*
 * Checks the steps that lead from keypoint descriptors to a payoff matrix: squared distances, the
 * choice of candidate associations, the similarity each candidate implies, and the compatibility
 * of two candidates. Candidate selection and compatibility are reached through
 * pellanor_test_access on a matcher whose output goes to string streams, so the printed statistics
 * can be tested too. Small hand-made sets give results that can be worked out on paper, while the
 * fast distance and payoff routines are held bit for bit to their reference versions. Similarities
 * have to be set on the candidates before compatibilities or payoffs are computed from them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "matcher/byte_descriptors.h"
#include "io/input_files.h"
#include "classic/pellanor.h"
#include "matcher/pellanor_association.h"
#include "matcher/pellanor_candidates.h"
#include "pellanor_test_access.h"

namespace {

feature make_feature(float x, float y, float scale, float ori, std::vector<double> descr, int index) {
    feature f(x, y, index);
    f.scale = scale;
    f.ori = ori;
    f.descr = std::move(descr);
    return f;
}

// One-value descriptors, so that every squared distance is easy to read off.
feature_set descriptor_set(const std::vector<double>& values) {
    feature_set set;
    for (std::size_t k = 0; k < values.size(); ++k)
        set.push_back(make_feature(10.0f * k, 5.0f * k, 1.0f, 0.0f, {values[k]}, static_cast<int>(k)));
    return set;
}

struct quiet_matcher {
    pellanor m;
    std::ostringstream out, err;
    quiet_matcher() { m.set_streams(out, err); }
};

// Keeps the order of the associations, so comparing the result tests the order of the candidates
// as well as their choice.
std::vector<std::pair<int, int>> pairs_of(const std::vector<association>& as) {
    std::vector<std::pair<int, int>> p;
    for (const association& a : as) p.emplace_back(a.source, a.target);
    return p;
}

// A failed read is recorded as a test failure but the set is still returned, because the ASSERT
// macros cannot be used in a function that returns a value.
feature_set load_sample(const std::string& name) {
    feature_set set;
    std::string error;
    EXPECT_TRUE(read_key_file(std::string(PELLANOR_SOURCE_DIR) + "/data/sample/" + name, set, error)) << error;
    return set;
}

}  // namespace

// Targets 0, 100, 200, 300, 1000, 3; sources 1, 101, 202, 150, 600.
// Nearest distances 1, 1, 4, 2500 (a tie between targets 1 and 2) and 90000.
class CreateStrategies : public ::testing::Test {
protected:
    feature_set from = descriptor_set({1, 101, 202, 150, 600});
    feature_set to = descriptor_set({0, 100, 200, 300, 1000, 3});
    quiet_matcher q;

    // Clears the captured text first, so `q.out` holds the lines of the latest run only. The
    // vector starts empty here, which is why the returned count must equal its size.
    std::vector<association> run(int neighbors, double beta = 2.0) {
        q.m.set_neighbors(neighbors);
        q.out.str("");
        std::vector<association> as;
        const std::size_t n = pellanor_test_access::create_strategies(q.m, from, to, as, 2.0, beta);
        EXPECT_EQ(n, as.size());
        return as;
    }
};

TEST_F(CreateStrategies, StatisticsCutOffsAndOrder) {
    // Source 4 is no good match (90000 is above twice the first deviation) and
    // stays out; source 0 also gets target 5 (distance 4 < 2 * 626.5); source 3
    // takes the lower-numbered of its two equally near targets.
    const std::vector<association> as = run(5);
    // Source 3 keeps its nearest target at distance 2500 although that is above 2 * 626.5 = 1253.
    // That bound applies to further neighbours, so target 2, at the same 2500, is left out.
    EXPECT_EQ(pairs_of(as), (std::vector<std::pair<int, int>>{{0, 0}, {0, 5}, {1, 1}, {2, 2}, {3, 1}}));
    // The first line covers all five nearest distances, 92506 / 5 = 18501.2; the second leaves out
    // the 90000, 2506 / 4 = 626.5. The last line sets the candidates found against sources times
    // neighbours, 5 * 5.
    EXPECT_EQ(q.out.str(), "mean 18501.2 stdev 39983.7\nmean 626.5 stdev 1249\n5 <= 25\n");

    EXPECT_EQ(pairs_of(run(1)), (std::vector<std::pair<int, int>>{{0, 0}, {1, 1}, {2, 2}, {3, 1}}));
    // Picks out the last line: the search starts before the final newline and so finds the one
    // that ends the line before.
    EXPECT_EQ(q.out.str().substr(q.out.str().rfind('\n', q.out.str().size() - 2) + 1), "4 <= 5\n");
}

TEST_F(CreateStrategies, NearestMustPassBeforeFurtherNeighboursCount) {
    // With a huge beta every further neighbour of an accepted source joins, but
    // source 4 still contributes nothing: its nearest distance fails 5 * mean.
    const std::vector<association> as = run(6, 1000.0);
    for (const association& a : as) EXPECT_NE(a.source, 4);
    // The accepted source closest to target 4 is 202, at 798 * 798 = 636804, which is still above
    // 1000 * 626.5 = 626500.
    EXPECT_EQ(as.size(), 4u * 5u);  // target 4 is beyond 1000 * mean for all
    EXPECT_EQ(as[0].target, 0);  // nearest first, then by ascending distance
    EXPECT_EQ(as[1].target, 5);
    EXPECT_EQ(as[2].target, 1);
}

TEST_F(CreateStrategies, AppendsToTheCallersVector) {
    std::vector<association> as(1, association(7, 7));
    q.m.set_neighbors(1);
    // The result is the size of the whole vector, not the number added: one entry was there and
    // four are new.
    EXPECT_EQ(pellanor_test_access::create_strategies(q.m, from, to, as, 2.0, 2.0), 5u);
    EXPECT_EQ(as[0].source, 7);
}

// With one source the deviation is not a number, and as comparisons with NaN are false, even a
// nearest distance of 1 is not accepted. The second statistics then cover no values, so their mean
// is NaN as well.
TEST(CreateStrategiesEdge, SingleSourceGivesNoCandidatesAndNanStatistics) {
    quiet_matcher q;
    std::vector<association> as;
    EXPECT_EQ(pellanor_test_access::create_strategies(q.m, descriptor_set({1}), descriptor_set({0, 5}), as, 2.0, 2.0),
              0u);
    std::istringstream lines(q.out.str());
    std::string l1, l2, l3;
    std::getline(lines, l1);
    std::getline(lines, l2);
    std::getline(lines, l3);
    EXPECT_EQ(l1.rfind("mean 1 stdev ", 0), 0u) << l1;
    // Searched for rather than compared whole, because platforms differ in whether they print a
    // sign before "nan".
    EXPECT_NE(l1.find("nan"), std::string::npos) << l1;
    EXPECT_NE(l2.find("nan"), std::string::npos) << l2;
    EXPECT_EQ(l2.substr(l2.size() - 8), " stdev 0") << l2;
    // The neighbour count is not set in this test, so the 5 is the matcher's default times one
    // source.
    EXPECT_EQ(l3, "0 <= 5");
}

TEST(CreateStrategiesEdge, ShortDescriptorsGiveNoCandidates) {
    quiet_matcher q;
    feature_set from = descriptor_set({1, 2, 3});
    from[0].descr = {1, 2};  // sets the length to 2; the others have 1
    std::vector<association> as;
    EXPECT_EQ(pellanor_test_access::create_strategies(q.m, from, descriptor_set({0, 5}), as, 2.0, 2.0), 0u);
}

TEST(NearestFeatures, SortedPositionsAndErrors) {
    const feature f = make_feature(0, 0, 1, 0, {0}, 0);
    const feature_set targets = descriptor_set({2, 1, 3});  // distances 4, 1, 9
    // Longer than the first result and filled with a value that is no valid position, to show that
    // old contents are replaced and not added to.
    std::vector<int> neighs = {42, 42, 42, 42};
    pellanor::get_nearest_features(f, targets, neighs, 2);
    EXPECT_EQ(neighs, (std::vector<int>{1, 0}));
    // Asking for more neighbours than there are targets gives all the targets, nearest first.
    pellanor::get_nearest_features(f, targets, neighs, 10);
    EXPECT_EQ(neighs, (std::vector<int>{1, 0, 2}));

    neighs = {42};
    // Written as try and catch because the message is tested as well as the type; without
    // ADD_FAILURE a call that throws nothing would pass unnoticed.
    for (int n : {0, -3}) {
        try {
            pellanor::get_nearest_features(f, targets, neighs, n);
            ADD_FAILURE() << "no exception for " << n;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Asking for a zero or negative amount of neighboring features.");
        }
    }
    EXPECT_THROW(pellanor::get_nearest_features(f, feature_set(), neighs, 3), std::runtime_error);
    // The vector is untouched after all three failed calls, so a caller keeps its earlier result
    // when an exception is thrown.
    EXPECT_EQ(neighs, (std::vector<int>{42}));
}

TEST(DescriptorDistances, FastKernelIsBitIdenticalToTheReference) {
    std::mt19937 gen(5);
    // Takes the generator by reference, so successive calls continue one sequence and the two sets
    // of a case differ. Rounding down a value from [0, 256) gives the whole numbers 0 to 255,
    // which fit a byte.
    auto random_set = [&](std::size_t n, std::size_t D, bool integers, double range) {
        feature_set set(n);
        std::uniform_real_distribution<double> u(0.0, range);
        for (feature& f : set) {
            f.descr.resize(D);
            for (double& v : f.descr) v = integers ? std::floor(u(gen)) : u(gen);
        }
        return set;
    };
    struct {
        std::size_t nm, nt, D;
        bool integers;
        double range;
    } cases[] = {
        {37, 45, 128, true, 256},    // SIFT-like
        {9, 7, 13, true, 256},       // length not a multiple of the vector width
        {5, 6, 128, false, 256},     // fractional values take the plain loop
        {4, 5, 128, true, 16000},    // sums beyond 31 bits take the plain loop
        {3, 4, 0, true, 256},        // empty descriptors
    };
    for (const auto& c : cases) {
        const feature_set a = random_set(c.nm, c.D, c.integers, c.range);
        const feature_set b = random_set(c.nt, c.D, c.integers, c.range);
        // The two buffers start with different values, neither possible as a squared distance, so
        // an entry that both routines failed to write would show up as a difference.
        std::vector<double> fast(c.nm * c.nt, -1), ref(c.nm * c.nt, -2);
        descriptor_distances(a, b, c.D, fast.data());
        descriptor_distances_reference(a, b, c.D, ref.data());
        // Compares the bytes, which is stricter than ==: 0.0 and -0.0 would count as different.
        EXPECT_EQ(std::memcmp(fast.data(), ref.data(), fast.size() * sizeof(double)), 0) << c.nm << "x" << c.nt;
    }
}

TEST(Similarity, MapsSourceOntoTarget) {
    feature_set from = {make_feature(10, 0, 1, 0, {}, 0), make_feature(3, 4, 1.5f, 0.25f, {}, 1)};
    // Scale 2 and a quarter turn take (10, 0) to (0, 20), so no translation is left. The angle is
    // a float, about 4.4e-8 off the true value; multiplied by 2 * 10 that leaves roughly 9e-7 in
    // delta_x, hence the wider tolerance there.
    feature_set to = {make_feature(0, 20, 2, static_cast<float>(3.14159265358979323846 / 2), {}, 0),
                      make_feature(3, 4, 1.5f, 0.25f, {}, 1)};
    association a(0, 0);
    set_similarity(a, from, to);
    EXPECT_EQ(a.delta_scale, 2);
    EXPECT_NEAR(a.cos_alpha, 0, 1e-7);
    EXPECT_NEAR(a.sin_alpha, 1, 1e-12);
    EXPECT_NEAR(a.delta_x, 0, 1e-5);
    EXPECT_NEAR(a.delta_y, 0, 1e-12);

    association same(1, 1);  // identical keypoints: the identity
    set_similarity(same, from, to);
    EXPECT_EQ(same.cos_alpha, 1);
    EXPECT_EQ(same.sin_alpha, 0);
    EXPECT_EQ(same.delta_scale, 1);
    EXPECT_EQ(same.delta_x, 0);
    EXPECT_EQ(same.delta_y, 0);

    // `to` holds two keypoints, so index 5 must be refused rather than read.
    association outside(0, 5);
    EXPECT_THROW(set_similarity(outside, from, to), std::out_of_range);
}

TEST(Compatibility, KernelOfTheWorseTransferError) {
    // Keypoints: sources (0,0), (10,0), (20,5); targets (0,0), (13,4), (0,0) again.
    feature_set f1 = {make_feature(0, 0, 1, 0, {}, 0), make_feature(10, 0, 1, 0, {}, 1),
                      make_feature(20, 5, 1, 0, {}, 2)};
    // Targets 1 and 2 are sources 1 and 2 moved by (3, 4), while target 0 lies exactly on source
    // 0.
    feature_set f2 = {make_feature(0, 0, 1, 0, {}, 0), make_feature(13, 4, 1, 0, {}, 1),
                      make_feature(23, 9, 1, 0, {}, 2)};
    auto cand = [&](int s, int t) {
        association a(s, t);
        set_similarity(a, f1, f2);
        return a;
    };
    quiet_matcher q;
    // The identity of a1 leaves source 1 at (10, 0), while its target is at (13, 4): 9 + 16 = 25.
    // The expected exp(-0.25) therefore implies a default lambda of 0.01.
    const association a1 = cand(0, 0), a2 = cand(1, 1), a3 = cand(2, 2);
    // Identity against a translation by (3, 4): error 25.
    EXPECT_DOUBLE_EQ(pellanor_test_access::get_compatibility(q.m, a1, a2, f1, f2), std::exp(-0.25));
    EXPECT_NEAR(pellanor_test_access::get_compatibility(q.m, a1, a2, f1, f2), 0.7788, 1e-4);
    EXPECT_EQ(pellanor_test_access::get_compatibility(q.m, a2, a1, f1, f2),
              pellanor_test_access::get_compatibility(q.m, a1, a2, f1, f2));
    // Both translations by (3, 4): one similarity.
    EXPECT_EQ(pellanor_test_access::get_compatibility(q.m, a2, a3, f1, f2), 1.0);
    // Shared source or target: rivals, however well they agree.
    EXPECT_EQ(pellanor_test_access::get_compatibility(q.m, a2, cand(1, 2), f1, f2), 0.0);
    EXPECT_EQ(pellanor_test_access::get_compatibility(q.m, a1, cand(2, 0), f1, f2), 0.0);
    EXPECT_EQ(pellanor_test_access::get_compatibility(q.m, a1, a1, f1, f2), 0.0);

    // With lambda 0 the exponent is 0 whatever the error, so the pair that gave 0.7788 now gives
    // 1.
    q.m.set_payoff_lambda_affine(0.0);
    EXPECT_EQ(pellanor_test_access::get_compatibility(q.m, a1, a2, f1, f2), 1.0);
}

TEST(PayoffFill, FastFillIsBitIdenticalToTheReference) {
    // exp() below the skip threshold is exactly 0, which the fast fill relies on.
    for (double x = -746.0; x > -1200.0; x -= 0.0137) ASSERT_EQ(std::exp(x), 0.0) << x;

    const feature_set from = load_sample("adamA.key");
    const feature_set to = load_sample("adamB.key");
    quiet_matcher q;
    std::vector<association> as;
    const std::size_t n = pellanor_test_access::create_strategies(q.m, from, to, as, 2.0, 2.0);
    ASSERT_GT(n, 100u);
    // Both fills work from these similarities, so they are set for every candidate first.
    for (association& a : as) set_similarity(a, from, to);
    // The lambdas move the point where exp() reaches 0: with 1.0 a squared error of 746 is enough,
    // with 0.01 it takes 74600, and with 0.0 no error is large enough.
    for (double lambda : {0.01, 0.001, 1.0, 0.0}) {
        std::vector<double> fast(n * n, 0.0), ref(n * n, 0.0);
        fill_payoffs(as, from, to, lambda, fast.data());
        fill_payoffs_reference(as, from, to, lambda, ref.data());
        EXPECT_EQ(std::memcmp(fast.data(), ref.data(), n * n * sizeof(double)), 0) << lambda;
    }
}

// The four-source byte kernel (on whichever vector width the CPU has) gives
// the integer sums of squared differences, as the one-source loop does.
TEST(ByteDescriptors, FourSourcesGiveTheExactSums) {
    std::mt19937 gen(7);
    // Target counts below, at and beyond the kernel's sweep of 16 targets.
    const struct {
        // 37 targets make two full sweeps with five left over, and 33 leave a single one.
        std::size_t D;
        int targets;
    } cases[] = {{128, 7}, {5, 16}, {200, 37}, {128, 33}};
    for (const auto& c : cases) {
        const std::size_t D = c.D;
        feature_set a, b;
        for (int k = 0; k < 8; ++k) {
            feature f(0, 0, k);
            for (std::size_t d = 0; d < D; ++d) f.descr.push_back(static_cast<double>(gen() % 256));
            // Against the all-zero target 2 this source gives D * 255 * 255, at most 200 * 65025 =
            // 13005000, which fits the 32-bit sums. Against the last target, all 255 as well, it
            // gives 0.
            if (k == 1) std::fill(f.descr.begin(), f.descr.end(), 255.0);  // the largest sums
            a.push_back(f);
        }
        for (int k = 0; k < c.targets; ++k) {
            feature f(0, 0, k);
            for (std::size_t d = 0; d < D; ++d) f.descr.push_back(static_cast<double>(gen() % 256));
            if (k == 2) std::fill(f.descr.begin(), f.descr.end(), 0.0);
            if (k == c.targets - 1) std::fill(f.descr.begin(), f.descr.end(), 255.0);
            b.push_back(f);
        }
        byte_descriptors pa, pb;
        // Packing must succeed here, as each value is a whole number from 0 to 255.
        ASSERT_TRUE(pack_byte_descriptors(a, D, pa));
        ASSERT_TRUE(pack_byte_descriptors(b, D, pb));
        interleave_as_targets(pb);
        // The eight sources form two groups of four; starting at row 4 shows that the kernel
        // honours its row offset.
        for (std::size_t row : {std::size_t(0), std::size_t(4)}) {
            // `four` holds one block of b.size() sums per source, so source s and target j meet at
            // s * b.size() + j.
            std::vector<std::int32_t> four(4 * b.size()), one(b.size());
            byte_distances_4(pa, row, pb, four.data());
            for (int s = 0; s < 4; ++s) {
                byte_distances_1(pa, row + s, pb, one.data());
                for (std::size_t j = 0; j < b.size(); ++j) {
                    // Whole numbers of this size are exact in a double, so the sum can be cast and
                    // compared without a tolerance.
                    double expect = 0;
                    for (std::size_t d = 0; d < D; ++d) {
                        const double diff = a[row + s].descr[d] - b[j].descr[d];
                        expect += diff * diff;
                    }
                    EXPECT_EQ(four[s * b.size() + j], static_cast<std::int32_t>(expect)) << D << " " << row + s << " " << j;
                    EXPECT_EQ(one[j], four[s * b.size() + j]);
                }
            }
        }
    }
}

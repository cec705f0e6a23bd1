// The game's bounded candidate subset: at most the budget, in the candidates'
// order, spread over the first image, the most distinctive of each region first.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "matcher/candidate_spread.h"
#include "two_view_scene.h"

namespace {

const double inf = std::numeric_limits<double>::infinity();

// Sources, their nearest two targets and the candidate list, built together.
struct fixture {
    feature_set from;
    descriptor_neighbours neighbours;
    std::vector<association> candidates;

    fixture() { neighbours.length = 128; }

    // A source at (x, y) whose nearest target is `nearest`, at squared
    // distances d1 and d2 from its nearest two targets.
    int source(double x, double y, int nearest, double d1, double d2) {
        const int s = static_cast<int>(from.size());
        from.emplace_back(static_cast<float>(x), static_cast<float>(y), s);
        nearest_two_table& t = neighbours.of_from;
        t.first.push_back(nearest);
        t.second.push_back(nearest + 1);
        t.d_first.push_back(d1);
        t.d_second.push_back(d2);
        return s;
    }
    // A source with the ratio sqrt(d1 / d2) = `ratio` and a candidate to its nearest target.
    int candidate_with_ratio(double x, double y, double ratio) {
        const int s = source(x, y, 1000 + static_cast<int>(from.size()), ratio * ratio * 100, 100);
        candidates.emplace_back(s, neighbours.of_from.first[s]);
        return s;
    }
};

bool same(const std::vector<association>& a, const std::vector<association>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k)
        if (a[k].source != b[k].source || a[k].target != b[k].target) return false;
    return true;
}

// Whether `kept` is `all` with some candidates left out (each candidate is a
// distinct source-target pair in these fixtures).
bool is_subsequence(const std::vector<association>& kept, const std::vector<association>& all) {
    std::size_t k = 0;
    for (const association& a : all)
        if (k < kept.size() && a.source == kept[k].source && a.target == kept[k].target) ++k;
    return k == kept.size();
}

std::set<int> kept_sources(const std::vector<association>& kept) {
    std::set<int> out;
    for (const association& a : kept) out.insert(a.source);
    return out;
}

}  // namespace

TEST(CandidateSpread, WithinTheBudgetNothingChanges) {
    fixture f;
    for (int k = 0; k < 10; ++k) f.candidate_with_ratio(10 * k, 5 * k, 0.9 - 0.05 * k);
    for (const std::size_t budget : {std::size_t(10), std::size_t(11), std::size_t(1000)}) {
        std::vector<association> c = f.candidates;
        keep_spread_candidates(c, f.from, f.neighbours, budget);
        EXPECT_TRUE(same(c, f.candidates)) << budget;
    }
}

TEST(CandidateSpread, KeepsExactlyTheBudgetAsASubsequenceAndTheSameEachTime) {
    // Several candidates per source, sources anywhere (a few off the image,
    // at non-finite positions), neighbours recorded or not.
    two_view_scene::lcg_source rng(3);
    fixture f;
    for (int s = 0; s < 300; ++s) {
        const double x = s % 37 == 0 ? std::nan("") : rng.uniform(0, 1000), y = rng.uniform(0, 700);
        const double d1 = std::floor(rng.uniform(0, 5000)), d2 = d1 + std::floor(rng.uniform(0, 5000));
        f.source(x, y, static_cast<int>(rng.uniform(0, 50)), d1, d2);
    }
    for (int k = 0; k < 900; ++k) {
        const int s = static_cast<int>(rng.uniform(0, 300));
        const int t = k % 3 == 0 ? f.neighbours.of_from.first[s] : 100 + k;
        bool repeated = false;
        for (const association& a : f.candidates) repeated = repeated || (a.source == s && a.target == t);
        if (!repeated) f.candidates.emplace_back(s, t);
    }
    descriptor_neighbours none;
    for (const descriptor_neighbours* n : {&f.neighbours, &none})
        for (const std::size_t budget : {std::size_t(0), std::size_t(1), std::size_t(37), std::size_t(400),
                                         f.candidates.size() - 1}) {
            const std::string what = std::string(n == &none ? "no neighbours" : "neighbours") + ", budget " +
                                     std::to_string(budget);
            std::vector<association> c = f.candidates;
            keep_spread_candidates(c, f.from, *n, budget);
            ASSERT_EQ(c.size(), budget) << what;
            EXPECT_TRUE(is_subsequence(c, f.candidates)) << what;
            // A source's further candidates come after its first one, which
            // shares their cell: none is kept without it.
            std::set<int> first_seen;
            std::set<std::pair<int, int>> kept;
            for (const association& a : c) kept.insert({a.source, a.target});
            for (const association& a : f.candidates) {
                if (first_seen.insert(a.source).second) {
                    const bool first_kept = kept.count({a.source, a.target}) > 0;
                    for (const association& b : c)
                        if (b.source == a.source && b.target != a.target) {
                            EXPECT_TRUE(first_kept) << what << ": source " << a.source;
                        }
                }
            }
            std::vector<association> again = f.candidates;
            keep_spread_candidates(again, f.from, *n, budget);
            EXPECT_TRUE(same(again, c)) << what;
        }
}

TEST(CandidateSpread, SparseRegionsKeepTheirsWhileDenseOnesGiveUpTheirWeakest) {
    // Two dense clusters of very distinctive candidates, each at one position
    // (so within one cell), and a sparse region of the least distinctive
    // ones: keeping the best 60 overall would drop the whole sparse region.
    fixture f;
    std::vector<int> cluster_a, cluster_b, sparse;
    for (int k = 0; k < 150; ++k) {
        // Ratios 0.05 ... 0.65, interleaved between the clusters and shuffled in order.
        const double ratio = 0.05 + 0.004 * ((k * 37) % 150);
        cluster_a.push_back(f.candidate_with_ratio(80, 90, ratio));
        cluster_b.push_back(f.candidate_with_ratio(900, 620, ratio + 0.001));
        if (k % 12 == 0) {
            const int j = k / 12;
            sparse.push_back(f.candidate_with_ratio(300 + 150 * (j % 4), 150 + 160 * (j / 4), 0.95));
        }
    }
    ASSERT_EQ(sparse.size(), 13u);
    const std::size_t budget = 60;
    std::vector<association> c = f.candidates;
    keep_spread_candidates(c, f.from, f.neighbours, budget);
    ASSERT_EQ(c.size(), budget);
    EXPECT_TRUE(is_subsequence(c, f.candidates));

    const std::set<int> kept = kept_sources(c);
    for (const int s : sparse) EXPECT_TRUE(kept.count(s)) << "sparse source " << s << " dropped";
    // Each cluster keeps its most distinctive candidates, and they give up alike.
    std::size_t kept_a = 0, kept_b = 0;
    for (const std::vector<int>* cluster : {&cluster_a, &cluster_b}) {
        double worst_kept = 0, best_dropped = inf;
        for (const int s : *cluster) {
            const double r = f.neighbours.of_from.d_first[s] / f.neighbours.of_from.d_second[s];
            if (kept.count(s)) {
                worst_kept = std::fmax(worst_kept, r);
                (cluster == &cluster_a ? kept_a : kept_b)++;
            } else {
                best_dropped = std::fmin(best_dropped, r);
            }
        }
        EXPECT_LT(worst_kept, best_dropped);
    }
    EXPECT_GE(kept_a, 10u);
    EXPECT_LE(kept_a > kept_b ? kept_a - kept_b : kept_b - kept_a, 1u) << kept_a << " and " << kept_b;
}

TEST(CandidateSpread, WithinACellTheMostDistinctiveWin) {
    // Every source at one position: one cell, where the rank alone decides.
    struct entry {
        const char* name;
        double d1, d2;     // the source's nearest two targets
        bool to_nearest;   // the candidate goes to the nearest target
        bool second_of_source;  // a further candidate of the previous entry's source
    };
    struct rank_case {
        const char* name;
        std::vector<entry> entries;
        std::size_t budget;
        std::vector<int> kept;  // entries kept, in order
    };
    const rank_case cases[] = {
        {"smaller ratio first",
         {{"0.9", 81, 100, true, false}, {"0.3", 9, 100, true, false}, {"0.6", 36, 100, true, false}},
         2,
         {1, 2}},
        {"a source's further candidate after every first one",
         {{"0.1", 1, 100, true, false}, {"its second", 1, 100, false, true}, {"0.9", 81, 100, true, false}},
         2,
         {0, 2}},
        {"a first candidate to another than the nearest target ranks as ratio 1",
         {{"not nearest", 1, 100, false, false}, {"0.95", 90.25, 100, true, false}, {"0.1", 1, 100, true, false},
          {"its second", 1, 100, false, true}},
         2,
         {1, 2}},
        {"... but before any further candidate",
         {{"not nearest", 1, 100, false, false}, {"0.1", 1, 100, true, false}, {"its second", 1, 100, false, true}},
         2,
         {0, 1}},
        {"a lone target (no second nearest) is the most distinctive",
         {{"0.2", 4, 100, true, false}, {"lone", 50, inf, true, false}, {"0.5", 25, 100, true, false}},
         1,
         {1}},
        {"ties keep the candidate order",
         {{"0.5 a", 25, 100, true, false}, {"0.5 b", 25, 100, true, false}, {"0.5 c", 25, 100, true, false}},
         2,
         {0, 1}},
    };
    for (const rank_case& rc : cases) {
        fixture f;
        int previous = -1;
        for (const entry& e : rc.entries) {
            if (e.second_of_source) {
                f.candidates.emplace_back(previous, 7);
                continue;
            }
            previous = f.source(250, 250, 3 * static_cast<int>(f.from.size()), e.d1, e.d2);
            f.candidates.emplace_back(previous, e.to_nearest ? f.neighbours.of_from.first[previous] : 5000 + previous);
        }
        std::vector<association> c = f.candidates;
        keep_spread_candidates(c, f.from, f.neighbours, rc.budget);
        std::vector<association> expected;
        for (const int k : rc.kept) expected.push_back(f.candidates[k]);
        std::string got;
        for (const association& a : c) got += " (" + std::to_string(a.source) + "," + std::to_string(a.target) + ")";
        EXPECT_TRUE(same(c, expected)) << rc.name << "; kept" << got;
    }
}

TEST(CandidateSpread, TwoTargetsEquallyNearRankAsTheLeastDistinctive) {
    // A source whose nearest two targets are both at distance 0 (a duplicated
    // keypoint of the second image) is as ambiguous as a source can be: the
    // ratio test refuses it everywhere else (0 < r * 0 fails). Ranking it as
    // the most distinctive keeps it over a clearly distinctive source.
    fixture f;
    f.source(250, 250, 10, 0, 0);
    f.candidates.emplace_back(0, 10);
    f.source(250, 250, 20, 1, 100);  // ratio 0.1
    f.candidates.emplace_back(1, 20);
    std::vector<association> c = f.candidates;
    keep_spread_candidates(c, f.from, f.neighbours, 1);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].source, 1) << "the source with two targets at distance 0 was kept over a ratio of 0.1";
}

// Affine game-theoretic matching: groups of candidate matches that agree on one
// similarity, extracted one after another by infection-immunization dynamics.
#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>
#include <new>
#include <string>

#include <boost/shared_array.hpp>

#include "ostrel/iidyn.h"
#include "pellanor.h"
#include "pellanor_association.h"
#include "pellanor_candidates.h"
#include "pellanor_game.h"

namespace {

// Whether an r x c matrix of doubles fits within max_bytes (false on overflow).
bool fits(std::size_t r, std::size_t c, std::size_t max_bytes) {
    // An empty matrix always fits, and returning here also keeps r out of the division below when
    // it is zero.
    if (r == 0 || c == 0) return true;
    // Dividing the limit avoids a product that could wrap. With a 64-bit size_t and r = 2^31 the
    // bound is 2^30 - 1; c = 2^30 would turn r * c * 8 into 2^64, which wraps to 0 and would pass
    // the last test.
    if (c > std::numeric_limits<std::size_t>::max() / sizeof(double) / r) return false;
    return r * c * sizeof(double) <= max_bytes;
}

}  // namespace

// Turns keypoints into candidate matches, scores each pair of candidates in an n x n payoff matrix
// and runs the dynamics on it round after round. Candidates holding a large share at the end of a
// round form a group; they and their neighbours are then zeroed in the matrix, so the next round
// settles on a different group. Rounds end at max_n_groups or when the average payoff drops below
// avg_payoff_thresh.
void pellanor::match_affine(const feature_set& feats_from, const feature_set& feats_to, int img_from, int img_to,
                            std::vector<match_group>& matches, int& n_total_matches, bool peel_off) const {
    // The descriptor length is read from feats_from[0] further down, so an empty set has to leave
    // before that.
    if (feats_from.empty() || feats_to.empty()) {
        out() << "[WARNING] Matching with an empty feature set" << std::endl;
        n_total_matches = 0;
        return;
    }
    // The index is what ends up in the resulting matches, so -1 must not get through; the check
    // exists only in builds with assertions enabled.
    for (std::size_t i = 0; i < feats_from.size(); ++i) assert(feats_from[i].index != -1);
    for (std::size_t i = 0; i < feats_to.size(); ++i) assert(feats_to[i].index != -1);

    const std::string pair_tag = "[ERROR] pellanor::match_affine(): pair [" + std::to_string(img_from) + "," +
                                 std::to_string(img_to) + "]: ";
    // Each refusal below goes through here, so the caller gets one error line and a consistent
    // empty result instead of an exception.
    auto give_up = [&](const std::string& why) {
        err() << pair_tag << why << "; no matches for this pair" << std::endl;
        matches.clear();
        n_total_matches = 0;
    };

    // The first source keypoint sets the length for the pair; longer descriptors elsewhere are
    // accepted, shorter ones are refused.
    const std::size_t descr_size = feats_from[0].descr.size();
    if (!descriptors_fit(feats_from, feats_to, descr_size)) {
        give_up("a keypoint has fewer than " + std::to_string(descr_size) + " descriptor values");
        return;
    }
    // Tested before create_strategies because that call needs the whole distance matrix. Two sets
    // of 20000 keypoints would take 20000 * 20000 * 8 = 3.2e9 bytes and are refused under the
    // default limit.
    if (!fits(feats_from.size(), feats_to.size(), max_payoff_bytes)) {
        give_up("the descriptor distance matrix of " + std::to_string(feats_from.size()) + " x " +
                std::to_string(feats_to.size()) + " doubles exceeds the memory limit of " +
                std::to_string(max_payoff_bytes) + " bytes");
        return;
    }

    std::vector<association> associations;
    std::size_t n_total_strategies = 0;
    try {
        n_total_strategies = create_strategies(feats_from, feats_to, associations, 2.0, 2.0);
    } catch (const std::bad_alloc&) {
        give_up("cannot allocate the descriptor distance matrix");
        return;
    }
    const std::size_t n = n_total_strategies;
    matches.clear();

    // The int bound matters on its own when the memory limit is raised, because the dynamics and
    // the removal step take the size as an int.
    if (!fits(n, n, max_payoff_bytes) || n > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        give_up("the payoff matrix of " + std::to_string(n) + " x " + std::to_string(n) +
                " doubles exceeds the memory limit of " + std::to_string(max_payoff_bytes) + " bytes");
        return;
    }
    boost::shared_array<double> payoff_matrix;
    boost::shared_array<double> population;
    try {
        // The trailing parentheses zero the matrix, which fill_payoffs requires on entry. The
        // population needs no such start because each round copies over all of it.
        payoff_matrix.reset(new double[n * n]());
        population.reset(new double[n]);
    } catch (const std::bad_alloc&) {
        give_up("cannot allocate the payoff matrix of " + std::to_string(n) + " x " + std::to_string(n) + " doubles");
        return;
    }
    double* A = payoff_matrix.get();

    // Payoffs are transfer errors under these similarities, so every candidate needs its
    // similarity before the matrix is filled.
    for (association& a : associations) set_similarity(a, feats_from, feats_to);
    fill_payoffs(associations, feats_from, feats_to, payoff_lambda_affine, A);
    // With finite payoffs a zero share adds exactly nothing to A x, so the
    // product can run over the support of the equilibrium alone.
    const bool finite_payoffs = std::all_of(A, A + n * n, [](double v) { return std::isfinite(v); });

    // Drawn once and reused by all rounds, so the number of random draws made here does not depend
    // on how many groups are found.
    const std::vector<double> perturbed = perturbed_uniform_population(n, rng());

    std::vector<bool> active_strategies(n, true);
    // Pairs of round number and candidate index, with the newest group at the end; the removal
    // start and the rollback of small groups both rely on that order.
    std::vector<std::pair<int, int>> final_strategies;
    std::vector<double> AP(n, 0.0);
    std::vector<std::size_t> support;
    const int size = static_cast<int>(n);

    for (int loop_iter = 0; loop_iter < max_n_groups; ++loop_iter) {
        // The dynamics leave their result in population, so each round has to begin again from the
        // saved start.
        std::copy(perturbed.begin(), perturbed.end(), population.get());

        HiresTimer timer;
        timer.start();
        const int iidyn_iters = ostrel::gt::iidyn(A, population.get(), size, dyn_toll, dyn_max_iters, "");
        const float elapsed = static_cast<float>(timer.elapsed());
        out() << "(" << loop_iter << ") iidyn: " << iidyn_iters << " iterations, "
              << "convergence time: " << elapsed << " sec." << std::endl;

        // Tested once before the loop and still true in later rounds, because removal only writes
        // zeros. An infinite or NaN payoff times a zero share gives NaN rather than 0, so such a
        // matrix takes the full product.
        if (finite_payoffs) {
            support.clear();
            for (std::size_t j = 0; j < n; ++j)
                if (population[j] != 0) support.push_back(j);
            for (std::size_t i = 0; i < n; ++i) {
                const double* row = A + i * n;
                double sum = 0.0;
                for (std::size_t j : support) sum += row[j] * population[j];
                AP[i] = sum;
            }
        } else {
            ostrel::gt::mult(A, population.get(), size, AP.data());
        }
        // The population's average payoff, x^T A x. Since a candidate earns nothing against
        // itself, ten candidates with equal shares that agree perfectly reach 0.9, not 1.
        const double avg_payoff = dot(AP, population.get());
        out() << "(" << loop_iter << ") average payoff = " << avg_payoff << std::endl;

        // Leaves before anything is recorded, so the groups of earlier rounds stay as the result.
        if (avg_payoff < avg_payoff_thresh) {
            if (loop_iter == 0)
                out() << "[" << img_from << "," << img_to
                      << "] exit condition: no good strategies at the first iteration (avg payoff: " << avg_payoff
                      << " < " << avg_payoff_thresh << ")" << std::endl;
            else
                out() << "[" << img_from << "," << img_to << "] exit condition: average payoff below threshold ("
                      << avg_payoff << " < " << avg_payoff_thresh << ")" << std::endl;
            break;
        }

        std::vector<int> new_group_strategies;
        // With no candidates max_element would return the end pointer, which must not be
        // dereferenced.
        if (n > 0) {
            // The cut follows the largest share: with a maximum of 0.08 and a threshold of 0.5 it
            // is 0.04. The strict comparison below keeps candidates with a zero share out even
            // when the threshold is 0.
            const double population_thresh =
                *std::max_element(population.get(), population.get() + n) * quality_thresh_affine;
            for (std::size_t i = 0; i < n; ++i)
                if (population[i] > population_thresh) new_group_strategies.push_back(static_cast<int>(i));
        }

        match_group new_group;
        for (int i : new_group_strategies) {
            final_strategies.push_back(std::make_pair(loop_iter, i));
            new_group.push_back(feature_match_track(feats_from[associations[i].source].index,
                                                    feats_to[associations[i].target].index));
        }
        const int new_group_size = static_cast<int>(new_group_strategies.size());
        out() << "(" << loop_iter << ") matches found: " << new_group_size << std::endl;

        // Runs before the size test so that a group too small to keep is removed as well;
        // otherwise the next round, starting from the same population, would meet the same matrix
        // again. The start argument selects the new entries only: with 17 entries and a group of 5
        // it is 12. After the last round nothing reads the matrix, so the work is skipped.
        if (loop_iter != max_n_groups - 1)
            deleteFeatureFromMatch(payoff_matrix, feats_from, feats_to, associations, final_strategies, size,
                                   static_cast<int>(final_strategies.size()) - new_group_size, active_strategies,
                                   peel_off);

        if (new_group_size < min_group_size) {
            out() << "[" << img_from << "," << img_to << "] few matches (< " << min_group_size << "), skipping..."
                  << std::endl;
            // Cuts off exactly the entries this round appended, so the final total counts kept
            // groups only. The removal above still needed them.
            final_strategies.resize(final_strategies.size() - new_group_size);
        } else {
            matches.push_back(new_group);
        }
    }

    n_total_matches = static_cast<int>(final_strategies.size());
}

// Removes candidates by zeroing their payoffs instead of shrinking the matrix, so candidate
// indices stay valid for associations and final_strategies in all later rounds.
void pellanor::deleteFeatureFromMatch(boost::shared_array<double> compMat, const std::vector<feature>& f1,
                                      const std::vector<feature>& f2, const std::vector<association>& associations,
                                      const std::vector<std::pair<int, int>>& final_strategies,
                                      int n_total_strategies, int start, std::vector<bool>& active_strategies,
                                      bool peel_off) const {
    // Half a pixel to each side: a keypoint at x = 10 then takes out those with x strictly between
    // 9.5 and 10.5, provided y is just as close.
    if (!peel_off) radius = 0.5;
    const std::size_t n = static_cast<std::size_t>(std::max(n_total_strategies, 0));
    double* A = compMat.get();

    // Row and column both go, which keeps the matrix symmetric and leaves candidate i with no
    // payoff from or to any other.
    auto drop = [&](std::size_t i) {
        double* row = A + i * n;
        for (std::size_t j = 0; j < n; ++j) {
            row[j] = 0;
            A[j * n + i] = 0;
        }
        active_strategies[i] = false;
    };
    // Every active candidate whose keypoint on one side lies strictly inside
    // the square of half-width radius around c on that side.
    auto peel = [&](const feature& c, const std::vector<feature>& side, bool by_source) {
        const double x1 = c.x + radius, y1 = c.y + radius;
        const double x2 = c.x - radius, y2 = c.y - radius;
        for (std::size_t i = 0; i < n; ++i) {
            // Neighbourhoods overlap, and a dropped candidate needs no second pass over its row
            // and column.
            if (!active_strategies[i]) continue;
            const feature& p = side[by_source ? associations[i].source : associations[i].target];
            if (x2 < p.x && p.x < x1 && y2 < p.y && p.y < y1) drop(i);
        }
    };

    // Entries before start belong to earlier rounds, whose removal is already done.
    for (std::size_t z = static_cast<std::size_t>(std::max(start, 0)); z < final_strategies.size(); ++z) {
        const association& cur_association = associations[final_strategies[z].second];
        // Peeling on both sides also drops rivals that share just one keypoint with the group, so
        // later groups cannot match that keypoint again.
        peel(f1[cur_association.source], f1, true);
        peel(f2[cur_association.target], f2, false);
    }
}

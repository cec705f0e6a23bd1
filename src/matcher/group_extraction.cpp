// Group extraction: groups of candidate matches that agree on one similarity,
// extracted one after another by infection-immunization dynamics. After each
// group its keypoints (and, with peel-off, their neighbourhood) leave the game.
#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <boost/shared_array.hpp>

#include "matcher/candidate_spread.h"
#include "matcher/group_removal.h"
#include "matcher/hires_timer.h"
#include "matcher/matcher_workspace.h"
#include "ostrel/iidyn_sparse.h"
#include "ostrel/iidyn.h"
#include "matcher/pair_matcher.h"
#include "matcher/pellanor_association.h"
#include "matcher/pellanor_candidates.h"
#include "matcher/pellanor_game.h"

namespace {

// Bytes the sparse game holds per payoff of the upper triangle it keeps: the
// entry while it is sorted, and the two of the matrix, value and column.
constexpr std::size_t game_bytes_per_payoff = sizeof(payoff_entry) + 2 * (sizeof(double) + 8);
// A game cut down below this many candidates has no use for the groups.
constexpr std::size_t min_game_candidates = 64;

// Whether an r x c matrix of doubles fits within max_bytes (false on overflow).
bool fits(std::size_t r, std::size_t c, std::size_t max_bytes) {
    if (r == 0 || c == 0) return true;
    if (c > std::numeric_limits<std::size_t>::max() / sizeof(double) / r) return false;
    return r * c * sizeof(double) <= max_bytes;
}

// Memory taken from the pair's budget, given back when the holder goes.
class budget_hold {
public:
    explicit budget_hold(memory_budget* budget) : budget_(budget) {}
    budget_hold(const budget_hold&) = delete;
    budget_hold& operator=(const budget_hold&) = delete;
    ~budget_hold() { release(); }

    bool acquire(std::size_t bytes) {
        release();
        if (budget_ && !budget_->acquire(bytes)) return false;
        bytes_ = bytes;
        return true;
    }
    void release() {
        if (budget_ && bytes_) budget_->release(bytes_);
        bytes_ = 0;
    }

private:
    memory_budget* budget_;
    std::size_t bytes_ = 0;
};

// The game of one pair: its candidates and their n x n payoff matrix, dense
// or (with sparse storage) the workspace's sparse one.
struct candidate_game {
    std::vector<association> candidates;
    std::size_t n = 0;
    boost::shared_array<double> payoffs;
    ostrel::gt::sparse_payoffs* sparse = nullptr;
    // With finite payoffs a zero share adds exactly nothing to A x, so the
    // product can run over the support of the equilibrium alone.
    bool finite_payoffs = true;
};

class group_extractor {
public:
    group_extractor(const pair_context& ctx, const feature_set& from, const feature_set& to)
        : ctx_(ctx),
          opt_(ctx.options),
          from_(from),
          to_(to),
          hold_(ctx.budget),
          work_(ctx.workspace ? *ctx.workspace : matcher_workspace::of_this_thread()) {}

    group_extraction run(bool peel_off);

private:
    std::ostream& out() const { return ctx_.sink.out(); }
    void give_up(const std::string& why);
    bool build_game();
    bool build_candidates();
    bool build_candidates_bytes();
    bool build_dense_payoffs();
    bool build_sparse_payoffs();
    // The game on `count` of all the candidates, spread over the image.
    void play_on(std::size_t count);
    double solve_pass(int pass, const std::vector<double>& start);
    std::vector<int> select_group() const;
    void report_exit(int pass, double avg_payoff) const;

    const pair_context& ctx_;
    const matcher_options& opt_;
    const feature_set& from_;
    const feature_set& to_;
    budget_hold hold_;
    matcher_workspace& work_;
    candidate_game game_;
    // Every candidate, while the game plays on a subset of them.
    std::vector<association> all_candidates_;
    boost::shared_array<double> population_;
    std::vector<double> payoff_vector_;  // A x at the equilibrium
    std::vector<std::size_t> support_;
    group_extraction result_;
};

void group_extractor::give_up(const std::string& why) {
    ctx_.sink.err() << "[ERROR] pellanor::match_affine(): pair [" << ctx_.images.i << "," << ctx_.images.j
                    << "]: " << why << "; no matches for this pair" << std::endl;
    result_.groups.clear();
    result_.n_matches = 0;
}

// Limits and allocation, candidates and payoffs. False, after the pair's
// error line, when the pair cannot be matched.
bool group_extractor::build_game() {
    if (opt_.byte_candidate_search) {
        if (!build_candidates_bytes()) return false;
    } else if (!build_candidates()) {
        return false;
    }
    if (opt_.max_game_candidates > 0 && game_.n > opt_.max_game_candidates) play_on(opt_.max_game_candidates);
    const bool built =
        opt_.payoff_storage == matcher_options::sparse_payoffs ? build_sparse_payoffs() : build_dense_payoffs();
    if (built && !all_candidates_.empty()) {
        out() << "game of " << game_.n << " of the " << all_candidates_.size() << " candidates, spread over the image"
              << std::endl;
        all_candidates_ = std::vector<association>();
    }
    return built;
}

void group_extractor::play_on(std::size_t count) {
    if (all_candidates_.empty()) all_candidates_ = game_.candidates;
    game_.candidates = all_candidates_;
    keep_spread_candidates(game_.candidates, from_, result_.neighbours, count);
    game_.n = game_.candidates.size();
}

// The byte search holds four rows of distances and a few targets per source,
// and the nearest two keypoints of each keypoint of both sets.
std::size_t byte_search_bytes(std::size_t n_from, std::size_t n_to, std::size_t descr_size) {
    return (n_from + n_to) * (descr_size + 8 + 24) + 4 * n_to * 4 +
           n_from * (candidate_buffers::kept_per_source * 8 + 16) + n_to * 16;
}

bool group_extractor::build_candidates_bytes() {
    const pair_descriptor_bytes& given = ctx_.bytes;
    const std::size_t descr_size = given.given ? given.length : from_[0].descr.size();
    if (!given.given && !descriptors_fit(from_, to_, descr_size)) {
        give_up("a keypoint has fewer than " + std::to_string(descr_size) + " descriptor values");
        return false;
    }
    const std::size_t bytes = byte_search_bytes(from_.size(), to_.size(), descr_size);
    if (!hold_.acquire(bytes)) {
        give_up("the descriptor search of " + std::to_string(from_.size()) + " x " + std::to_string(to_.size()) +
                " keypoints does not fit the memory budget");
        return false;
    }
    try {
        game_.n = create_candidates_bytes(from_, to_, opt_.neighbors, 2.0, 2.0, game_.candidates, out(),
                                          work_.candidates, &result_.neighbours, given);
    } catch (const std::bad_alloc&) {
        give_up("cannot allocate the descriptor search");
        return false;
    }
    if (work_.one_pair) work_.candidates = candidate_buffers();
    hold_.release();
    result_.groups.clear();
    return true;
}

// Payoffs of at least the floor, both triangles, in the workspace.
bool group_extractor::build_sparse_payoffs() {
    const std::size_t n = game_.n;
    if (n > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        give_up("the game of " + std::to_string(n) + " candidates is too large");
        return false;
    }
    ostrel::gt::sparse_payoffs& A = work_.payoffs;
    // Within the game's memory allowance: a game whose payoffs would not fit
    // plays on fewer of its candidates, spread as before.
    const std::size_t max_kept =
        opt_.max_game_bytes > 0 ? opt_.max_game_bytes / game_bytes_per_payoff : std::numeric_limits<std::size_t>::max();
    try {
        for (;;) {
            for (association& a : game_.candidates) set_similarity(a, from_, to_);
            if (fill_payoffs_sparse(game_.candidates, from_, to_, opt_.payoff_lambda_affine, opt_.payoff_floor, A,
                                    work_.payoff_scratch, payoff_prefilter::fastest, max_kept))
                break;
            const std::size_t fewer = game_.n * 7 / 10;
            if (fewer < min_game_candidates) {
                give_up("the payoffs of " + std::to_string(game_.n) + " candidates exceed the game's memory of " +
                        std::to_string(opt_.max_game_bytes) + " bytes");
                return false;
            }
            play_on(fewer);
        }
        population_.reset(new double[game_.n]);
    } catch (const std::bad_alloc&) {
        give_up("cannot allocate the payoffs of " + std::to_string(n) + " candidates");
        return false;
    }
    const std::size_t n_played = game_.n;
    const std::size_t bytes = A.nonzeros() * (sizeof(double) + 8) + (n_played + 1) * 8 + n_played * 8 * 8 +
                              work_.payoff_scratch.size() * sizeof(payoff_entry);
    if (A.nonzeros() > std::numeric_limits<std::uint32_t>::max() || bytes > opt_.max_payoff_bytes) {
        give_up("the payoff matrix of " + std::to_string(n) + " candidates (" + std::to_string(A.nonzeros()) +
                " stored payoffs) exceeds the memory limit of " + std::to_string(opt_.max_payoff_bytes) + " bytes");
        return false;
    }
    if (!hold_.acquire(bytes)) {
        give_up("the payoff matrix of " + std::to_string(n) + " candidates (" + std::to_string(A.nonzeros()) +
                " stored payoffs) does not fit the memory budget");
        return false;
    }
    if (work_.one_pair) work_.payoff_scratch = std::vector<payoff_entry>();
    game_.sparse = &A;
    payoff_vector_.assign(n_played, 0.0);
    return true;
}

bool group_extractor::build_candidates() {
    const std::size_t descr_size = from_[0].descr.size();
    if (!descriptors_fit(from_, to_, descr_size)) {
        give_up("a keypoint has fewer than " + std::to_string(descr_size) + " descriptor values");
        return false;
    }
    if (!fits(from_.size(), to_.size(), opt_.max_payoff_bytes)) {
        give_up("the descriptor distance matrix of " + std::to_string(from_.size()) + " x " +
                std::to_string(to_.size()) + " doubles exceeds the memory limit of " +
                std::to_string(opt_.max_payoff_bytes) + " bytes");
        return false;
    }
    if (!hold_.acquire(from_.size() * to_.size() * sizeof(double))) {
        give_up("the descriptor distance matrix of " + std::to_string(from_.size()) + " x " +
                std::to_string(to_.size()) + " doubles does not fit the memory budget");
        return false;
    }
    try {
        game_.n = create_candidates(from_, to_, opt_.neighbors, 2.0, 2.0, game_.candidates, out());
    } catch (const std::bad_alloc&) {
        give_up("cannot allocate the descriptor distance matrix");
        return false;
    }
    hold_.release();
    result_.groups.clear();
    return true;
}

bool group_extractor::build_dense_payoffs() {
    const std::size_t n = game_.n;
    if (!fits(n, n, opt_.max_payoff_bytes) || n > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        give_up("the payoff matrix of " + std::to_string(n) + " x " + std::to_string(n) +
                " doubles exceeds the memory limit of " + std::to_string(opt_.max_payoff_bytes) + " bytes");
        return false;
    }
    if (!hold_.acquire((n * n + n) * sizeof(double))) {
        give_up("the payoff matrix of " + std::to_string(n) + " x " + std::to_string(n) +
                " doubles does not fit the memory budget");
        return false;
    }
    try {
        game_.payoffs.reset(new double[n * n]());
        population_.reset(new double[n]);
    } catch (const std::bad_alloc&) {
        give_up("cannot allocate the payoff matrix of " + std::to_string(n) + " x " + std::to_string(n) + " doubles");
        return false;
    }
    double* A = game_.payoffs.get();
    for (association& a : game_.candidates) set_similarity(a, from_, to_);
    fill_payoffs(game_.candidates, from_, to_, opt_.payoff_lambda_affine, A);
    game_.finite_payoffs = std::all_of(A, A + n * n, [](double v) { return std::isfinite(v); });
    payoff_vector_.assign(n, 0.0);
    return true;
}

// Solves the game from the starting population; returns the average payoff of
// the equilibrium.
double group_extractor::solve_pass(int pass, const std::vector<double>& start) {
    const std::size_t n = game_.n;
    const double* A = game_.payoffs.get();
    double* x = population_.get();
    std::copy(start.begin(), start.end(), x);

    HiresTimer timer;
    timer.start();
    const int limit = opt_.dynamics_step_limit(n);
    const int iidyn_iters = game_.sparse ? ostrel::gt::iidyn_sparse(*game_.sparse, x, opt_.dyn_toll, limit, work_.dynamics)
                                         : ostrel::gt::iidyn(A, x, static_cast<int>(n), opt_.dyn_toll, limit, "");
    const float elapsed = static_cast<float>(timer.elapsed());
    out() << "(" << pass << ") iidyn: " << iidyn_iters << " iterations, "
          << "convergence time: " << elapsed << " sec." << std::endl;

    if (game_.sparse) {
        // Column by column over the support: each entry still sums its terms
        // in ascending order of the support, as the row-wise sum does.
        const ostrel::gt::sparse_payoffs& S = *game_.sparse;
        std::fill(payoff_vector_.begin(), payoff_vector_.end(), 0.0);
        for (std::size_t j = 0; j < n; ++j) {
            if (x[j] == 0) continue;
            for (std::size_t e = S.starts[j]; e < S.starts[j + 1]; ++e) payoff_vector_[S.cols[e]] += S.values[e] * x[j];
        }
    } else if (game_.finite_payoffs) {
        support_.clear();
        for (std::size_t j = 0; j < n; ++j)
            if (x[j] != 0) support_.push_back(j);
        for (std::size_t i = 0; i < n; ++i) {
            const double* row = A + i * n;
            double sum = 0.0;
            for (std::size_t j : support_) sum += row[j] * x[j];
            payoff_vector_[i] = sum;
        }
    } else {
        ostrel::gt::mult(A, x, static_cast<int>(n), payoff_vector_.data());
    }
    const double avg_payoff = dot(payoff_vector_, x);
    out() << "(" << pass << ") average payoff = " << avg_payoff << std::endl;
    return avg_payoff;
}

void group_extractor::report_exit(int pass, double avg_payoff) const {
    out() << "[" << ctx_.images.i << "," << ctx_.images.j << "] ";
    if (pass == 0)
        out() << "exit condition: no good strategies at the first iteration (avg payoff: " << avg_payoff << " < "
              << opt_.avg_payoff_thresh << ")" << std::endl;
    else
        out() << "exit condition: average payoff below threshold (" << avg_payoff << " < " << opt_.avg_payoff_thresh
              << ")" << std::endl;
}

// The candidates whose share exceeds the quality fraction of the largest one.
std::vector<int> group_extractor::select_group() const {
    std::vector<int> members;
    const std::size_t n = game_.n;
    if (n == 0) return members;
    const double* x = population_.get();
    const double threshold = *std::max_element(x, x + n) * opt_.quality_thresh_affine;
    for (std::size_t i = 0; i < n; ++i)
        if (x[i] > threshold) members.push_back(static_cast<int>(i));
    return members;
}

group_extraction group_extractor::run(bool peel_off) {
    if (from_.empty() || to_.empty()) {
        out() << "[WARNING] Matching with an empty feature set" << std::endl;
        return result_;
    }
    for (const feature& f : from_) assert(f.index != -1);
    for (const feature& f : to_) assert(f.index != -1);
    if (!build_game()) return result_;

    const std::vector<double> start = perturbed_uniform_population(game_.n, ctx_.rng);
    std::vector<bool> active(game_.n, true);
    // (pass, candidate) of every member of every group kept so far.
    std::vector<std::pair<int, int>> kept;
    const int size = static_cast<int>(game_.n);
    std::unique_ptr<candidate_locator> locator;  // for the sparse game, made at the first removal

    for (int pass = 0; pass < opt_.max_n_groups; ++pass) {
        const double avg_payoff = solve_pass(pass, start);
        if (!(avg_payoff >= opt_.avg_payoff_thresh)) {
            report_exit(pass, avg_payoff);
            break;
        }
        // With a threshold of 0 or below an empty game would pass forever.
        if (std::none_of(active.begin(), active.end(), [](bool a) { return a; })) {
            out() << "[" << ctx_.images.i << "," << ctx_.images.j << "] exit condition: no candidates left"
                  << std::endl;
            break;
        }

        const std::vector<int> members = select_group();
        match_group group;
        for (int c : members) {
            kept.push_back(std::make_pair(pass, c));
            const association& a = game_.candidates[c];
            group.push_back(feature_match_track(from_[a.source].index, to_[a.target].index));
        }
        const int group_size = static_cast<int>(members.size());
        out() << "(" << pass << ") matches found: " << group_size << std::endl;

        if (pass != opt_.max_n_groups - 1) {
            const int first = static_cast<int>(kept.size()) - group_size;
            if (game_.sparse) {
                if (!locator) locator = std::make_unique<candidate_locator>(from_, to_, game_.candidates);
                remove_group_neighbourhood(*game_.sparse, *locator, from_, to_, game_.candidates, kept, first, active,
                                           peel_off, ctx_.carried.removal_radius);
                game_.sparse->compact_if_worthwhile(work_.dynamics.compaction);
            }
            else
                remove_group_neighbourhood(game_.payoffs.get(), size, from_, to_, game_.candidates, kept, first,
                                           active, peel_off, ctx_.carried.removal_radius);
        }

        if (group_size < opt_.min_group_size) {
            out() << "[" << ctx_.images.i << "," << ctx_.images.j << "] few matches (< " << opt_.min_group_size
                  << "), skipping..." << std::endl;
            kept.resize(kept.size() - group_size);
        } else {
            result_.groups.push_back(std::move(group));
        }
    }
    result_.n_matches = static_cast<int>(kept.size());
    return result_;
}

}  // namespace

std::size_t group_stage_memory_bound(const matcher_options& options, std::size_t n_from, std::size_t n_to,
                                     std::size_t descriptor_length) {
    if (!options.byte_candidate_search || options.payoff_storage != matcher_options::sparse_payoffs ||
        options.max_game_bytes == 0)
        return 0;
    // The search's buffers, or afterwards its tables, the candidates (all
    // and the subset) and the game: the payoffs within their allowance, and
    // per candidate its similarity, population, payoff vector and the
    // dynamics' state.
    const std::size_t tables = (n_from + n_to) * 2 * (sizeof(int) + sizeof(double));
    const std::size_t candidates = n_from * static_cast<std::size_t>(std::max(options.neighbors, 1));
    const std::size_t played =
        options.max_game_candidates > 0 ? std::min(candidates, options.max_game_candidates) : candidates;
    const std::size_t game = options.max_game_bytes + played * 16 * sizeof(double);
    return std::max(byte_search_bytes(n_from, n_to, descriptor_length), game) + tables +
           2 * candidates * sizeof(association);
}

group_extraction extract_groups(const pair_context& ctx, const feature_set& from, const feature_set& to,
                                bool peel_off) {
    return group_extractor(ctx, from, to).run(peel_off);
}

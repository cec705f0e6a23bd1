// Infection-immunization dynamics on the game restricted by a mask, and the
// dominant-set clustering that peels one cluster off the game per round.
#include <cmath>
#include <limits>
#include <memory>
#include <ostream>

#include "ostrel/iidyn.h"
#include "ostrel/iidyn_step.h"

namespace ostrel {
namespace gt {

double selectStrategy_m(const double* Ax, const double* x, int size, double& delta, int& idx, const bool* mask) {
    double max = -std::numeric_limits<double>::infinity();
    double min = std::numeric_limits<double>::infinity();
    int max_idx = -1, min_idx = -1;
    for (int i = 0; i < size; i++) {
        if (mask[i]) continue;
        if (Ax[i] > max) {
            max = Ax[i];
            max_idx = i;
        }
        if (x[i] > 0 && Ax[i] < min) {
            min = Ax[i];
            min_idx = i;
        }
    }
    const double xAx = dot_m(Ax, x, size, mask);
    idx = max_idx;
    delta = max - xAx;
    if (xAx - min > max - xAx) {
        idx = min_idx;
        delta = min - xAx;
    }
    return nash_error_m(x, Ax, xAx, size, mask);
}

int iidyn_m(const double* A, double* x, int size, double toll, const bool* mask) {
    const int n = size > 0 ? size : 0;
    std::unique_ptr<double[]> Ax(new double[n]());
    simplexify_m(x, size, mask);
    mult_m(A, x, size, Ax.get(), mask);
    toll = toll * toll;

    int niter = 0;
    for (;;) {
        int idx = -1;
        double delta = 0.0;
        const double error = selectStrategy_m(Ax.get(), x, size, delta, idx, mask);
        // A Nash error that is not a number would never pass the test, and no
        // selected strategy leaves nothing to step towards: both end the solve.
        if (!(error >= toll) || idx < 0) break;

        const double den = A[idx * size + idx] - Ax[idx] - delta;
        bool do_remove;
        const double mu = iidyn_step(delta, den, x[idx], do_remove);

        scale_m(x, size, 1.0 - mu, mask);
        if (do_remove)
            x[idx] = 0.0;
        else
            x[idx] += mu;
        simplexify_m(x, size, mask);
        linear_comb_m(A + static_cast<long>(idx) * size, Ax.get(), size, mu, mask);
        niter++;
    }

    // Members of the cluster: everything rewarded within 0.8 of the average.
    const double xAx = dot_m(Ax.get(), x, size, mask);
    for (int i = 0; i < size; i++)
        if (!mask[i]) x[i] = (Ax[i] / xAx > 0.8) ? 1.0 : 0.0;
    return niter;
}

namespace {

// The peeling loop shared by both drivers: on_member(j, share, round) for
// every element a round takes, on_round(round, niter, taken) after the round.
template <class Member, class Round>
int peel_clusters(const double* A, int size, int k, double toll, Member on_member, Round on_round) {
    const int len = size > 0 ? size : 0;
    std::unique_ptr<bool[]> mask(new bool[len]());
    std::unique_ptr<double[]> x(new double[len]());
    int n = len;
    int round = 0;
    for (; round < k && n > 0; round++) {
        set_m(x.get(), size, 1.0 / n, mask.get());
        const int niter = iidyn_m(A, x.get(), size, toll, mask.get());
        const int cluster_size = n;
        for (int j = 0; j < size; j++) {
            if (!mask[j] && x[j] > 0) {
                mask[j] = true;
                n--;
                on_member(j, x[j], round);
            }
        }
        on_round(round, niter, cluster_size - n);
    }
    return round;
}

}  // namespace

int clustering(const double* A, int* clusters, int size, int k, message_sink& sink) {
    double max = 0.0;
    int max_idx = -1;
    // The representative is the member with the largest share, the first on a tie.
    auto on_member = [&](int j, double share, int) {
        if (share > max) {
            max = share;
            max_idx = j;
        }
    };
    auto on_round = [&](int round, int niter, int taken) {
        clusters[round] = max_idx;
        sink.out() << "cluster " << round << " iter=" << niter << " size=" << taken << std::endl;
        max = 0.0;
        max_idx = -1;
    };
    return peel_clusters(A, size, k, 1e-7, on_member, on_round);
}

int clustering_noreass(const double* A, int* clusters, int size, int k) {
    for (int j = 0; j < size; j++) clusters[j] = 0;
    auto on_member = [&](int j, double, int round) { clusters[j] = round + 1; };
    auto on_round = [](int, int, int) {};
    return peel_clusters(A, size, k, 1e-5, on_member, on_round) + 1;
}

}  // namespace gt
}  // namespace ostrel

// Exponential replicator dynamics with an adaptive speed k: a step that does
// not raise the average payoff is undone and retried with a smaller k, and
// below a minimum k a plain replicator step is taken instead. Each reduction
// of k is reported as "reduce k=<k>" on the sink's err() (standard error by
// default).
#pragma once

#include <cmath>
#include <ostream>
#include <utility>
#include <vector>

#include "ostrel/message_sink.h"

struct ds_similarity {
    const double* data = nullptr;  // active x active payoffs, row order; not owned
    double* x = nullptr;           // the population being evolved
    double* q = nullptr;           // payoffs A * x between steps
    double* old_q = nullptr;       // payoffs saved before an exponential step
    double* old_x = nullptr;       // population saved before a step
    double xAx = 0.0;              // average payoff x . q
    unsigned int active = 0;       // number of strategies

    // Recomputes q and xAx from x; alpha is unused.
    void init_iterate(float alpha) {
        (void)alpha;
        compute_q();
        xAx = 0.0;
        for (unsigned int i = 0; i < active; i++) xAx += x[i] * q[i];
    }

    // One discrete replicator step x_i <- x_i q_i / (x . q); returns its squared length.
    double rep_iterate() {
        double xq = 0.0;
        for (unsigned int i = 0; i < active; i++) xq += x[i] * q[i];
        const double res = iterate(xq);
        init_iterate(0);
        return res;
    }

    // One accepted exponential step; k is lowered (and stays lowered) while
    // steps fail to raise the average payoff. Returns the squared step length.
    double exp_iterate(double& k, double kmin, double kdec, ostrel::message_sink& sink = ostrel::console_sink()) {
        if (kmin >= k) return rep_iterate();

        const double old_xAx = xAx;
        double xq = 0.0;
        for (unsigned int i = 0; i < active; i++) {
            old_q[i] = q[i];
            q[i] = std::exp(k * q[i]);
            xq += x[i] * q[i];
        }
        const double res = iterate(xq);
        init_iterate(0);
        if (xAx > old_xAx) return res;

        const double k_before = k;
        k = k * kdec;
        sink.err() << "reduce k=" << k << std::endl;
        for (unsigned int i = 0; i < active; i++) {
            x[i] = old_x[i];
            q[i] = old_q[i];
        }
        xAx = old_xAx;
        // A decay that does not shrink k (kdec >= 1, or k not a number) would
        // retry for ever: take the plain step the retries end with instead.
        if (!(k < k_before)) return rep_iterate();
        return exp_iterate(k, kmin, kdec, sink);
    }

    // Exponential steps from k = kmax until the squared step length is at most
    // epsilon or itermax steps ran; returns (steps, last squared step length).
    std::pair<int, double> exp_converge(double epsilon, int itermax, double kmax, double kmin, double kdec,
                                        ostrel::message_sink& sink = ostrel::console_sink()) {
        double k = kmax;
        init_iterate(0);
        int iter = 0;
        double err;
        do {
            err = exp_iterate(k, kmin, kdec, sink);
            iter++;
        } while (iter < itermax && err > epsilon);
        return std::make_pair(iter, err);
    }

    // The same loop over plain replicator steps.
    std::pair<int, float> rep_converge(float epsilon, int itermax) {
        init_iterate(0);
        int iter = 0;
        double err;
        do {
            err = rep_iterate();
            iter++;
        } while (iter < itermax && err > epsilon);
        return std::make_pair(iter, static_cast<float>(err));
    }

private:
    void compute_q() {
        for (unsigned int i = 0; i < active; i++) {
            double sum = 0.0;
            for (unsigned int j = 0; j < active; j++) sum += data[i * active + j] * x[j];
            q[i] = sum;
        }
    }

    // x_i <- x_i q_i / xq; the squared step length is summed in single precision.
    double iterate(double xq) {
        const double Ixq = 1.0 / xq;
        for (unsigned int i = 0; i < active; i++) old_x[i] = x[i];
        float res = 0;
        for (unsigned int i = 0; i < active; i++) {
            x[i] = x[i] * (q[i] * Ixq);
            res += (x[i] - old_x[i]) * (x[i] - old_x[i]);
        }
        return res;
    }
};

// Runs the exponential replicator on x (a point of the simplex) with the fixed
// schedule k = 10, halved on every rejected step down to 0.01 (as a float);
// toll bounds the squared step length. k_init, k_decay and k_min are accepted
// for compatibility and not used. Returns the number of steps.
inline int exp_iterate(const double* A, double* x, int size, double toll, int max_iters, double k_init,
                       double k_decay, double k_min, ostrel::message_sink& sink = ostrel::console_sink()) {
    (void)k_init;
    (void)k_decay;
    (void)k_min;
    const unsigned int n = size > 0 ? static_cast<unsigned int>(size) : 0u;
    std::vector<double> q(n, 0.0), old_q(n, 0.0), old_x(n, 0.0);
    ds_similarity ds;
    ds.data = A;
    ds.x = x;
    ds.q = q.data();
    ds.old_q = old_q.data();
    ds.old_x = old_x.data();
    ds.xAx = 0.0;
    ds.active = n;
    return ds.exp_converge(toll, max_iters, 10.0, static_cast<double>(0.01f), 0.5, sink).first;
}

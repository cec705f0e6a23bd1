// The step rule shared by the infection-immunization solvers.
#pragma once

namespace ostrel {
namespace gt {

// Step mu along x <- (1 - mu) x + mu e_idx that maximises the average payoff
// within the simplex, for a selected strategy with payoff advantage delta and
// curvature den. Infection (delta >= 0) moves towards e_idx, at most all the
// way; immunization moves away, at most until x_idx reaches 0, in which case
// do_remove is set so that the caller zeroes the share exactly.
inline double iidyn_step(double delta, double den, double x_idx, bool& do_remove) {
    do_remove = false;
    double mu;
    if (delta >= 0) {
        mu = 1.0;
        if (den < 0) {
            const double tmp = -delta / den;
            if (tmp < 1.0) mu = tmp;
            if (mu < 0) mu = 0.0;
        }
    } else {
        mu = x_idx / (x_idx - 1.0);
        do_remove = true;
        if (den < 0) {
            const double tmp = -delta / den;
            if (tmp > mu) {
                mu = tmp;
                do_remove = false;
            }
        }
        if (mu > 0) mu = 0.0;
    }
    return mu;
}

}  // namespace gt
}  // namespace ostrel

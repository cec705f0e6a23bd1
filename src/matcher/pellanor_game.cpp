/*
 * Computes an inner product and a randomised starting population whose shares keep their sum up to
 * rounding.
 */
#include "matcher/pellanor_game.h"

double dot(const std::vector<double>& x, const double* y) {
    double sum = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) sum += x[i] * y[i];
    return sum;
}

std::vector<double> perturbed_uniform_population(std::size_t n, ostrel::random_source& rng) {
    std::vector<double> perturbed(n, n > 0 ? 1.0 / static_cast<double>(n) : 0.0);
    for (std::size_t step = 0; step < n; ++step) {
        double tmp = static_cast<double>(rng.next() % 5);
        const std::size_t k = static_cast<std::size_t>(rng.next()) % n;
        // Fixed from k's share before either write, so both sides move equally: a share of 0.25
        // and a draw of 3 give 0.0075.
        tmp = perturbed[k] * tmp / 100.0;
        perturbed[k] += tmp;
        const std::size_t k2 = static_cast<std::size_t>(rng.next()) % n;
        perturbed[k2] -= tmp;
    }
    return perturbed;
}

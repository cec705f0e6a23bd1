// Pieces shared by the matcher's two games. Private to the matcher's sources.
#pragma once

#include <cstddef>
#include <vector>

#include "ostrel/random_source.h"

// Sum of x[i] * y[i] over the length of x, in index order.
double dot(const std::vector<double>& x, const double* y);

// The starting population of n strategies: uniform, then n random transfers
// of 0-4 % of one strategy's share onto it from another (possibly itself),
// which breaks ties between equal strategies. Three draws per transfer.
std::vector<double> perturbed_uniform_population(std::size_t n, ostrel::random_source& rng);

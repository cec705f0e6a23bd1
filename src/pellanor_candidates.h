// Kernels behind the candidate matches and their payoffs, shared by the
// matcher and the benchmarks. Each fast kernel has a plain reference loop
// beside it that gives bit-identical results.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <vector>

#include "match_types.h"
#include "pellanor_association.h"

// True when every descriptor of both sets has at least D values.
bool descriptors_fit(const feature_set& from, const feature_set& to, std::size_t D);

// Squared descriptor distances over the first D values, row-major by source:
// out[i * |to| + j] = sum_k (from[i].descr[k] - to[j].descr[k])^2, k ascending.
void descriptor_distances_reference(const feature_set& from, const feature_set& to, std::size_t D, double* out);
// Same result. Small integer descriptors (SIFT) take an exact integer kernel;
// anything else falls back to the reference loop.
void descriptor_distances(const feature_set& from, const feature_set& to, std::size_t D, double* out);

// The candidate matches of a pair, appended to associations: per keypoint of
// `from`, its nearest keypoint of `to` when that is near enough, then up to
// neighbors - 1 further ones below a cut set by the distance statistics (which
// go to out). Returns the number of candidates.
std::size_t create_candidates(const feature_set& from, const feature_set& to, int neighbors, double alpha,
                              double beta, std::vector<association>& associations, std::ostream& out);

// The `neighbors` keypoints of f2 nearest to f1 by descriptor distance, nearest first.
void nearest_features(const feature& f1, const std::vector<feature>& f2, std::vector<int>& neighs, int neighbors);

// Fills the similarity of a (rotation, scale ratio, translation) that maps its
// source keypoint onto its target keypoint. Positions are range-checked.
void set_similarity(association& a, const feature_set& from, const feature_set& to);

// exp(-lambda * e), e the worse of the two squared transfer errors; 0 for
// candidates sharing a keypoint, and where e is not a number (a keypoint of
// scale 0, say).
double affine_compatibility(const association& a1, const association& a2, const std::vector<feature>& f1,
                            const std::vector<feature>& f2, double lambda);

// Both triangles of the n x n payoff matrix A, which must be zero on entry.
void fill_payoffs_reference(const std::vector<association>& cands, const std::vector<feature>& f1,
                            const std::vector<feature>& f2, double lambda, double* A);
void fill_payoffs(const std::vector<association>& cands, const std::vector<feature>& f1,
                  const std::vector<feature>& f2, double lambda, double* A);

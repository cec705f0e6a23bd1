// Kernels behind the candidate matches and their payoffs, shared by the
// matcher and the benchmarks. Each fast kernel has a plain reference loop
// beside it that gives bit-identical results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <limits>
#include <vector>

#include "io/match_types.h"
#include "matcher/pellanor_association.h"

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

// Working memory of create_candidates_bytes, kept from pair to pair.
struct candidate_buffers;
struct descriptor_neighbours;

// The candidates of create_candidates, in the same order and with the same
// lines on out, from descriptors as bytes and without the dense distance
// matrix: per source only its nearest targets are kept, and a source whose
// kept targets all fall below the cut has its row computed again. Sets that
// are not byte descriptors go to create_candidates. With `neighbours` it also
// records, from the same distances, the nearest two keypoints of the other set
// to every keypoint of both (descriptor_neighbours.h); they stay empty when
// the search goes to create_candidates or a descriptor is longer than the first.
// With `bytes` given, the descriptors are read from them (length at most 256)
// and the sets' own are not looked at.
std::size_t create_candidates_bytes(const feature_set& from, const feature_set& to, int neighbors, double alpha,
                                    double beta, std::vector<association>& associations, std::ostream& out,
                                    candidate_buffers& buffers, descriptor_neighbours* neighbours = nullptr,
                                    const pair_descriptor_bytes& bytes = pair_descriptor_bytes());

namespace ostrel {
namespace gt {
struct sparse_payoffs;
}
}  // namespace ostrel

// One payoff of the upper triangle, for building the sparse matrix.
struct payoff_entry {
    std::int32_t row, col;
    double value;
};

// The single-precision tests that sort out pairs ahead of the exact one: the
// fastest the CPU has, the SSE2 test of every pair, or none.
enum class payoff_prefilter { fastest, sse2, none };

// The payoffs of fill_payoffs that are at least `floor` (> 0), bit for bit, as
// a sparse symmetric matrix, rows in column order and the upper triangle's
// entries made in (row, column) order. Pairs whose squared transfer error puts
// them clearly below the floor are told apart in single precision first, with
// a margin that covers its rounding, so exp is evaluated only where the payoff
// may be kept. Any prefilter gives the same matrix. False, with A and
// scratch left unusable, when the upper triangle would keep more than
// max_kept payoffs: the fill stops before it holds much more than that.
bool fill_payoffs_sparse(const std::vector<association>& cands, const std::vector<feature>& f1,
                         const std::vector<feature>& f2, double lambda, double floor, ostrel::gt::sparse_payoffs& A,
                         std::vector<payoff_entry>& scratch, payoff_prefilter prefilter = payoff_prefilter::fastest,
                         std::size_t max_kept = std::numeric_limits<std::size_t>::max());

// Epipolar residuals: the symmetric point-to-epipolar-line distance of a
// correspondence under a fundamental matrix, and the inlier test that scores
// a hypothesis on all correspondences.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "ostrel/sfm/sfm.h"
#include "ostrel/sfm/sfm_internal.h"

double epipolar_residual(const double* F, const point3d& l, const point3d& r) {
    const point3d Fl(F[0] * l.x + F[1] * l.y + F[2] * l.z, F[3] * l.x + F[4] * l.y + F[5] * l.z,
                     F[6] * l.x + F[7] * l.y + F[8] * l.z);
    const point3d Fr(F[0] * r.x + F[3] * r.y + F[6] * r.z, F[1] * r.x + F[4] * r.y + F[7] * r.z,
                     F[2] * r.x + F[5] * r.y + F[8] * r.z);
    return std::fabs(0.5 * ostrel::dot_product(r, Fl)) / std::sqrt(Fl.x * Fl.x + Fl.y * Fl.y) +
           std::fabs(0.5 * ostrel::dot_product(l, Fr)) / std::sqrt(Fr.x * Fr.x + Fr.y * Fr.y);
}

namespace {

// Residuals of n correspondences into resid. The SSE2 path runs two
// correspondences per instruction with the same IEEE operations in the same
// order as epipolar_residual (no FMA), so every value is bit for bit the same;
// the compiler does not vectorise the scalar loop itself because std::sqrt
// may set errno.
void epipolar_residuals(const double* F, const point3d* l, const point3d* r, size_t n, double* resid) {
    size_t k = 0;
#if defined(__SSE2__)
    const __m128d f0 = _mm_set1_pd(F[0]), f1 = _mm_set1_pd(F[1]), f2 = _mm_set1_pd(F[2]);
    const __m128d f3 = _mm_set1_pd(F[3]), f4 = _mm_set1_pd(F[4]), f5 = _mm_set1_pd(F[5]);
    const __m128d f6 = _mm_set1_pd(F[6]), f7 = _mm_set1_pd(F[7]), f8 = _mm_set1_pd(F[8]);
    const __m128d half = _mm_set1_pd(0.5);
    const __m128d abs_mask = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffffLL));
    for (; k + 2 <= n; k += 2) {
        const __m128d lx = _mm_set_pd(l[k + 1].x, l[k].x), ly = _mm_set_pd(l[k + 1].y, l[k].y),
                      lz = _mm_set_pd(l[k + 1].z, l[k].z);
        const __m128d rx = _mm_set_pd(r[k + 1].x, r[k].x), ry = _mm_set_pd(r[k + 1].y, r[k].y),
                      rz = _mm_set_pd(r[k + 1].z, r[k].z);
        const __m128d Fl0 = _mm_add_pd(_mm_add_pd(_mm_mul_pd(f0, lx), _mm_mul_pd(f1, ly)), _mm_mul_pd(f2, lz));
        const __m128d Fl1 = _mm_add_pd(_mm_add_pd(_mm_mul_pd(f3, lx), _mm_mul_pd(f4, ly)), _mm_mul_pd(f5, lz));
        const __m128d Fl2 = _mm_add_pd(_mm_add_pd(_mm_mul_pd(f6, lx), _mm_mul_pd(f7, ly)), _mm_mul_pd(f8, lz));
        const __m128d Fr0 = _mm_add_pd(_mm_add_pd(_mm_mul_pd(f0, rx), _mm_mul_pd(f3, ry)), _mm_mul_pd(f6, rz));
        const __m128d Fr1 = _mm_add_pd(_mm_add_pd(_mm_mul_pd(f1, rx), _mm_mul_pd(f4, ry)), _mm_mul_pd(f7, rz));
        const __m128d Fr2 = _mm_add_pd(_mm_add_pd(_mm_mul_pd(f2, rx), _mm_mul_pd(f5, ry)), _mm_mul_pd(f8, rz));
        const __m128d rFl = _mm_add_pd(_mm_add_pd(_mm_mul_pd(rx, Fl0), _mm_mul_pd(ry, Fl1)), _mm_mul_pd(rz, Fl2));
        const __m128d lFr = _mm_add_pd(_mm_add_pd(_mm_mul_pd(lx, Fr0), _mm_mul_pd(ly, Fr1)), _mm_mul_pd(lz, Fr2));
        const __m128d d1 = _mm_div_pd(_mm_and_pd(_mm_mul_pd(half, rFl), abs_mask),
                                      _mm_sqrt_pd(_mm_add_pd(_mm_mul_pd(Fl0, Fl0), _mm_mul_pd(Fl1, Fl1))));
        const __m128d d2 = _mm_div_pd(_mm_and_pd(_mm_mul_pd(half, lFr), abs_mask),
                                      _mm_sqrt_pd(_mm_add_pd(_mm_mul_pd(Fr0, Fr0), _mm_mul_pd(Fr1, Fr1))));
        _mm_storeu_pd(resid + k, _mm_add_pd(d1, d2));
    }
#endif
    for (; k < n; k++) resid[k] = epipolar_residual(F, l[k], r[k]);
}

}  // namespace

int evaluate_fundamental(const double* F, const std::vector<point3d>& homog_i, const std::vector<point3d>& homog_j,
                         double thresh, double& score, std::vector<bool>& outliers) {
    const size_t n = homog_i.size();
    if (outliers.size() < n) outliers.resize(n);
    score = 0.0;
    int n_inliers = 0;
    // Residuals a block at a time, then the threshold test and the score in
    // correspondence order, so the sum is that of the plain loop.
    constexpr size_t block = 256;
    double resid[block];
    for (size_t start = 0; start < n; start += block) {
        const size_t len = std::min(block, n - start);
        epipolar_residuals(F, homog_i.data() + start, homog_j.data() + start, len, resid);
        for (size_t k = 0; k < len; k++) {
            // Written so that a NaN residual counts as an outlier. Branch-free:
            // an inlier's residual is finite and non-negative, and adding +0.0
            // for an outlier leaves the non-negative sum unchanged.
            const bool inlier = thresh > resid[k];
            outliers[start + k] = !inlier;
            score += inlier ? resid[k] : 0.0;
            n_inliers += inlier;
        }
    }
    if (n_inliers > 0)
        score /= n_inliers;
    else
        score = std::numeric_limits<double>::max();
    return n_inliers;
}

namespace sfm_detail {

// The residual pass as one plain loop, kept to check and time the blocked one.
int evaluate_fundamental_reference(const double* F, const std::vector<point3d>& homog_i,
                                   const std::vector<point3d>& homog_j, double thresh, double& score,
                                   std::vector<bool>& outliers) {
    const size_t n = homog_i.size();
    if (outliers.size() < n) outliers.resize(n);
    score = 0.0;
    int n_inliers = 0;
    for (size_t k = 0; k < n; k++) {
        const double resid = epipolar_residual(F, homog_i[k], homog_j[k]);
        // Written so that a NaN residual counts as an outlier.
        if (thresh > resid) {
            outliers[k] = false;
            score += resid;
            n_inliers++;
        } else {
            outliers[k] = true;
        }
    }
    if (n_inliers > 0)
        score /= n_inliers;
    else
        score = std::numeric_limits<double>::max();
    return n_inliers;
}

}  // namespace sfm_detail

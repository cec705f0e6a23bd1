// The sparse payoff matrix of a pair's candidates: every pair's payoff that is
// at least the floor, found without evaluating exp on the pairs that are
// clearly below it.
//
// A pair (i, j) is kept when both transfer errors are small:
//   e1 = t_j - S_i(s_j)   and   e2 = t_i - S_j(s_i),
// S_k(p) = A_k p + d_k the similarity of candidate k (A_k the scaled rotation
// with entries a_k = scale cos, b_k = scale sin), s_k and t_k its keypoints.
// Single-precision tests with margins sort out pairs that cannot be kept, and
// the exact double computation decides on the rest, in (i, j) order:
//  - the candidates are put in the Morton order of (source, target), in
//    blocks of eight and groups of eight blocks; per candidate and group or
//    block further on in that order, lower bounds on |e1| and |e2| over the
//    box of the group's or block's positions, factors and translations;
//  - per pair of a block that passes, e1 and e2 themselves.
#include "matcher/pellanor_candidates.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define PELLANOR_FILL_AVX2 1
#endif

#include "matcher/candidate_geometry.h"
#include "matcher/prefault.h"
#include "matcher/sparse_payoff_assembly.h"

namespace {

constexpr std::size_t kLanes = 8;  // candidates per block, boxes per box group, blocks per group

// Eight candidates in single precision; index is the candidate (-1 on padding).
struct member_block {
    float sx[kLanes], sy[kLanes], tx[kLanes], ty[kLanes], a[kLanes], b[kLanes], dx[kLanes], dy[kLanes];
    std::int32_t index[kLanes];
};

// Eight boxes over runs of candidates: the centre c and half extent h of the
// sources, the same of the targets (tc, th), of the translations taken at the
// centre d' = d + A c (dc, dh), and of the factors a and b (ac, ah, bc, bh).
// Padding boxes are passed by no candidate unless the threshold is infinite.
struct box_group {
    float cx[kLanes], cy[kLanes], hx[kLanes], hy[kLanes], tcx[kLanes], tcy[kLanes], thx[kLanes], thy[kLanes];
    float dcx[kLanes], dcy[kLanes], dhx[kLanes], dhy[kLanes], ac[kLanes], bc[kLanes], ah[kLanes], bh[kLanes];
};

// A growing array of pairs. It grows by realloc, which for large blocks remaps
// pages instead of copying them, and leaves new room untouched until written.
class pair_buffer {
public:
    pair_buffer() = default;
    pair_buffer(const pair_buffer&) = delete;
    pair_buffer& operator=(const pair_buffer&) = delete;
    ~pair_buffer() { std::free(data_); }

    std::uint64_t* data() { return data_; }
    std::uint64_t& operator[](std::size_t k) { return data_[k]; }
    // Gives the memory back.
    void release() {
        std::free(data_);
        data_ = nullptr;
        capacity_ = 0;
    }
    // Room for at least `size` pairs, the ones written so far kept.
    void reserve(std::size_t size) {
        if (size <= capacity_) return;
        const std::size_t grown = std::max(size, 2 * capacity_);
        void* p = std::realloc(data_, grown * sizeof(std::uint64_t));
        if (!p) throw std::bad_alloc();
        data_ = static_cast<std::uint64_t*>(p);
        capacity_ = grown;
    }

private:
    std::uint64_t* data_ = nullptr;
    std::size_t capacity_ = 0;
};

// Working memory of the fill, kept from call to call on each thread (all but
// the pair list, which is given back after each call).
struct fill_buffers {
    std::vector<candidate_geometry> g;  // by candidate

    std::vector<std::uint64_t> order;   // (Morton code << 32) | candidate, sorted
    std::vector<member_block> members;  // the candidates in that order, padded to whole groups
    std::vector<box_group> blocks;      // box q (lane q % 8 of blocks[q / 8]) over members[q]
    std::vector<box_group> groups;      // box q over members[8q ... 8q + 7]

    pair_buffer pairs;  // (i << 32) | j, i < j, that pass the tests
    std::vector<std::size_t> counts;

    std::vector<float> columns;  // the single-precision candidates of the SSE2 path
    std::vector<std::size_t> fill;  // of the matrix assembly
};

fill_buffers& buffers_of_this_thread() {
    thread_local fill_buffers buffers;
    return buffers;
}

// Smallest float not below x.
float float_at_least(double x) {
    float f = static_cast<float>(x);
    if (static_cast<double>(f) < x) f = std::nextafter(f, std::numeric_limits<float>::infinity());
    return f;
}

// v's low eight bits moved to every fourth bit.
std::uint32_t spread_bits(std::uint32_t v) {
    v &= 0xffu;
    v = (v | (v << 12)) & 0x000f000fu;
    v = (v | (v << 6)) & 0x03030303u;
    v = (v | (v << 3)) & 0x11111111u;
    return v;
}

// The single-precision threshold on squared errors: a box is passed unless
// the squared norm of the lower bounds on the components of e1 or of e2 over
// the box is above it; a pair passes when both single-precision squared
// errors are at most it.
//
// Why it keeps every pair the exact test keeps. Let K bound every magnitude
// the tests compute with: K = max|t| + 4 max|scale| max|s| + max|d| covers t,
// A s, A (s - c), d and d' = d + A c. A kept pair has fl(-lambda e) >=
// ln(floor) - 1e-9 for its double error e, so e <= E = (1e-9 - ln floor) /
// lambda (1 + 2^-50), and the double error vectors have norms of at most
// sqrt(E) (1 + 2^-52); the double rounding of the vectors themselves (a few
// operations, each off by at most 2^-53 K, a = fl(scale cos) included) is
// under 2^-40 K. So the error vectors of a kept pair in exact arithmetic have
// norms of at most R = sqrt(E) (1 + 1e-9) + 2^-40 K, and so have the lower
// bounds over any box holding the pair's other candidate.
// In single precision each input (positions, factors, box centres and
// extents) is rounded once, relative 2^-24, and each of a test's at most
// twenty operations, fused or not, rounds once, each time by at most 2^-24
// times a value below 2K: the total stays below delta = 128 2^-24 K per
// component. So the single-precision vectors of a kept pair have norms of at
// most R + sqrt(2) delta, and their computed squares (a few roundings) stay
// under (R + 2 delta)^2 (1 + 1e-5). The tests are only used where K is of
// moderate size (see fill_payoffs_sparse), so nothing overflows in single
// precision.
float prefilter_cut(const std::vector<candidate_geometry>& g, double lambda, double log_floor) {
    double max_t = 0, max_s = 0, max_scale = 0, max_d = 0;
    for (const candidate_geometry& c : g) {
        max_t = std::max({max_t, std::fabs(c.tx), std::fabs(c.ty)});
        max_s = std::max({max_s, std::fabs(c.sx), std::fabs(c.sy)});
        max_scale = std::max(max_scale, std::fabs(c.scale));
        max_d = std::max({max_d, std::fabs(c.dx), std::fabs(c.dy)});
    }
    const double K = max_t + 4 * max_scale * max_s + max_d;
    const double delta = 128 * 0x1p-24 * K;
    const double E = std::max(0.0, (1e-9 - log_floor) / lambda * (1 + 0x1p-50));
    const double R = std::sqrt(E) * (1 + 1e-9) + 0x1p-40 * K;
    return float_at_least((R + 2 * delta) * (R + 2 * delta) * (1 + 1e-5));
}

// Box q of `boxes` over the members [first, last) of the Morton order.
void fill_box(const fill_buffers& B, std::size_t first, std::size_t last, std::vector<box_group>& boxes,
              std::size_t q) {
    const double inf = std::numeric_limits<double>::infinity();
    double lo[6] = {inf, inf, inf, inf, inf, inf}, hi[6] = {-inf, -inf, -inf, -inf, -inf, -inf};
    for (std::size_t m = first; m < last; ++m) {
        const candidate_geometry& c = B.g[B.order[m] & 0xffffffffu];
        const double v[6] = {c.sx, c.sy, c.tx, c.ty, c.scale * c.cos_a, c.scale * c.sin_a};
        for (int d = 0; d < 6; ++d) lo[d] = std::min(lo[d], v[d]), hi[d] = std::max(hi[d], v[d]);
    }
    const double cx = 0.5 * (lo[0] + hi[0]), cy = 0.5 * (lo[1] + hi[1]);
    double d_lo[2] = {inf, inf}, d_hi[2] = {-inf, -inf};
    for (std::size_t m = first; m < last; ++m) {
        const candidate_geometry& c = B.g[B.order[m] & 0xffffffffu];
        const double a = c.scale * c.cos_a, b = c.scale * c.sin_a;
        const double ex = c.dx + (a * cx - b * cy), ey = c.dy + (b * cx + a * cy);
        d_lo[0] = std::min(d_lo[0], ex), d_hi[0] = std::max(d_hi[0], ex);
        d_lo[1] = std::min(d_lo[1], ey), d_hi[1] = std::max(d_hi[1], ey);
    }
    auto centre = [](double l, double h) { return static_cast<float>(0.5 * (l + h)); };
    auto half = [](double l, double h) { return static_cast<float>(0.5 * (h - l)); };
    box_group& x = boxes[q / kLanes];
    const std::size_t k = q % kLanes;
    x.cx[k] = static_cast<float>(cx), x.cy[k] = static_cast<float>(cy);
    x.hx[k] = half(lo[0], hi[0]), x.hy[k] = half(lo[1], hi[1]);
    x.tcx[k] = centre(lo[2], hi[2]), x.tcy[k] = centre(lo[3], hi[3]);
    x.thx[k] = half(lo[2], hi[2]), x.thy[k] = half(lo[3], hi[3]);
    x.ac[k] = centre(lo[4], hi[4]), x.ah[k] = half(lo[4], hi[4]);
    x.bc[k] = centre(lo[5], hi[5]), x.bh[k] = half(lo[5], hi[5]);
    x.dcx[k] = centre(d_lo[0], d_hi[0]), x.dcy[k] = centre(d_lo[1], d_hi[1]);
    x.dhx[k] = half(d_lo[0], d_hi[0]), x.dhy[k] = half(d_lo[1], d_hi[1]);
}

// `count` groups of padding boxes.
void reset_boxes(std::vector<box_group>& boxes, std::size_t count) {
    box_group padding = box_group();
    std::fill(padding.tcx, padding.tcx + kLanes, 1e30f);  // e1 is never within reach
    boxes.assign(count, padding);
}

// Sorts the candidates by the Morton code of (source, target) on a 256^4 grid
// over their boxes, so that a run of them is close in both images, and fills
// the members and the boxes of blocks and groups.
void build_blocks(fill_buffers& B) {
    const std::vector<candidate_geometry>& g = B.g;
    const std::size_t n = g.size();
    double lo[4], hi[4];
    std::fill(lo, lo + 4, std::numeric_limits<double>::infinity());
    std::fill(hi, hi + 4, -std::numeric_limits<double>::infinity());
    for (const candidate_geometry& c : g) {
        const double p[4] = {c.sx, c.sy, c.tx, c.ty};
        for (int d = 0; d < 4; ++d) lo[d] = std::min(lo[d], p[d]), hi[d] = std::max(hi[d], p[d]);
    }
    double f[4];
    for (int d = 0; d < 4; ++d) f[d] = hi[d] > lo[d] ? 255.0 / (hi[d] - lo[d]) : 0.0;
    B.order.resize(n);
    for (std::size_t k = 0; k < n; ++k) {
        const double p[4] = {g[k].sx, g[k].sy, g[k].tx, g[k].ty};
        std::uint64_t code = 0;
        for (int d = 0; d < 4; ++d)
            code |= static_cast<std::uint64_t>(spread_bits(static_cast<std::uint32_t>((p[d] - lo[d]) * f[d]))) << d;
        B.order[k] = (code << 32) | k;
    }
    std::sort(B.order.begin(), B.order.end());

    const std::size_t n_blocks = (n + kLanes - 1) / kLanes;
    const std::size_t n_groups = (n_blocks + kLanes - 1) / kLanes;
    member_block padding = member_block();
    std::fill(padding.index, padding.index + kLanes, -1);
    B.members.assign(n_groups * kLanes, padding);
    for (std::size_t m = 0; m < n; ++m) {
        const std::size_t k = static_cast<std::size_t>(B.order[m] & 0xffffffffu);
        const candidate_geometry& c = g[k];
        member_block& x = B.members[m / kLanes];
        const std::size_t l = m % kLanes;
        x.sx[l] = static_cast<float>(c.sx), x.sy[l] = static_cast<float>(c.sy);
        x.tx[l] = static_cast<float>(c.tx), x.ty[l] = static_cast<float>(c.ty);
        x.a[l] = static_cast<float>(c.scale * c.cos_a), x.b[l] = static_cast<float>(c.scale * c.sin_a);
        x.dx[l] = static_cast<float>(c.dx), x.dy[l] = static_cast<float>(c.dy);
        x.index[l] = static_cast<std::int32_t>(k);
    }
    reset_boxes(B.blocks, n_groups);
    for (std::size_t q = 0; q < n_blocks; ++q) fill_box(B, q * kLanes, std::min(n, (q + 1) * kLanes), B.blocks, q);
    reset_boxes(B.groups, (n_groups + kLanes - 1) / kLanes);
    for (std::size_t q = 0; q < n_groups; ++q)
        fill_box(B, q * kLanes * kLanes, std::min(n, (q + 1) * kLanes * kLanes), B.groups, q);
}

#if defined(PELLANOR_FILL_AVX2)
// One candidate in single precision, each value in every lane.
struct candidate_lanes {
    __m256 sx, sy, tx, ty, a, b, abs_a, abs_b, dx, dy, cut;
};

// The boxes of x that candidate r may pass, as a bit mask. With w = s_j - c
// and u = s_r - c over a box,
//   e1 = (t_j - m) - A_r w,  m = A_r c + d_r,  |A_r w| <= |a_r| h + |b_r| h (crossed) per component,
//   e2 = (t_r - d'_j) - A_j u,  A_j within (ac, bc) +- (ah, bh),
// so each component is at least |centre| - half extent over the box.
__attribute__((target("avx2,fma"), always_inline)) inline int boxes_passed(const box_group& x,
                                                                             const candidate_lanes& r) {
    const __m256 sign = _mm256_set1_ps(-0.0f), zero = _mm256_setzero_ps();
    const __m256 cx = _mm256_loadu_ps(x.cx), cy = _mm256_loadu_ps(x.cy);
    const __m256 hx = _mm256_loadu_ps(x.hx), hy = _mm256_loadu_ps(x.hy);
    const __m256 mx = _mm256_fmadd_ps(r.a, cx, _mm256_fnmadd_ps(r.b, cy, r.dx));
    const __m256 my = _mm256_fmadd_ps(r.b, cx, _mm256_fmadd_ps(r.a, cy, r.dy));
    const __m256 gx = _mm256_fmadd_ps(r.abs_a, hx, _mm256_mul_ps(r.abs_b, hy));
    const __m256 gy = _mm256_fmadd_ps(r.abs_b, hx, _mm256_mul_ps(r.abs_a, hy));
    const __m256 l1x = _mm256_max_ps(
        zero, _mm256_sub_ps(_mm256_sub_ps(_mm256_andnot_ps(sign, _mm256_sub_ps(_mm256_loadu_ps(x.tcx), mx)), gx),
                            _mm256_loadu_ps(x.thx)));
    const __m256 l1y = _mm256_max_ps(
        zero, _mm256_sub_ps(_mm256_sub_ps(_mm256_andnot_ps(sign, _mm256_sub_ps(_mm256_loadu_ps(x.tcy), my)), gy),
                            _mm256_loadu_ps(x.thy)));
    const __m256 ux = _mm256_sub_ps(r.sx, cx), uy = _mm256_sub_ps(r.sy, cy);
    const __m256 aux = _mm256_andnot_ps(sign, ux), auy = _mm256_andnot_ps(sign, uy);
    const __m256 ac = _mm256_loadu_ps(x.ac), bc = _mm256_loadu_ps(x.bc);
    const __m256 ah = _mm256_loadu_ps(x.ah), bh = _mm256_loadu_ps(x.bh);
    const __m256 cenx =
        _mm256_sub_ps(_mm256_sub_ps(r.tx, _mm256_loadu_ps(x.dcx)), _mm256_fmsub_ps(ac, ux, _mm256_mul_ps(bc, uy)));
    const __m256 ceny =
        _mm256_sub_ps(_mm256_sub_ps(r.ty, _mm256_loadu_ps(x.dcy)), _mm256_fmadd_ps(bc, ux, _mm256_mul_ps(ac, uy)));
    const __m256 halfx = _mm256_add_ps(_mm256_loadu_ps(x.dhx), _mm256_fmadd_ps(ah, aux, _mm256_mul_ps(bh, auy)));
    const __m256 halfy = _mm256_add_ps(_mm256_loadu_ps(x.dhy), _mm256_fmadd_ps(bh, aux, _mm256_mul_ps(ah, auy)));
    const __m256 l2x = _mm256_max_ps(zero, _mm256_sub_ps(_mm256_andnot_ps(sign, cenx), halfx));
    const __m256 l2y = _mm256_max_ps(zero, _mm256_sub_ps(_mm256_andnot_ps(sign, ceny), halfy));
    const __m256 q1 = _mm256_fmadd_ps(l1x, l1x, _mm256_mul_ps(l1y, l1y));
    const __m256 q2 = _mm256_fmadd_ps(l2x, l2x, _mm256_mul_ps(l2y, l2y));
    const __m256 out = _mm256_or_ps(_mm256_cmp_ps(q1, r.cut, _CMP_GT_OQ), _mm256_cmp_ps(q2, r.cut, _CMP_GT_OQ));
    return ~_mm256_movemask_ps(out) & 0xff;
}

// The members of x that pass the pair test with r, as a bit mask.
__attribute__((target("avx2,fma"), always_inline)) inline int members_passed(const member_block& x,
                                                                               const candidate_lanes& r) {
    const __m256 sxj = _mm256_loadu_ps(x.sx), syj = _mm256_loadu_ps(x.sy);
    const __m256 aj = _mm256_loadu_ps(x.a), bj = _mm256_loadu_ps(x.b);
    const __m256 dxj = _mm256_loadu_ps(x.dx), dyj = _mm256_loadu_ps(x.dy);
    const __m256 e1x = _mm256_sub_ps(_mm256_loadu_ps(x.tx), _mm256_fmadd_ps(r.a, sxj, _mm256_fnmadd_ps(r.b, syj, r.dx)));
    const __m256 e1y = _mm256_sub_ps(_mm256_loadu_ps(x.ty), _mm256_fmadd_ps(r.b, sxj, _mm256_fmadd_ps(r.a, syj, r.dy)));
    const __m256 e2x = _mm256_sub_ps(r.tx, _mm256_fmadd_ps(aj, r.sx, _mm256_fnmadd_ps(bj, r.sy, dxj)));
    const __m256 e2y = _mm256_sub_ps(r.ty, _mm256_fmadd_ps(bj, r.sx, _mm256_fmadd_ps(aj, r.sy, dyj)));
    const __m256 q1 = _mm256_fmadd_ps(e1x, e1x, _mm256_mul_ps(e1y, e1y));
    const __m256 q2 = _mm256_fmadd_ps(e2x, e2x, _mm256_mul_ps(e2y, e2y));
    const __m256 both = _mm256_and_ps(_mm256_cmp_ps(q1, r.cut, _CMP_LE_OQ), _mm256_cmp_ps(q2, r.cut, _CMP_LE_OQ));
    return _mm256_movemask_ps(both);
}

// The pairs of the member at position p of the Morton order with the members
// after it that pass the tests, written to out as (i << 32) | j, i < j.
// Returns their number.
__attribute__((target("avx2,fma"))) std::size_t later_pairs_avx2(const fill_buffers& B, std::size_t p, float cut,
                                                                 std::uint64_t* out) {
    const std::uint64_t me = B.order[p] & 0xffffffffu;
    const candidate_geometry& c = B.g[me];
    candidate_lanes r;
    const float a = static_cast<float>(c.scale * c.cos_a), b = static_cast<float>(c.scale * c.sin_a);
    r.sx = _mm256_set1_ps(static_cast<float>(c.sx)), r.sy = _mm256_set1_ps(static_cast<float>(c.sy));
    r.tx = _mm256_set1_ps(static_cast<float>(c.tx)), r.ty = _mm256_set1_ps(static_cast<float>(c.ty));
    r.a = _mm256_set1_ps(a), r.b = _mm256_set1_ps(b);
    r.abs_a = _mm256_set1_ps(std::fabs(a)), r.abs_b = _mm256_set1_ps(std::fabs(b));
    r.dx = _mm256_set1_ps(static_cast<float>(c.dx)), r.dy = _mm256_set1_ps(static_cast<float>(c.dy));
    r.cut = _mm256_set1_ps(cut);
    const member_block* members = B.members.data();
    const box_group* blocks = B.blocks.data();
    const box_group* groups = B.groups.data();
    const std::size_t my_block = p / kLanes, my_group = my_block / kLanes, my_group_box = my_group / kLanes;
    const std::size_t n_groups = B.blocks.size(), n_group_boxes = B.groups.size();
    std::size_t written = 0;
    for (std::size_t gg = my_group_box; gg < n_group_boxes; ++gg) {
        int group_mask = boxes_passed(groups[gg], r);
        if (gg == my_group_box) group_mask &= -(1 << (my_group % kLanes));
        // Padding boxes pass where the threshold is infinite; past the last
        // group there are no blocks to look at.
        if (n_groups - gg * kLanes < kLanes) group_mask &= (1 << (n_groups - gg * kLanes)) - 1;
        while (group_mask) {
            const std::size_t q = gg * kLanes + static_cast<std::size_t>(__builtin_ctz(group_mask));
            group_mask &= group_mask - 1;
            int block_mask = boxes_passed(blocks[q], r);
            if (q == my_group) block_mask &= -(1 << (my_block % kLanes));
            while (block_mask) {
                const std::size_t k = q * kLanes + static_cast<std::size_t>(__builtin_ctz(block_mask));
                block_mask &= block_mask - 1;
                int lanes = members_passed(members[k], r);
                if (k == my_block) lanes &= -(2 << (p % kLanes));
                const member_block& x = members[k];
                while (lanes) {
                    const std::int32_t other = x.index[__builtin_ctz(lanes)];
                    lanes &= lanes - 1;
                    if (other < 0) continue;
                    const std::uint64_t o = static_cast<std::uint64_t>(other);
                    out[written++] = me < o ? (me << 32) | o : (o << 32) | me;
                }
            }
        }
    }
    return written;
}

const bool fill_has_avx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"));

// Sorts the first `count` pairs into (i, j) order: by j into `spare`, then
// stably by i back.
void sort_pairs(pair_buffer& pairs, std::size_t count, std::size_t n, std::vector<payoff_entry>& spare,
                std::vector<std::size_t>& counts) {
    resize_prefaulted(spare, count);
    counts.assign(n + 1, 0);
    for (std::size_t e = 0; e < count; ++e) ++counts[(pairs[e] & 0xffffffffu) + 1];
    for (std::size_t r = 0; r < n; ++r) counts[r + 1] += counts[r];
    for (std::size_t e = 0; e < count; ++e) {
        const std::uint64_t pair = pairs[e];
        spare[counts[pair & 0xffffffffu]++] =
            payoff_entry{static_cast<std::int32_t>(pair >> 32), static_cast<std::int32_t>(pair & 0xffffffffu), 0.0};
    }
    counts.assign(n + 1, 0);
    for (std::size_t e = 0; e < count; ++e) ++counts[spare[e].row + 1];
    for (std::size_t r = 0; r < n; ++r) counts[r + 1] += counts[r];
    for (std::size_t e = 0; e < count; ++e) {
        const payoff_entry& x = spare[e];
        pairs[counts[x.row]++] = (static_cast<std::uint64_t>(x.row) << 32) | static_cast<std::uint32_t>(x.col);
    }
}
#endif

}  // namespace

bool fill_payoffs_sparse(const std::vector<association>& cands, const std::vector<feature>& f1,
                         const std::vector<feature>& f2, double lambda, double floor, ostrel::gt::sparse_payoffs& A,
                         std::vector<payoff_entry>& scratch, payoff_prefilter path, std::size_t max_kept) {
    const std::size_t n = cands.size();
    fill_buffers& B = buffers_of_this_thread();
    std::vector<candidate_geometry>& g = B.g;
    g.resize(n);
    for (std::size_t k = 0; k < n; ++k) g[k] = geometry_of(cands[k], f1, f2);
    scratch.clear();

    // Kept: exp(-lambda e) >= floor, that is e <= -ln(floor) / lambda.
    const double log_floor = std::log(floor);
    const double cut = lambda > 0 ? -log_floor / lambda : std::numeric_limits<double>::infinity();
    bool too_many = false;
    auto exact = [&](std::size_t i, std::size_t j) {
        if (scratch.size() >= max_kept) {
            too_many = true;
            return;
        }
        const candidate_geometry& a1 = g[i];
        const candidate_geometry& a2 = g[j];
        if (a1.source == a2.source || a1.target == a2.target) return;
        const double arg = -lambda * worse_transfer_error(a1, a2);
        if (!(arg >= exp_underflow_arg) || arg < log_floor - 1e-9) return;
        const double v = std::exp(arg);
        if (!(v >= floor)) return;
        scratch.push_back(payoff_entry{static_cast<std::int32_t>(i), static_cast<std::int32_t>(j), v});
    };

    // Single precision is used only where positions and similarity factors are
    // of moderate size, so that its error bound (see prefilter_cut) is finite
    // and nothing overflows.
    bool moderate = std::isfinite(cut) && path != payoff_prefilter::none;
    for (const candidate_geometry& c : g)
        moderate = moderate && std::fabs(c.sx) < 1e5 && std::fabs(c.sy) < 1e5 && std::fabs(c.tx) < 1e5 &&
                   std::fabs(c.ty) < 1e5 && std::fabs(c.scale) < 64 && std::fabs(c.dx) < 1e6 && std::fabs(c.dy) < 1e6;
    const float prefilter = moderate ? prefilter_cut(g, lambda, log_floor) : 0.0f;
#if defined(PELLANOR_FILL_AVX2)
    if (moderate && fill_has_avx2 && path == payoff_prefilter::fastest) {
        build_blocks(B);
        std::size_t count = 0;
        // The prefilter's pairs are a few more than those kept: a pair set
        // far beyond the limit is not gathered whole.
        const std::size_t max_pairs = max_kept > std::numeric_limits<std::size_t>::max() / 4 ? max_kept : 4 * max_kept;
        for (std::size_t p = 0; p < n && !too_many; ++p) {
            B.pairs.reserve(count + n);
            count += later_pairs_avx2(B, p, prefilter, B.pairs.data() + count);
            too_many = count > max_pairs;
        }
        if (too_many) {
            B.pairs.release();
            return false;
        }
        // scratch is the sort's spare buffer, and then has room for every payoff kept.
        sort_pairs(B.pairs, count, n, scratch, B.counts);
        scratch.clear();
        for (std::size_t e = 0; e < count; ++e) exact(B.pairs[e] >> 32, B.pairs[e] & 0xffffffffu);
        // Not kept for the next call: the matrix built next should not have
        // to share memory with it (its peak stays that of scratch and matrix).
        B.pairs.release();
    } else
#endif
#if defined(__SSE2__)
    if (moderate) {
        B.columns.assign(8 * (n + 4), 0.0f);
        float* sx = B.columns.data();
        float *sy = sx + (n + 4), *tx = sy + (n + 4), *ty = tx + (n + 4), *ca = ty + (n + 4), *cb = ca + (n + 4);
        float *cdx = cb + (n + 4), *cdy = cdx + (n + 4);
        for (std::size_t k = 0; k < n; ++k) {
            sx[k] = static_cast<float>(g[k].sx);
            sy[k] = static_cast<float>(g[k].sy);
            tx[k] = static_cast<float>(g[k].tx);
            ty[k] = static_cast<float>(g[k].ty);
            ca[k] = static_cast<float>(g[k].scale * g[k].cos_a);
            cb[k] = static_cast<float>(g[k].scale * g[k].sin_a);
            cdx[k] = static_cast<float>(g[k].dx);
            cdy[k] = static_cast<float>(g[k].dy);
        }
        const __m128 cutf = _mm_set1_ps(prefilter);
        for (std::size_t i = 0; i < n && !too_many; ++i) {
            const __m128 sxi = _mm_set1_ps(sx[i]), syi = _mm_set1_ps(sy[i]);
            const __m128 txi = _mm_set1_ps(tx[i]), tyi = _mm_set1_ps(ty[i]);
            const __m128 ai = _mm_set1_ps(ca[i]), bi = _mm_set1_ps(cb[i]);
            const __m128 dxi = _mm_set1_ps(cdx[i]), dyi = _mm_set1_ps(cdy[i]);
            std::size_t j = i + 1;
            for (; j + 4 <= n; j += 4) {
                const __m128 sxj = _mm_loadu_ps(&sx[j]), syj = _mm_loadu_ps(&sy[j]);
                const __m128 txj = _mm_loadu_ps(&tx[j]), tyj = _mm_loadu_ps(&ty[j]);
                const __m128 aj = _mm_loadu_ps(&ca[j]), bj = _mm_loadu_ps(&cb[j]);
                const __m128 dxj = _mm_loadu_ps(&cdx[j]), dyj = _mm_loadu_ps(&cdy[j]);
                const __m128 e1x = _mm_sub_ps(txj, _mm_add_ps(_mm_sub_ps(_mm_mul_ps(ai, sxj), _mm_mul_ps(bi, syj)), dxi));
                const __m128 e1y = _mm_sub_ps(tyj, _mm_add_ps(_mm_add_ps(_mm_mul_ps(bi, sxj), _mm_mul_ps(ai, syj)), dyi));
                const __m128 e2x = _mm_sub_ps(txi, _mm_add_ps(_mm_sub_ps(_mm_mul_ps(aj, sxi), _mm_mul_ps(bj, syi)), dxj));
                const __m128 e2y = _mm_sub_ps(tyi, _mm_add_ps(_mm_add_ps(_mm_mul_ps(bj, sxi), _mm_mul_ps(aj, syi)), dyj));
                const __m128 q1 = _mm_add_ps(_mm_mul_ps(e1x, e1x), _mm_mul_ps(e1y, e1y));
                const __m128 q2 = _mm_add_ps(_mm_mul_ps(e2x, e2x), _mm_mul_ps(e2y, e2y));
                int keep = _mm_movemask_ps(_mm_and_ps(_mm_cmple_ps(q1, cutf), _mm_cmple_ps(q2, cutf)));
                while (keep) {
                    const int lane = __builtin_ctz(keep);
                    keep &= keep - 1;
                    exact(i, j + lane);
                }
            }
            for (; j < n; ++j) exact(i, j);
        }
    } else
#endif
    {
        static_cast<void>(prefilter);
        for (std::size_t i = 0; i < n && !too_many; ++i)
            for (std::size_t j = i + 1; j < n; ++j) exact(i, j);
    }
    if (too_many) return false;

    assemble_sparse_payoffs(scratch, n, A, B.fill);
    return true;
}

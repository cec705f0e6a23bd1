// Small fixed-size vector and matrix types shared by the geometry and the matcher.
#pragma once

#include <cstdint>

namespace ostrel {

const double pi = 3.141592653589793;
const double pi2 = 6.283185307179586;
// Factors for converting angles: 180 * rad_on_deg gives pi, and pi * deg_on_rad gives 180.
const double rad_on_deg = 0.017453292519943295;
const double deg_on_rad = 57.29577951308232;

struct color_rgb24 {
    std::uint8_t r = 0, g = 0, b = 0;
    color_rgb24() = default;
    color_rgb24(std::uint8_t r_, std::uint8_t g_, std::uint8_t b_) : r(r_), g(g_), b(b_) {}
};

// Being const at namespace scope, these have internal linkage, so several source files can include
// the header without clashing definitions.
const color_rgb24 white(255, 255, 255);
const color_rgb24 black(0, 0, 0);
const color_rgb24 grey(128, 128, 128);
const color_rgb24 red(255, 0, 0);
const color_rgb24 green(0, 255, 0);
const color_rgb24 blue(0, 0, 255);
const color_rgb24 magenta(255, 0, 255);
const color_rgb24 cyan(0, 255, 255);
const color_rgb24 yellow(255, 255, 0);

template <typename T>
struct vec3d {
    T x, y, z;

    // Starts at the zero vector, so a default-constructed value can serve as the start of a +=
    // sum.
    vec3d() : x(0), y(0), z(0) {}
    vec3d(T x_, T y_, T z_) : x(x_), y(y_), z(z_) {}

    vec3d operator+(const vec3d& o) const { return vec3d(x + o.x, y + o.y, z + o.z); }
    vec3d operator-(const vec3d& o) const { return vec3d(x - o.x, y - o.y, z - o.z); }
    vec3d operator-() const { return vec3d(-x, -y, -z); }
    vec3d& operator+=(const vec3d& o) { x += o.x; y += o.y; z += o.z; return *this; }
    vec3d& operator-=(const vec3d& o) { x -= o.x; y -= o.y; z -= o.z; return *this; }
    // Exact component-wise equality.
    bool operator==(const vec3d& o) const { return x == o.x && y == o.y && z == o.z; }
    // Negates ==, so a vector with a NaN component differs even from itself.
    bool operator!=(const vec3d& o) const { return !(*this == o); }
};

typedef vec3d<double> point3d;

// Row-major 3x3 matrix; the nine elements come first so that a matrix3x3 can be
// handed to the flat-array matrix library as it is.
template <typename T>
struct matrix3x3 {
    // Declaration order is storage order: data() and operator() count from r00, so a member placed
    // among these nine would shift the indices after it.
    T r00, r01, r02;
    T r10, r11, r12;
    T r20, r21, r22;
    std::int32_t width;
    std::int32_t height;

    matrix3x3() : r00(0), r01(0), r02(0), r10(0), r11(0), r12(0), r20(0), r21(0), r22(0), width(3), height(3) {}
    // v must hold at least nine values, row by row: v[3] becomes r10 and v[5] becomes r12. They
    // are copied, so v need not outlive the call.
    explicit matrix3x3(const T* v)
        : r00(v[0]), r01(v[1]), r02(v[2]), r10(v[3]), r11(v[4]), r12(v[5]), r20(v[6]), r21(v[7]), r22(v[8]),
          width(3), height(3) {}

    // Points into the matrix itself: writes through it change the elements, and it is valid only
    // while the matrix lives.
    T* data() { return &r00; }
    const T* data() const { return &r00; }
    // Both indices must be 0 to 2, as nothing checks them: (1, 2) is element 5, r12, while (0, 3)
    // would land on r10.
    T& operator()(unsigned row, unsigned col) { return data()[3 * row + col]; }
    const T& operator()(unsigned row, unsigned col) const { return data()[3 * row + col]; }
    void set_column(unsigned int col, const vec3d<T>& v) {
        (*this)(0, col) = v.x;
        (*this)(1, col) = v.y;
        (*this)(2, col) = v.z;
    }
};

// Adds the x, y and z products in that order. The SSE2 loop of epipolar_residuals repeats this
// order to match epipolar_residual bit for bit, so regrouping the terms here would break that
// match.
template <typename T>
T dot_product(const vec3d<T>& a, const vec3d<T>& b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

// Writes val on the diagonal and 0 elsewhere, whatever m held before; val = 1 gives the identity,
// val = 2 a matrix that doubles a vector.
template <typename T>
void set_identity(matrix3x3<T>& m, T val) {
    m.r00 = val; m.r01 = 0; m.r02 = 0;
    m.r10 = 0; m.r11 = val; m.r12 = 0;
    m.r20 = 0; m.r21 = 0; m.r22 = val;
}

// r = m1 * m2; r may alias m1 or m2 because every element is computed before any is stored.
template <typename T>
void mult_matrix_inplace(const matrix3x3<T>& m1, const matrix3x3<T>& m2, matrix3x3<T>& r) {
    const T a00 = m1.r00 * m2.r00 + m1.r01 * m2.r10 + m1.r02 * m2.r20;
    const T a01 = m1.r00 * m2.r01 + m1.r01 * m2.r11 + m1.r02 * m2.r21;
    const T a02 = m1.r00 * m2.r02 + m1.r01 * m2.r12 + m1.r02 * m2.r22;
    const T a10 = m1.r10 * m2.r00 + m1.r11 * m2.r10 + m1.r12 * m2.r20;
    const T a11 = m1.r10 * m2.r01 + m1.r11 * m2.r11 + m1.r12 * m2.r21;
    const T a12 = m1.r10 * m2.r02 + m1.r11 * m2.r12 + m1.r12 * m2.r22;
    const T a20 = m1.r20 * m2.r00 + m1.r21 * m2.r10 + m1.r22 * m2.r20;
    const T a21 = m1.r20 * m2.r01 + m1.r21 * m2.r11 + m1.r22 * m2.r21;
    const T a22 = m1.r20 * m2.r02 + m1.r21 * m2.r12 + m1.r22 * m2.r22;
    // Storing starts only here: with r aliasing m1, an earlier write to r00 would spoil a01 and
    // a02, which still read it.
    r.r00 = a00; r.r01 = a01; r.r02 = a02;
    r.r10 = a10; r.r11 = a11; r.r12 = a12;
    r.r20 = a20; r.r21 = a21; r.r22 = a22;
}

}  // namespace ostrel

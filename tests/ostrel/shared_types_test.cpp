/*
 * Checks the shared feature record, the 3x3 matrix, the timer and the text and sorting helpers
 * against values worked out here. The matrix product is compared with a plain triple loop written
 * out in the test, and the rest with literals or with readings taken moments apart. Each test
 * builds its own objects and shares nothing with the others, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <vector>

#include "ostrel/exceptions.h"
#include "ostrel/math3d.h"
#include "ostrel/string_utilities.h"
#include "ostrel/utilities.h"
#include "matcher/hires_timer.h"
#include "classic/pellanor.h"

using ostrel::matrix3x3;

TEST(Feature, DefaultAndDeepCopy) {
    feature f;
    EXPECT_EQ(f.index, -1);
    EXPECT_TRUE(f.descr.empty());
    EXPECT_EQ(f.x, 0.0f);
    EXPECT_EQ(f.scale, 0.0f);
    EXPECT_FALSE(f.track_id);
    EXPECT_FALSE(f.is_misplaced);

    f.descr = {1, 2, 3};
    feature copy = f;
    copy.descr[0] = 9;
    EXPECT_EQ(f.descr[0], 1);
}

TEST(Matrix3x3, FromValuesAndInplaceProduct) {
    const double v[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    matrix3x3<double> m(v);
    EXPECT_EQ(m.r01, 2);
    EXPECT_EQ(m.r10, 4);
    EXPECT_EQ(m.r22, 9);
    EXPECT_EQ(m.width, 3);
    EXPECT_EQ(m.height, 3);

    const double w[9] = {2, 0, 1, 0, 1, 0, 3, 0, 1};
    const matrix3x3<double> b(w);
    // The loop below only adds, so it relies on a default-constructed matrix being all zeros.
    matrix3x3<double> expected;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k) expected(i, j) += m(i, k) * b(k, j);

    matrix3x3<double> a = m;
    ostrel::mult_matrix_inplace(a, b, a);  // result aliases the first operand
    matrix3x3<double> c = b;
    ostrel::mult_matrix_inplace(m, c, c);  // result aliases the second operand
    // Exact comparison works because every product and sum here is a small integer, which a double
    // holds exactly.
    for (int k = 0; k < 9; ++k) {
        EXPECT_EQ(a.data()[k], expected.data()[k]);
        EXPECT_EQ(c.data()[k], expected.data()[k]);
    }
}

TEST(Matrix3x3, SetIdentityWithValue) {
    matrix3x3<double> m;
    // A non-zero fill shows whether the off-diagonal entries are written too.
    for (int k = 0; k < 9; ++k) m.data()[k] = 7;
    ostrel::set_identity(m, 2.5);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_EQ(m(i, j), i == j ? 2.5 : 0.0);
}

TEST(HiresTimer, NotStartedResetAndStopped) {
    HiresTimer t;
    EXPECT_EQ(t.elapsed(), 0.0);
    t.start();
    const double a = t.elapsed();
    const double b = t.elapsed();
    EXPECT_GE(a, 0.0);
    EXPECT_GE(b, a);
    t.stop();
    const double stopped = t.elapsed();
    EXPECT_EQ(t.elapsed(), stopped);
    t.reset();
    EXPECT_EQ(t.elapsed(), 0.0);
}

TEST(HiresTimer, CounterConversion) {
    const std::int64_t v = (std::int64_t(3) << 32) + 5;
    EXPECT_EQ(HiresTimer::LI1D(&v), 3 * 4294967296.0 + 5);
    // The low 32 bits are all ones; read as a signed half they would count as -1 instead of
    // 4294967295.
    const std::int64_t low_high_bit = 0xffffffffLL;
    EXPECT_EQ(HiresTimer::LI1D(&low_high_bit), 4294967295.0);
}

TEST(SupportLibrary, NullPointerTextNtosAndSortBy) {
    const ostrel::null_pointer e("pellanor::load_feat_sets(): No feature sets");
    EXPECT_STREQ(e.what(), "Exception null_pointer caught: pellanor::load_feat_sets(): No feature sets");
    EXPECT_EQ(strutils::ntos(-12), "-12");
    EXPECT_EQ(strutils::ntos(0), "0");

    typedef std::pair<int, double> entry;
    // Equal keys must compare false both ways, or this is not the strict weak ordering std::sort
    // requires.
    const ostrel::lt_field<entry, double> less(&entry::second);
    EXPECT_FALSE(less(entry(1, 2.0), entry(2, 2.0)));
    EXPECT_FALSE(less(entry(2, 2.0), entry(1, 2.0)));
    std::vector<entry> v = {{0, 4.0}, {1, 1.0}, {2, 9.0}};
    ostrel::sort_by(v.begin(), v.end(), &entry::second);
    EXPECT_EQ(v[0].first, 1);
    EXPECT_EQ(v[1].first, 0);
    EXPECT_EQ(v[2].first, 2);
}

/*
 * Checks the helpers that filter rows, pick an x position, classify a line, choose its key points
 * and score it. Each works on plain vectors and is called on its own, with inputs small enough to
 * follow by hand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "vantrel/common/errors.hpp"
#include "vantrel/powershift/linemark.hpp"

namespace ps = vantrel::powershift;
using V = std::vector<double>;

TEST(PowershiftLinemark, KernelAndRowFilter) {
    const V k = ps::gaussian_kernel(4, 1.0);
    ASSERT_EQ(k.size(), 4u);
    // The ratio cancels any normalisation. It fits weights at -2 and -2/3 standard deviations:
    // exp(-2) / exp(-2/9).
    EXPECT_NEAR(k[0] / k[1], std::exp(-2.0 + 2.0 / 9.0), 1e-15);
    EXPECT_TRUE(ps::gaussian_kernel(0, 1.0).empty());
    // An even size is raised by one, from 4 to 5, so that the kernel has a centre sample.
    EXPECT_EQ(ps::odd_gaussian_kernel(4, 1.0).size(), 5u);
    const V kernel = {0.25, 0.5, 0.25};
    const V row = {1, 2, 3, 4};
    const V out = ps::horizontal_filter<double>(row, 1, 4, kernel);
    // Start: [1, 2] padded at its end -> [1, 2, 2]; end: [3, 4] padded in front -> [3, 3, 4].
    EXPECT_DOUBLE_EQ(out[0], 0.25 + 1.0 + 0.5);
    // Away from the ends the filter is a plain weighted sum: 0.25 * 1 + 0.5 * 2 + 0.25 * 3 = 2.
    EXPECT_DOUBLE_EQ(out[1], 2.0);
    EXPECT_DOUBLE_EQ(out[3], 0.75 + 1.5 + 1.0);
    // An even kernel has no centre and is refused; so is a 2 by 4 shape for four values.
    EXPECT_THROW(ps::horizontal_filter<double>(row, 1, 4, V{0.5, 0.5}), vantrel::ValueError);
    EXPECT_THROW(ps::horizontal_filter<double>(row, 2, 4, kernel), vantrel::ValueError);
}

TEST(PowershiftLinemark, ClosestValidX) {
    // 4 and 6 are equally near to 5, but only 6 is also in the second list. In the next call
    // neither is, and 9 is returned although 1 is just as far from 5.
    EXPECT_EQ(ps::closest_valid_x(5.0, V{4, 6}, V{6}, 10), 6.0);
    EXPECT_EQ(ps::closest_valid_x(5.0, V{4, 6}, V{9, 1}, 10), 9.0);
    EXPECT_EQ(ps::closest_valid_x(5.0, V{5}, V{5, 7}, 0), 5.0);
    EXPECT_FALSE(ps::closest_valid_x(5.0, V{}, V{1}, 10));
    EXPECT_FALSE(ps::closest_valid_x(5.0, V{1}, V{}, 10));
}

TEST(PowershiftLinemark, ClassifyAndKeyPoints) {
    const V lo = {0, 30}, hi = {60, 100};
    // The calls below vary this one. Ending the second range at 80 gives class 3, ending the first
    // at 20 gives class 4, and other x pairs give 1 or 5.
    EXPECT_EQ(ps::classify(0, 10, 4, 5, lo, hi, 100.0, 0.3).class_num, 2);
    EXPECT_EQ(ps::classify(0, 10, 4, 5, lo, V{60, 80}, 100.0, 0.3).class_num, 3);
    EXPECT_EQ(ps::classify(0, 10, 4, 5, V{0, 20}, hi, 100.0, 0.3).class_num, 4);
    EXPECT_EQ(ps::classify(0, 10, 5, 5.4, lo, hi, 100.0, 0.3).class_num, 1);
    EXPECT_EQ(ps::classify(0, 10, 2, 2.5, lo, hi, 100.0, 0.3).class_num, 5);
    // A zero in the seventh argument yields a ratio of 0.
    EXPECT_EQ(ps::classify(0, 10, 4, 5, lo, hi, 0.0, 0.3).x_min_ratio, 0.0);

    const V lx = {4, 4, 5, 5}, ly = {0, 35, 70, 100};
    const auto refs = ps::special_points(2, 4, 5.0, 100, lx, ly);
    ASSERT_EQ(refs.size(), 4u);
    EXPECT_EQ(refs[1].kind, 3);
    // Index 1 is the last point at x = 4, and index 2 the first at x = 5.
    EXPECT_EQ(refs[1].index, 1u);
    EXPECT_EQ(refs[3].index, 2u);
    EXPECT_EQ(ps::special_points(1, 4, std::nullopt, 0, lx, ly).size(), 1u);
    EXPECT_TRUE(ps::special_points(5, 4, 5.0, 100, lx, ly).empty());
}

TEST(PowershiftLinemark, ConfidenceUsesTheNearestSegment) {
    EXPECT_DOUBLE_EQ(ps::line_confidence(V{0, 0, 0}, V{0, 5, 10}, V{0, 0}, V{0, 10}), 1.0);
    // The second line's points lie 0, 0 and 10 from the first, on average 10/3. Divided by the
    // diagonal sqrt(200) of its 10 by 10 extent and taken from 1, this gives about 0.764.
    EXPECT_NEAR(ps::line_confidence(V{0, 0}, V{0, 10}, V{0, 0, 10}, V{0, 10, 0}), 1 - (10.0 / 3) / std::sqrt(200.0),
                1e-15);
    // A single point forms no segment, so there is nothing to measure against.
    EXPECT_EQ(ps::line_confidence(V{0}, V{0}, V{0}, V{1}), 0.0);
    EXPECT_EQ(ps::line_confidence(V{100, 100}, V{0, 10}, V{0, 0}, V{0, 10}), 0.0);
}

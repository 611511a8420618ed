/*
 * Checks the trace preparation helpers on inputs whose answers can be counted by hand: a spacing
 * derived from deviating samples, the dominant frequency of a trace, and a pairwise sum.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "vantrel/common/errors.hpp"
#include "vantrel/fitting/prep.hpp"

using namespace vantrel::fitting;

TEST(FittingPrep, SpaceCountsDeviatingSamples) {
    EXPECT_EQ(space(std::vector<double>(20, 0.0)), 2);  // nothing deviates: len // 10
    EXPECT_EQ(space(std::vector<double>{0, 0, 1, 1, 1, 1, -1, -1, -1, -1}), 9);  // 8 of 10 deviate
    EXPECT_EQ(space(std::vector<double>{0, 0, 0, 0, 0, 0, 0, 0, 0, 10}), 10);  // all deviate
    // NaN makes the comparisons false, so nothing counts as deviating and the result is again 10
    // // 10 = 1.
    EXPECT_EQ(space(std::vector<double>{NAN, 1, 2, 3, 4, 5, 6, 7, 8, 9}), 1);
    EXPECT_THROW(space(std::vector<double>{}), vantrel::ValueError);
}

TEST(FittingPrep, FourierFindsDominantFrequency) {
    std::vector<double> y(100);
    for (int i = 0; i < 100; ++i) y[static_cast<std::size_t>(i)] = std::cos(2 * std::numbers::pi * 0.05 * i);
    EXPECT_NEAR(fourier(1.0, y).peak, 0.05, 1e-15);
    FourierOptions o;
    o.cycle_extension = 2;
    const auto f = fourier(1.0, y, o);
    EXPECT_NEAR(f.peak, 0.05, 1e-15);
    // Extension by 2 turns 100 samples into 200, whose real transform has 200 / 2 + 1 = 101 bins.
    EXPECT_EQ(f.freq.size(), 101u);
    EXPECT_EQ(fourier(1.0, std::vector<double>(50, 3.0)).peak, 0.0);
    EXPECT_THROW(fourier(1.0, y, FourierOptions{true, -1, 1, "boxcar", {}}), vantrel::ValueError);
}

TEST(FittingPrep, PairwiseSumMatchesPlainSumOnExactData) {
    std::vector<double> v(1000);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<double>(i);
    // Integers this small add without rounding, so the result is exact in whatever order the terms
    // are summed.
    EXPECT_EQ(pairwise_sum(v), 499500.0);
    EXPECT_EQ(pairwise_sum(std::vector<double>{}), 0.0);
}

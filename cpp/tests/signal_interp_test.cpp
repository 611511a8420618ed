/*
 * Checks that the spline reproduces a known cubic and refuses unusable sample positions, and that
 * linspace hits both ends.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "vantrel/common/errors.hpp"
#include "vantrel/signal/interp.hpp"

using vantrel::signal::CubicSpline;

// A not-a-knot spline reproduces any cubic exactly, also from unsorted,
// unevenly spaced samples.
TEST(SignalInterp, ReproducesCubicFromUnsortedSamples) {
    auto f = [](double t) { return 0.5 * t * t * t - 2.0 * t * t + t - 3.0; };
    const std::vector<double> x{3.0, 0.0, 1.5, 0.2, 4.0, 2.2, 5.0};
    std::vector<double> y;
    for (double t : x) y.push_back(f(t));
    const CubicSpline s(x, y);
    for (double t = 0.0; t <= 5.0; t += 0.137) EXPECT_NEAR(s(t), f(t), 1e-11);
    // Steps of 0.137 stop at 4.932, so the last knot needs its own check.
    EXPECT_NEAR(s(5.0), f(5.0), 1e-11);
}

TEST(SignalInterp, RejectsTooFewOrRepeatedPositions) {
    // Three samples are too few; the next case has four but repeats position 1.
    EXPECT_THROW(CubicSpline(std::vector<double>{0, 1, 2}, std::vector<double>{0, 1, 2}), vantrel::ValueError);
    EXPECT_THROW(CubicSpline(std::vector<double>{0, 1, 1, 2}, std::vector<double>{0, 1, 2, 3}), vantrel::ValueError);
}

TEST(SignalInterp, LinspaceEndsExact) {
    const auto v = vantrel::signal::linspace(0.1, 0.7, 7);
    // Compared without tolerance, so an endpoint off by one rounding fails.
    EXPECT_EQ(v.front(), 0.1);
    EXPECT_EQ(v.back(), 0.7);
}

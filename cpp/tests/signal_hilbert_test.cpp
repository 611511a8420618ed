/*
 * Checks two envelope estimators on short signals whose envelopes can be worked out by hand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "vantrel/signal/hilbert.hpp"

TEST(SignalHilbert, EnvelopeOfWholePeriodCosineIsFlat) {
    // 200 samples at 0.05 cycles each make ten whole periods, and the flat envelope is offset plus
    // amplitude, 1.5 + 2.0.
    std::vector<double> y(200);
    for (std::size_t i = 0; i < y.size(); ++i) y[i] = 1.5 + 2.0 * std::cos(2.0 * std::numbers::pi * 0.05 * static_cast<double>(i));
    for (double v : vantrel::signal::envelope_hilbert(y)) EXPECT_NEAR(v, 3.5, 1e-9);
}

TEST(SignalHilbert, PeakFollowerDecaysAndRises) {
    // The first output is 2.0 for an input of -2.0, so magnitudes are followed.
    const auto e = vantrel::signal::envelope_follow(std::vector<double>{-2.0, -2.0, 1.0, 5.0, NAN}, 100.0);
    EXPECT_DOUBLE_EQ(e[0], 2.0);
    EXPECT_DOUBLE_EQ(e[1], 2.0 * 100.0 / 101.0);  // equality is not a rise
    EXPECT_DOUBLE_EQ(e[2], e[1] * 100.0 / 101.0);
    EXPECT_DOUBLE_EQ(e[3], 5.0);
    EXPECT_DOUBLE_EQ(e[4], 5.0 * 100.0 / 101.0);  // NaN never rises
    EXPECT_THROW(vantrel::signal::envelope_follow(std::vector<double>{}, 100.0), std::out_of_range);
}

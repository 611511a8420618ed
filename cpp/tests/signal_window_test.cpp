/*
 * Checks window samples against known values and expects ValueError for a zero length, an unknown
 * name or an absent parameter.
 */
#include <gtest/gtest.h>

#include "vantrel/common/errors.hpp"
#include "vantrel/signal/window.hpp"

using vantrel::signal::get_window;

TEST(SignalWindow, PeriodicHannDropsLastPointOfLongerWindow) {
    const auto w = get_window("hann", {}, 4);
    ASSERT_EQ(w.size(), 4u);
    EXPECT_NEAR(w[0], 0.0, 1e-15);
    EXPECT_NEAR(w[1], 0.5, 1e-15);
    EXPECT_NEAR(w[2], 1.0, 1e-15);
    EXPECT_NEAR(w[3], 0.5, 1e-15);
    // Passing false gives the symmetric form 0, 0.5, 1, 0.5, 0, whose first four points are the
    // periodic window above.
    const auto sym = get_window("hann", {}, 5, false);
    EXPECT_NEAR(sym[4], 0.0, 1e-15);
}

TEST(SignalWindow, BoxcarAndDegenerateLengths) {
    EXPECT_EQ(get_window("boxcar", {}, 3), std::vector<double>(3, 1.0));
    // One point gives 1.0, not the 0.08 that the Hamming formula has at its edge.
    EXPECT_EQ(get_window("hamming", {}, 1), std::vector<double>(1, 1.0));
    EXPECT_THROW(get_window("blackman", {}, 0), vantrel::ValueError);
}

TEST(SignalWindow, UnknownNameOrMissingParameterIsValueError) {
    EXPECT_THROW(get_window("nosuchwindow", {}, 8), vantrel::ValueError);
    EXPECT_THROW(get_window("kaiser", {}, 8), vantrel::ValueError);
    const double beta[] = {8.6};
    EXPECT_EQ(get_window("kaiser", beta, 8).size(), 8u);
}

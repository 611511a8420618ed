/*
 * Builds synthetic decays and oscillations with known parameters and checks that the start-value
 * estimators and fits get them back. The estimator tests run the same traces through the main and
 * hardened variants, because bad input makes main throw where hardened often returns fixed
 * fallback values. Fits take their randomness from a caller-owned RandomState, so a fixed seed
 * makes a run repeatable. The last test pins the boundary cases of the small helpers that cap a
 * decay time and replace an implausible amplitude or offset.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include "vantrel/common/errors.hpp"
#include "vantrel/fitting/fits.hpp"

using namespace vantrel::fitting;
using vantrel::optim::RandomState;

namespace {

// Starts at 0 and ends at step * (n - 1), so axis(101, 10.0) reaches 1000. Each point is a product
// rather than a running sum, which keeps rounding from building up along the axis.
std::vector<double> axis(std::size_t n, double step) {
    std::vector<double> x(n);
    for (std::size_t i = 0; i < n; ++i) x[i] = step * static_cast<double>(i);
    return x;
}

}  // namespace

TEST(FittingEstimates, ExponentialStartValues) {
    const auto x = axis(100, 1.0);
    std::vector<double> y, yg;
    for (double t : x) {
        y.push_back(2.0 * std::exp(-0.1 * t) + 0.5);
        yg.push_back(2.0 * std::exp(-0.001 * t * t - 0.05 * t) + 0.5);
    }
    for (auto v : {Variant::main, Variant::hardened}) {
        const auto g = guess_exp(x, y, false, v);
        ASSERT_EQ(g.size(), 3u);
        // The offset is compared with the last sample, not with the true 0.5: at t = 99 the decay
        // still adds 2 * exp(-9.9), about 1e-4, far more than this tolerance.
        EXPECT_NEAR(g[1], y.back(), 1e-12);
        EXPECT_NEAR(g[2], 0.1, 0.01);
        const auto gg = guess_exp(x, yg, true, v);
        ASSERT_EQ(gg.size(), 4u);
        EXPECT_NEAR(gg[3], 0.001, 3e-4);
    }
    EXPECT_NEAR(guess_exp(x, y, false, Variant::main)[0], 2.0, 0.05);
}

TEST(FittingEstimates, HardenedExponentialFallsBack) {
    const auto x = axis(20, 1.0);
    // Constant trace: every sample selected, flat log line.
    const auto c = guess_exp(x, std::vector<double>(20, 3.0), false, Variant::hardened);
    // Vector equality compares doubles by value, so 0.0 would match -0.0 too; the sign of the rate
    // is not pinned here.
    EXPECT_EQ(c, (std::vector<double>{1.0, 3.0, -0.0}));
    // NaN empties the selection: fixed fallback.
    std::vector<double> y(20, 1.0);
    y[3] = NAN;
    const auto f = guess_exp(x, y, true, Variant::hardened);
    EXPECT_EQ(f[0], 0.5);
    // One NaN at index 3 must reach the offset even though the last sample is 1.0. NaN equals
    // nothing, itself included, hence isnan instead of EXPECT_EQ.
    EXPECT_TRUE(std::isnan(f[1]));
    EXPECT_EQ(f[2], 0.001);
    EXPECT_EQ(f[3], 0.001);
    // Mismatched lengths fall back; the main estimate raises instead.
    EXPECT_EQ(guess_exp(axis(5, 1.0), std::vector<double>(20, 3.0), false, Variant::hardened)[0], 0.5);
    EXPECT_THROW(guess_exp(axis(5, 1.0), std::vector<double>(20, 3.0), false, Variant::main), vantrel::IndexError);
    // Lengths match this time; the constant trace alone makes main throw, while hardened returned
    // start values for the same data above.
    EXPECT_THROW(guess_exp(x, std::vector<double>(20, 3.0), false, Variant::main), vantrel::TypeError);
}

TEST(FittingEstimates, T1StartValues) {
    const auto x = axis(60, 500.0);
    std::vector<double> y;
    for (double t : x) y.push_back(std::exp(-t / 8000.0));
    const auto g = guess_t1(x, y, 100000.0, Variant::main);
    EXPECT_EQ(g[0], 1.0);
    EXPECT_GT(g[1], 1000.0);
    EXPECT_LT(g[1], 40000.0);
    // Flat trace: the limit takes over.
    EXPECT_DOUBLE_EQ(guess_t1(x, std::vector<double>(60, 0.7), 100000.0, Variant::main)[1], 99000.0);
    EXPECT_DOUBLE_EQ(guess_t1(x, std::vector<double>(60, 0.7), 100000.0, Variant::hardened)[1], 99000.0);
    // Too short for the smoothing filter.
    EXPECT_THROW(guess_t1(axis(12, 1.0), std::vector<double>(12, 1.0), 100000.0, Variant::hardened),
                 vantrel::ValueError);
    // Delay axis shorter than the trace: the half-level fallback.
    std::vector<double> h{1.0, 0.9, 0.7, 0.52, 0.4, 0.3, 0.2, 0.15, 0.1, 0.08, 0.06, 0.05, 0.04, 0.03};
    // The axis has 10 points for 14 samples. Sample 3, with 0.52, lies closest to half of the
    // initial 1.0, and its axis value is 3 * 2.0 = 6.0, the expected decay time.
    const auto fb = guess_t1(axis(10, 2.0), h, 100000.0, Variant::hardened);
    EXPECT_EQ(fb, (std::vector<double>{1.0, 6.0, 0.0}));
}

TEST(FittingFits, RabiRecoversParametersSeeded) {
    // Rabi trace in ns: period 200 ns over 1 us, decay 3 us.
    const auto x = axis(101, 10.0);
    // Order is amplitude, offset, decay time, frequency, phase. A frequency of 0.005 per ns is the
    // 200 ns period.
    const std::vector<double> truth{0.45, 0.5, 3000.0, 0.005, std::numbers::pi};
    std::mt19937 gen(3);
    std::normal_distribution<double> noise(0.0, 0.01);
    std::vector<double> y;
    for (double t : x) y.push_back(model_value(Model::rabi, truth, t) + noise(gen));
    RandomState rng(1234);
    OscillationOptions o;
    // The phase hint is deliberately a quarter turn away from the true pi, so the fit cannot
    // succeed by merely keeping its starting point.
    o.phi = std::numbers::pi / 2;
    o.t1 = 20000.0;
    const auto fit = fit_rabi(x, y, o, rng);
    ASSERT_EQ(fit.x_interp.size(), 202u);
    // Only frequency, offset and amplitude are checked. The trace spans 1000 ns, a third of the
    // 3000 ns decay time, so that parameter is weakly determined.
    EXPECT_NEAR(fit.result.x[3], 0.005, 5e-5);
    EXPECT_NEAR(fit.result.x[1], 0.5, 0.02);
    EXPECT_NEAR(fit.result.x[0], 0.45, 0.03);
}

TEST(FittingFits, CosRejectsHertzAxis) {
    RandomState rng(1);
    const std::vector<double> y(20, 1.0);
    EXPECT_THROW(fit_cos(std::vector<double>(20, 1.000001e9), y, std::nullopt, rng), vantrel::TypeError);
    EXPECT_THROW(fit_cos(std::vector<double>{}, std::vector<double>{}, std::nullopt, rng), vantrel::IndexError);
}

TEST(FittingFits, T2CapAndAmplitudeChecks) {
    const auto xi = axis(20, 1.0);
    // With d = 5 the cap is 0.37 * xi[4] = 1.48, so an infinite T2 is cut to it, while the 1.0
    // tried below is under the cap and stays.
    EXPECT_DOUBLE_EQ(cap_t2(INFINITY, xi, 5), 0.37 * 4.0);
    EXPECT_DOUBLE_EQ(cap_t2(INFINITY, xi, 0), 0.37 * 19.0);  // d = 0 reads the last point
    EXPECT_DOUBLE_EQ(cap_t2(1.0, xi, 5), 1.0);
    EXPECT_EQ(cap_t2(100.0, xi, 16), 100.0);  // d not below 0.8 * len
    const std::vector<double> yi{0.0, 2.0};   // amp 1, mean 1
    EXPECT_EQ(check_amplitude(1.05, yi), 1.05);
    EXPECT_EQ(check_amplitude(1.1, yi), 1.0);  // exactly 10 % off: replaced
    EXPECT_EQ(check_amplitude(NAN, yi), 1.0);
    EXPECT_EQ(check_offset(0.95, yi), 0.95);
    // The mean of these samples is -0.5, so an offset of 0.5 has the right size but the wrong sign
    // and must still be replaced.
    EXPECT_EQ(check_offset(0.5, std::vector<double>{-1.0, 0.0}), -0.5);
}

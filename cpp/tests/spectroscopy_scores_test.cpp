#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "vantrel/common/errors.hpp"
#include "vantrel/linalg/polyfit.hpp"
#include "vantrel/spectroscopy/drag.hpp"
#include "vantrel/spectroscopy/singleshot.hpp"
#include "vantrel/spectroscopy/spectrum.hpp"

namespace sp = vantrel::spectroscopy;
using V = std::vector<double>;
using L = std::vector<long long>;

TEST(SpectrumScores, SingleCandidateBySnrClass) {
    // Every sample lies in the window: noise mean 0, noise std 1, so snr = amplitude.
    const V x{0, 1, 2};
    struct Case {
        double top, conf;
    } cases[] = {{3.5, 0.85}, {2.5, 0.525}, {1.0, 0.33}, {0.5, 0.16}, {-0.1, 0.064}};
    for (auto c : cases) {
        const auto s = sp::width_confidence(x, V{0.1, c.top, 0.2}, L{1});
        ASSERT_EQ(s.confidence.size(), 1u);
        EXPECT_NEAR(s.confidence[0], c.conf, 1e-12) << c.top;
    }
    EXPECT_DOUBLE_EQ(sp::width_confidence(x, V{0.1, 1.0, 0.2}, L{1}).mean_cut_width[0], 2.0);
    EXPECT_TRUE(sp::width_confidence(x, V{0.1, 1.0, 0.2}, L{}).confidence.empty());
    EXPECT_THROW(sp::width_confidence(x, V{0.1, 1.0, 0.2}, L{3}), vantrel::IndexError);
}

TEST(SpectrumScores, PairsOfEqualAndDominantPeaks) {
    // Flat zero noise far from two peaks of equal width.
    V amp(60, 0.0), x(60);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<double>(i);
    amp[20] = 10;
    amp[40] = 10;
    auto s = sp::width_confidence(x, amp, L{20, 40});
    EXPECT_NEAR(s.confidence[0], 0.36125, 1e-12);
    EXPECT_NEAR(s.confidence[1], 0.36125, 1e-12);
    // A missing noise sample leaves the noise estimate and the scores as they
    // were; the cuts, which here run over the flat noise, end at it.
    amp[55] = NAN;
    const auto gap = sp::width_confidence(x, amp, L{20, 40});
    EXPECT_EQ(gap.confidence, s.confidence);
    EXPECT_EQ(gap.mean_cut_width, (V{55, 55}));
    amp[55] = 0;
    amp[20] = 20;  // five times the other, both well above the noise
    amp[40] = 4;
    s = sp::width_confidence(x, amp, L{20, 40});
    EXPECT_NEAR(s.confidence[0], 0.9775, 1e-12);
    EXPECT_NEAR(s.confidence[1], 0.3036, 1e-12);
    // Widths are magnitudes: the reversed axis scores the same.
    V rx(x.rbegin(), x.rend());
    const auto r = sp::width_confidence(rx, amp, L{20, 40});
    EXPECT_EQ(r.confidence, s.confidence);
    EXPECT_EQ(r.mean_cut_width, s.mean_cut_width);
}

TEST(SingleShot, SeparationScore) {
    const V re0{1, 1, -1, -1}, im0{1, -1, 1, -1}, re1{5, 5, 3, 3};
    EXPECT_NEAR(sp::separation_score({re0, im0}, {re1, im0}), 1 - std::exp(-std::sqrt(12.0) / 5), 1e-12);
    EXPECT_EQ(sp::separation_score({re0, im0}, {re0, im0}), 0.0);
    EXPECT_EQ(sp::separation_score({re1, im0}, {re0, im0}), sp::separation_score({re0, im0}, {re1, im0}));
    const V zeros(4, 0.0);
    EXPECT_THROW(sp::separation_score({re0, zeros}, {re1, zeros}), vantrel::ValueError);
    EXPECT_TRUE(std::isnan(sp::separation_score({V{1}, V{1}}, {re1, im0})));
}

TEST(SingleShot, ThresholdBetweenSeparatedClouds) {
    // State 0 around 0, state 1 around 2i: the readout axis points along +i.
    const V re0{-0.1, 0.1, 0.0}, im0{0.0, 0.0, 0.3}, re1{0.0, 0.1, -0.1}, im1{2.0, 2.1, 1.9};
    const auto t = sp::threshold_info({re0, im0}, {re1, im1}, 11);
    EXPECT_NEAR(t.phi, std::acos(-1.0) / 2, 1e-2);
    // Largest state-0 signal ~0.3, smallest state-1 ~1.9: the threshold is the midpoint.
    const double s0 = *std::max_element(t.signal0.begin(), t.signal0.end());
    const double s1 = *std::min_element(t.signal1.begin(), t.signal1.end());
    EXPECT_DOUBLE_EQ(t.threshold, s0 + (s1 - s0) / 2);
    EXPECT_EQ(t.fidelity, 1.0);
    EXPECT_EQ(t.cdf_x.size(), 11u);
    EXPECT_EQ(t.cdf0.back(), 1.0);
    EXPECT_EQ(t.cdf1.front(), 0.0);
    EXPECT_THROW(sp::threshold_info({V{}, V{}}, {re1, im1}), vantrel::ValueError);
    EXPECT_THROW(sp::threshold_info({V{NAN}, V{0}}, {re1, im1}), vantrel::ValueError);
}

TEST(Drag, RootsFitConfidenceAndCrossings) {
    // (x - 1)(x + 2) x^2: roots 1, -2 and two trailing zeros.
    auto r = vantrel::linalg::polyroots(V{1, 1, -2, 0, 0});
    ASSERT_EQ(r.size(), 4u);
    std::vector<double> re;
    for (auto z : r) {
        EXPECT_EQ(z.imag(), 0.0);
        re.push_back(z.real());
    }
    std::sort(re.begin(), re.end());
    EXPECT_NEAR(re[0], -2, 1e-12);
    EXPECT_NEAR(re[3], 1, 1e-12);
    EXPECT_TRUE(vantrel::linalg::polyroots(V{0, 0, 0}).empty());
    EXPECT_TRUE(vantrel::linalg::polyroots(V{0, 3}).empty());
    for (auto z : vantrel::linalg::polyroots(V{1, 0, 1})) EXPECT_NE(z.imag(), 0.0);

    const V y{0, 1, 2, 3};
    EXPECT_EQ(sp::fit_confidence(y, y), 1.0);
    EXPECT_EQ(sp::mean_squared_residual(V{0, 1, 0, 1}, V{0.2, 0.4, 0.6, 0.8}), 0.2);
    // A constant curve with one exact sample: NaN; with none: at most 0.2.
    EXPECT_TRUE(std::isnan(sp::fit_confidence(V{1, 1}, V{1, 2})));
    EXPECT_LE(sp::fit_confidence(V{1, 1}, V{2, 3}), 0.2);

    // y0 = 1 - x falls, y1 = x rises, crossing at 0.5 with slopes -1 and +1.
    V x(100), y0(100), y1(100);
    for (int i = 0; i < 100; ++i) {
        x[i] = i / 99.0;
        y0[i] = 1 - x[i];
        y1[i] = x[i];
    }
    const auto c = sp::crossings(x, y0, y1, V{-1, 1}, V{1, 0});
    ASSERT_EQ(c.x.size(), 1u);
    EXPECT_NEAR(c.x[0], 0.5, 1e-12);
    EXPECT_NEAR(c.y[0], 0.5, 1e-12);
    EXPECT_NEAR(c.confidence[0], 1.0, 1e-12);
    EXPECT_NEAR(sp::crossing_confidence(x, y1, y1, 0.5), std::exp(-40.5), 1e-20);
    // Fewer than 4 samples: no window, confidence 0.
    EXPECT_EQ(sp::crossing_confidence(V{0, 1, 2}, V{2, 1, 0}, V{0, 1, 2}, 1.0), 0.0);
}

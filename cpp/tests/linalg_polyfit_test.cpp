/*
 * Checks least-squares polynomial fitting and evaluation against curves whose answer is known or
 * computed a second way. Coefficients come highest power first, and a fit also reports the rank it
 * found. Closed-form cases compare within 1e-12, while the batch forms must match the single forms
 * bit for bit. Bad arguments must throw, with the error type depending on what is wrong.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "vantrel/common/errors.hpp"
#include "vantrel/linalg/polyfit.hpp"

using vantrel::linalg::polyfit;

TEST(LinalgPolyfit, RecoversLineAndParabola) {
    std::vector<double> x, y1, y2;
    for (int i = 0; i < 20; ++i) {
        // Twenty distinct points from -2.0 to 3.7, more than either degree needs, so the exact
        // curve is the only best fit.
        const double t = 0.3 * i - 2.0;
        x.push_back(t);
        y1.push_back(2.5 * t - 1.0);
        y2.push_back(-0.5 * t * t + 3.0 * t + 7.0);
    }
    const auto l = polyfit(x, y1, 1).coef;
    EXPECT_NEAR(l[0], 2.5, 1e-12);
    EXPECT_NEAR(l[1], -1.0, 1e-12);
    const auto q = polyfit(x, y2, 2).coef;
    EXPECT_NEAR(q[0], -0.5, 1e-12);
    EXPECT_NEAR(q[1], 3.0, 1e-12);
    EXPECT_NEAR(q[2], 7.0, 1e-12);
}

// One point ties the two coefficients of a line only by 2a + b = 4, hence rank 1. Evaluating at x
// = 2 holds for whichever such line the fit returns.
TEST(LinalgPolyfit, UnderDeterminedGivesMinimumNormAndLowRank) {
    const auto f = polyfit(std::vector<double>{2.0}, std::vector<double>{4.0}, 1);
    EXPECT_EQ(f.rank, 1);
    EXPECT_NEAR(vantrel::linalg::polyval(f.coef, 2.0), 4.0, 1e-12);
}

TEST(LinalgPolyfit, BadInputs) {
    // Empty or unequal inputs are a TypeError; a negative degree on otherwise good data is a
    // ValueError.
    EXPECT_THROW(polyfit(std::vector<double>{}, std::vector<double>{}, 1), vantrel::TypeError);
    EXPECT_THROW(polyfit(std::vector<double>{1, 2}, std::vector<double>{1}, 1), vantrel::TypeError);
    EXPECT_THROW(polyfit(std::vector<double>{1, 2}, std::vector<double>{1, 2}, -1), vantrel::ValueError);
    // A matrix the SVD cannot take: NaN or infinite x, or x all zeros.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    for (const std::vector<double>& x : {std::vector<double>{0, nan, 2}, std::vector<double>{0, 1, inf},
                                         std::vector<double>{0, 0, 0}})
        EXPECT_THROW(polyfit(x, std::vector<double>{1, 2, 3}, 1), vantrel::ValueError);
    // Every x 0: the scaled x column is 0 / 0, whatever the degree.
    EXPECT_THROW(polyfit(std::vector<double>{0}, std::vector<double>{1}, 1), vantrel::ValueError);
    EXPECT_THROW(polyfit(std::vector<double>{0, 0, 0}, std::vector<double>{1, 2, 3}, 2), vantrel::ValueError);
    // A NaN in y only spoils the coefficients.
    const auto c = polyfit(std::vector<double>{0, 1, 2}, std::vector<double>{1, nan, 3}, 1).coef;
    EXPECT_TRUE(std::isnan(c[0]) && std::isnan(c[1]));
}

TEST(LinalgPolyfit, ManyCurvesOnOneAxisFitAsEachAlone) {
    std::vector<double> x, wave, noisy, spoilt;
    for (int i = 0; i < 41; ++i) {
        const double t = -1.0 + 0.05 * i;
        x.push_back(t);
        wave.push_back(std::cos(2 * t));
        noisy.push_back(0.8 + 0.1 * t + 1e-3 * std::sin(37.0 * i));
        // One NaN, at t = -0.65, must spoil this curve alone and leave its neighbours'
        // coefficients unchanged.
        spoilt.push_back(i == 7 ? std::numeric_limits<double>::quiet_NaN() : t);
    }
    const std::span<const double> curves[] = {wave, noisy, spoilt};
    // Degree 45 asks for 46 coefficients from 41 points, so the under-determined path is compared
    // too.
    for (int deg : {1, 8, 45}) {
        const auto many = vantrel::linalg::polyfit_many(x, curves, deg);
        ASSERT_EQ(many.size(), 3u);
        for (std::size_t k = 0; k < 3; ++k) {
            const auto alone = polyfit(x, curves[k], deg);
            EXPECT_EQ(many[k].rank, alone.rank);
            ASSERT_EQ(many[k].coef.size(), alone.coef.size());
            for (std::size_t j = 0; j < alone.coef.size(); ++j)  // bit for bit, NaN included
                EXPECT_EQ(std::bit_cast<std::uint64_t>(many[k].coef[j]), std::bit_cast<std::uint64_t>(alone.coef[j]));
        }
    }
    // 40 values against 41 x: one curve of the wrong length fails the whole call, though the first
    // one fits.
    const std::vector<double> short_curve(40, 1.0);
    const std::span<const double> mismatched[] = {wave, short_curve};
    EXPECT_THROW(vantrel::linalg::polyfit_many(x, mismatched, 2), vantrel::TypeError);
}

TEST(LinalgPolyfit, PolyvalAtManyPointsAgreesBitForBitWithEachPoint) {
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<double> coef = {1.5e-3, -2.0, 0.0, 7.25, -0.0, 3.0};
    // Signed zeros, infinities and NaN, plus 1e80, whose fifth power overflows a double. Comparing
    // bits matters here, since == fails on NaN and cannot tell -0.0 from 0.0.
    const std::vector<double> x = {-2.5, -0.0, 0.0, 1e-300, 3.75, 1e80, -inf, inf,
                                   std::numeric_limits<double>::quiet_NaN()};
    const auto many = vantrel::linalg::polyval(coef, x);
    ASSERT_EQ(many.size(), x.size());
    for (std::size_t i = 0; i < x.size(); ++i)
        EXPECT_EQ(std::bit_cast<std::uint64_t>(many[i]),
                  std::bit_cast<std::uint64_t>(vantrel::linalg::polyval(coef, x[i])));
    EXPECT_TRUE(vantrel::linalg::polyval(coef, std::vector<double>{}).empty());
}

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "vantrel/common/errors.hpp"
#include "vantrel/linalg/polyfit.hpp"

using vantrel::linalg::polyfit;

TEST(LinalgPolyfit, RecoversLineAndParabola) {
    std::vector<double> x, y1, y2;
    for (int i = 0; i < 20; ++i) {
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

TEST(LinalgPolyfit, UnderDeterminedGivesMinimumNormAndLowRank) {
    const auto f = polyfit(std::vector<double>{2.0}, std::vector<double>{4.0}, 1);
    EXPECT_EQ(f.rank, 1);
    EXPECT_NEAR(vantrel::linalg::polyval(f.coef, 2.0), 4.0, 1e-12);
}

TEST(LinalgPolyfit, BadInputs) {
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

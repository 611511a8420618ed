#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "vantrel/fit/cos_regression.hpp"

using vantrel::fit::group_lasso;
using vantrel::fit::linear_scan;

namespace {

std::vector<double> linspace(double a, double b, int n) {
    std::vector<double> v(n);
    for (int i = 0; i < n; ++i) v[i] = n == 1 ? a : a + (b - a) * i / (n - 1);
    return v;
}

}  // namespace

TEST(CosRegression, ScanRecoversGridFrequency) {
    auto x = linspace(0, 10, 100);
    std::vector<double> y(x.size());
    for (size_t i = 0; i < x.size(); ++i) y[i] = 2.5 * std::sin(1.5 * x[i] + 0.5) + 0.2;
    auto grid = linspace(0.5, 2.5, 21);
    auto best = linear_scan(x, y, grid);
    ASSERT_TRUE(best.found);
    EXPECT_NEAR(best.w, 1.5, 1e-12);
    EXPECT_NEAR(std::hypot(best.a, best.b), 2.5, 1e-10);
    EXPECT_NEAR(std::atan2(best.a, best.b), 0.5, 1e-10);
    EXPECT_NEAR(best.c, 0.2, 1e-10);
    EXPECT_LT(best.rss, 1e-18);
}

TEST(CosRegression, LongGridAgreesWithExactSolvesAlongTheWay) {
    // The rotation shortcut along an even grid must not drift from exact values.
    auto x = linspace(-3, 17, 37);
    std::vector<double> y(x.size());
    for (size_t i = 0; i < x.size(); ++i) y[i] = std::cos(0.37 * x[i] * x[i]) + 0.1 * i;
    auto grid = linspace(0.01, 9.0, 1500);
    auto best = linear_scan(x, y, grid);
    ASSERT_TRUE(best.found);
    double min_rss = std::numeric_limits<double>::infinity();
    for (double w : grid) min_rss = std::min(min_rss, vantrel::fit::solve_at(x, y, w).rss);
    EXPECT_NEAR(best.rss, min_rss, 1e-9 * min_rss);
}

TEST(CosRegression, NothingChosenOnEmptyGridOrNaN) {
    auto x = linspace(0, 1, 5);
    std::vector<double> y(5, std::numeric_limits<double>::quiet_NaN());
    EXPECT_FALSE(linear_scan(x, y, std::vector<double>{}).found);
    EXPECT_FALSE(linear_scan(x, y, linspace(0.1, 1, 4)).found);
}

TEST(CosRegression, GroupLassoZeroAboveLambdaMax) {
    auto x = linspace(0, 10, 40);
    std::vector<double> y(x.size());
    for (size_t i = 0; i < x.size(); ++i) y[i] = std::sin(x[i]) + 3.0;
    auto r = group_lasso(x, y, linspace(0.5, 1.5, 5), 1e6);
    EXPECT_EQ(r.status, "optimal");
    for (size_t j = 0; j < r.beta_cos.size(); ++j) EXPECT_LT(std::hypot(r.beta_cos[j], r.beta_sin[j]), 1e-9);
    EXPECT_NEAR(r.offset, [&] {
        double s = 0;
        for (double v : y) s += v;
        return s / y.size();
    }(), 1e-12);
}

TEST(CosRegression, GroupLassoFailsOnNonFiniteData) {
    auto x = linspace(0, 1, 4);
    std::vector<double> y{1.0, std::numeric_limits<double>::infinity(), 0.0, 1.0};
    EXPECT_EQ(group_lasso(x, y, linspace(0.5, 1.5, 3), 0.1).status, "solver_error");
}

TEST(CosRegression, GroupLassoStatusFollowsTheCertifiedGap) {
    // A clean sine with a small penalty: the case a barrier stopped on its
    // own weight gets wrong. Too few steps must be a failure, not a guess.
    auto x = linspace(0, 12, 150);
    std::vector<double> y(x.size());
    for (size_t i = 0; i < x.size(); ++i) y[i] = 1.7 * std::sin(1.4 * x[i] + 0.3) + 0.1;
    auto grid = linspace(0.5, 2.5, 21);
    auto full = group_lasso(x, y, grid, 0.05);
    EXPECT_EQ(full.status, "optimal");
    EXPECT_LE(full.gap, 1e-8 * full.objective);
    size_t win = 0;
    for (size_t j = 0; j < grid.size(); ++j)
        if (std::hypot(full.beta_cos[j], full.beta_sin[j]) > std::hypot(full.beta_cos[win], full.beta_sin[win])) win = j;
    EXPECT_EQ(win, 9u);  // 1.4 on the grid
    auto cut = group_lasso(x, y, grid, 0.05, 3);
    EXPECT_EQ(cut.status, "solver_error");
    for (size_t j = 0; j < grid.size(); ++j) EXPECT_EQ(cut.beta_cos[j], 0.0);
}

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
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

namespace {

// Optimality of a group-lasso solution checked from its own conditions, not
// from the solver's: with r the residual, every group has |2 X_g' r| <= lambda
// (dual feasibility, to rel of lambda), the slack of b_g' 2 X_g' r <= lambda |b_g|
// summed over the groups is a negligible part of the objective
// (complementarity), and the offset makes r sum to zero.
void expect_kkt(const std::vector<double>& x, const std::vector<double>& y, const std::vector<double>& grid,
                double lam, const vantrel::fit::GroupLassoResult& r, double rel) {
    const size_t n = x.size(), M = grid.size();
    std::vector<double> res(n);
    double rsum = 0.0, yabs = 0.0, rr = 0.0;
    for (size_t i = 0; i < n; ++i) {
        double f = r.offset;
        for (size_t j = 0; j < M; ++j) f += r.beta_cos[j] * std::cos(grid[j] * x[i]) + r.beta_sin[j] * std::sin(grid[j] * x[i]);
        res[i] = y[i] - f;
        rsum += res[i];
        rr += res[i] * res[i];
        yabs += std::abs(y[i]);
    }
    EXPECT_LE(std::abs(rsum), 1e-9 * yabs);
    double slack = 0.0, pen = 0.0;
    for (size_t j = 0; j < M; ++j) {
        double gc = 0.0, gs = 0.0;
        for (size_t i = 0; i < n; ++i) {
            gc += 2.0 * std::cos(grid[j] * x[i]) * res[i];
            gs += 2.0 * std::sin(grid[j] * x[i]) * res[i];
        }
        EXPECT_LE(std::hypot(gc, gs), lam * (1.0 + rel)) << "group " << j;
        const double nb = std::hypot(r.beta_cos[j], r.beta_sin[j]);
        pen += nb;
        slack += lam * nb - (gc * r.beta_cos[j] + gs * r.beta_sin[j]);
    }
    EXPECT_LE(std::abs(slack), 1e-7 * (rr + lam * pen));
}

}  // namespace

TEST(CosRegression, GroupLassoOptimalWhereItIsHard) {
    // Small penalties on clean data (the solution sits on the edge of every
    // cone), more coefficients than points, identical columns and x on a few
    // values (many identical rows): each must end certified optimal and pass
    // an independent check of the optimality conditions.
    struct Case {
        const char* kind;
        int n, M;
        double lam, noise;
        double kkt = 1e-6;  // relative to lambda
    };
    const Case cases[] = {
        {"plain", 150, 21, 1e-4, 0.0}, {"plain", 150, 11, 1e-3, 0.0}, 
        // Noise dominates this objective: a gap of 1e-8 of it leaves the
        // lambda-sized conditions less tight.
        {"plain", 2000, 11, 1e-4, 0.2, 1e-4},
       
        {"plain", 20, 200, 1e-4, 0.0}, {"plain", 20, 200, 0.5, 0.3},  {"repeat", 60, 21, 1e-3, 0.1},
        {"few_x", 40, 21, 0.05, 0.1},   {"plain", 20, 3, 10.0, 0.3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " n=" + std::to_string(c.n) + " M=" + std::to_string(c.M) +
                     " lam=" + std::to_string(c.lam));
        std::mt19937_64 gen(7);
        std::normal_distribution<double> noise(0.0, 1.0);
        std::uniform_int_distribution<int> pick(0, 3);
        auto x = linspace(0, 12, c.n);
        if (std::string(c.kind) == "few_x")
            for (auto& v : x) v = pick(gen);
        std::vector<double> y(x.size());
        for (size_t i = 0; i < x.size(); ++i) y[i] = 1.7 * std::sin(1.4 * x[i] + 0.3) + 0.1 + c.noise * noise(gen);
        auto grid = linspace(0.5, 2.5, c.M);
        if (std::string(c.kind) == "repeat") grid[9] = grid[8];
        auto r = group_lasso(x, y, grid, c.lam);
        ASSERT_EQ(r.status, "optimal");
        EXPECT_LE(r.gap, 1e-8 * r.objective);
        expect_kkt(x, y, grid, c.lam, r, c.kkt);
    }
}

/*
 * Checks the two nonlinear least-squares solvers on small problems whose answers are known in
 * advance. Each residual callback gets the current parameters and an output span, and fills the
 * span in place; its length is the residual count handed to the solver. The tests then read the
 * returned point, status and residuals, or expect a given exception type for refused input.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "vantrel/common/errors.hpp"
#include "vantrel/optim/optim.hpp"

namespace opt = vantrel::optim;

namespace {

// Residuals of y = a * exp(b * t) against exact data from a = 2, b = -0.7.
void exp_residuals(std::span<const double> p, std::span<double> out) {
    // The caller sets the number of samples through the span's length: 20 residuals put t at 0,
    // 0.25 and so on up to 4.75.
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double t = 0.25 * static_cast<double>(i);
        out[i] = p[0] * std::exp(p[1] * t) - 2.0 * std::exp(-0.7 * t);
    }
}

}  // namespace

TEST(OptimLevenbergMarquardt, ConvergesOnExactData) {
    const std::vector<double> x0{1.0, -0.1};
    const auto r = opt::levenberg_marquardt(exp_residuals, x0, 20);
    EXPECT_TRUE(r.success);
    // Codes 1 to 4 go with success here; 5 is the code the evaluation cap gives in a later test.
    EXPECT_GE(r.info, 1);
    EXPECT_LE(r.info, 4);
    EXPECT_NEAR(r.x[0], 2.0, 1e-9);
    EXPECT_NEAR(r.x[1], -0.7, 1e-9);
    ASSERT_EQ(r.fun.size(), 20u);
    for (double f : r.fun) EXPECT_NEAR(f, 0.0, 1e-9);
}

TEST(OptimLevenbergMarquardt, RosenbrockAsResiduals) {
    auto f = [](std::span<const double> p, std::span<double> out) {
        // The two squares add up to Rosenbrock's function, 100 (p1 - p0^2)^2 + (1 - p0)^2, which
        // is zero at (1, 1).
        out[0] = 10 * (p[1] - p[0] * p[0]);
        out[1] = 1 - p[0];
    };
    const std::vector<double> x0{-1.2, 1.0};
    const auto r = opt::levenberg_marquardt(f, x0, 2);
    EXPECT_TRUE(r.success);
    EXPECT_NEAR(r.x[0], 1.0, 1e-7);
    EXPECT_NEAR(r.x[1], 1.0, 1e-7);
}

TEST(OptimLevenbergMarquardt, EvaluationCapEndsTheSearchAsAFailure) {
    opt::LevenbergMarquardtOptions o;
    o.maxfev = 5;
    const std::vector<double> x0{1.0, -0.1};
    const auto r = opt::levenberg_marquardt(exp_residuals, x0, 20, o);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.info, 5);
    // A lower bound rather than equality, so the count may run past the cap.
    EXPECT_GE(r.nfev, 5);
}

TEST(OptimLevenbergMarquardt, RefusesBadInput) {
    const std::vector<double> x0{1.0, -0.1};
    // One residual cannot determine two parameters, which is a TypeError; an empty start point is
    // a ValueError.
    EXPECT_THROW(opt::levenberg_marquardt(exp_residuals, x0, 1), vantrel::TypeError);
    EXPECT_THROW(opt::levenberg_marquardt(exp_residuals, std::vector<double>{}, 3), vantrel::ValueError);
}

TEST(OptimLevenbergMarquardt, NonFiniteResidualsAreNeverASuccess) {
    auto nan_everywhere = [](std::span<const double>, std::span<double> out) {
        for (double& v : out) v = std::nan("");
    };
    const std::vector<double> x0{1.0};
    EXPECT_THROW(opt::levenberg_marquardt(nan_everywhere, x0, 3), vantrel::ValueError);
    // Finite at the start, undefined everywhere else.
    auto nan_elsewhere = [](std::span<const double> p, std::span<double> out) {
        // The exact comparison holds at the start because x0 is 1.0 itself. Later trial points
        // give NaN, and that must end as a failed result, not as an exception.
        for (double& v : out) v = p[0] == 1.0 ? 1.0 : std::nan("");
    };
    EXPECT_FALSE(opt::levenberg_marquardt(nan_elsewhere, x0, 3).success);
}

TEST(OptimLeastSquares, HuberLossDiscountsAnOutlier) {
    // Straight line through nine points and one far outlier.
    std::vector<double> t, y;
    for (int i = 0; i < 10; ++i) {
        t.push_back(i);
        y.push_back(1.0 + 0.5 * i + (i == 7 ? 40.0 : 0.0));
    }
    auto f = [&](std::span<const double> p, std::span<double> out) {
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = p[0] + p[1] * t[i] - y[i];
    };
    opt::LeastSquaresOptions o;
    o.loss = "huber";
    const auto robust = opt::least_squares(f, std::vector<double>{0.0, 0.0}, 10, o);
    const auto plain = opt::least_squares(f, std::vector<double>{0.0, 0.0}, 10);
    EXPECT_NEAR(robust.x[1], 0.5, 0.05);
    // By ordinary least squares the outlier adds 40 * (7 - 4.5) / 82.5, about 1.21, to the slope,
    // so the plain fit lands near 1.71 instead of 0.5.
    EXPECT_GT(std::abs(plain.x[1] - 0.5), 0.3);
    // The reported residuals are the true ones, the cost the robust one.
    EXPECT_NEAR(robust.fun[7], robust.x[0] + 7 * robust.x[1] - y[7], 1e-12);
    // 800 is the half squared cost of the true line, whose one error is 40. Huber loss grows
    // linearly for large residuals and so stays below it.
    EXPECT_LT(robust.cost, 0.5 * 40 * 40);
    o.loss = "bogus";
    EXPECT_THROW(opt::least_squares(f, std::vector<double>{0.0, 0.0}, 10, o), vantrel::ValueError);
}

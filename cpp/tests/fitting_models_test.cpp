/*
 * Pins the model formulas in two ways: against hand-computed values at single points, and by
 * comparing array evaluation with the scalar model over a long axis. The same parameter vectors
 * also feed the residual and sum-of-squares functions, which have to agree with each other. Since
 * fits minimise these sums, a change in parameter order or in a formula should show up here first.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "vantrel/common/errors.hpp"
#include "vantrel/fitting/models.hpp"

using namespace vantrel::fitting;

TEST(FittingModels, ValuesAtKnownPoints) {
    const double pi = std::numbers::pi;
    struct Case {
        Model model;
        std::vector<double> p;
        double x, want, b_lim;
    };
    // Inputs are chosen so the exponent or angle can be worked out by hand. For exp_gauss at x =
    // 10 it is 0.1 * 10 + 0.01 * 100 = 2; for cos the angle is 2 pi * 0.25 * 1 = pi / 2. In the t1
    // row b_lim scales the third parameter, 3.0 * 0.5 = 1.5.
    const Case cases[] = {
        {Model::exp, {2.0, 0.5, 0.1}, 10.0, 2.0 * std::exp(-1.0) + 0.5, 0.0},
        {Model::exp_gauss, {2.0, 0.5, 0.1, 0.01}, 10.0, 2.0 * std::exp(-2.0) + 0.5, 0.0},
        {Model::cos, {3.0, 1.0, 0.25, 0.0}, 1.0, 1.0 + 3.0 * std::cos(pi / 2), 0.0},
        {Model::t1, {1.0, 2.0, 3.0}, 2.0, std::exp(-1.0) + 1.5, 0.5},
        {Model::t2_envelope, {1.0, 0.0, 1.0, 1.0}, 1.0, std::exp(-1.5), 0.0},
        {Model::t2, {1.0, 0.2, 1.0, 1.0, 0.0, 0.0}, 1.0, std::exp(-1.5) + 0.2, 0.0},
        {Model::rabi, {2.0, 1.0, 4.0, 0.5, 0.0}, 2.0, 2.0 * std::exp(-0.5) * std::cos(2 * pi) + 1.0, 0.0},
    };
    for (const auto& c : cases) {
        const double x[] = {c.x};
        EXPECT_NEAR(evaluate(c.model, c.p, x, c.b_lim)[0], c.want, 1e-14);
    }
}

TEST(FittingModels, WrongParameterCountIsValueError) {
    const double x[] = {1.0};
    // Four parameters would suit exp_gauss, but exp takes three and rabi five, so the count has to
    // be checked per model.
    EXPECT_THROW(evaluate(Model::exp, std::vector<double>{1, 2, 3, 4}, x), vantrel::ValueError);
    EXPECT_THROW(evaluate(Model::rabi, std::vector<double>{1, 2, 3, 4}, x), vantrel::ValueError);
}

TEST(FittingModels, SumOfSquaresIsZeroAtTruthAndMatchesResiduals) {
    std::vector<double> x, y;
    const std::vector<double> p{0.8, 0.1, 2000.0, 0.004, 0.3};
    for (int i = 0; i < 300; ++i) x.push_back(5.0 * i);
    y = evaluate(Model::rabi, p, x);
    // Exact zero is only possible because y came from evaluate with the same parameters: sse must
    // reproduce those values bit for bit.
    EXPECT_EQ(sse(Model::rabi, p, x, y), 0.0);
    const std::vector<double> q{0.7, 0.1, 2000.0, 0.004, 0.3};
    double acc = 0.0;
    for (double r : residuals(Model::rabi, q, x, y)) acc += r * r;
    // The tolerance is relative because sse may add the squares in a different order from this
    // plain loop.
    EXPECT_NEAR(sse(Model::rabi, q, x, y), acc, 1e-12 * acc);
}

TEST(FittingModels, ArrayEvaluationAgreesWithScalarModel) {
    // The array path runs exp and cos through the vector kernels; the scalar
    // model uses the C library. Both must agree to a few ulps everywhere,
    // including exponents deep in underflow, overflowing ones and NaN.
    std::vector<double> x;
    // The axis runs to 15 * 202 = 3030. As 203 is not a multiple of four, a loop over four doubles
    // at a time leaves three points for the remainder path.
    for (int i = 0; i < 203; ++i) x.push_back(15.0 * i);
    struct Case {
        Model model;
        std::vector<double> p;
        double b_lim;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {Model::exp, {0.8, 0.1, 1e-4}, 0.0},
        {Model::exp, {0.8, 0.1, -0.3}, 0.0},   // overflows to inf past x ~ 2370
        {Model::exp_gauss, {0.8, 0.1, 1e-4, 2e-7}, 0.0},
        {Model::exp_gauss, {0.8, 0.1, 1e-4, 1e-4}, 0.0},  // exponents through the subnormal band
        {Model::cos, {0.3, 0.5, 0.0042, 0.4}, 0.0},
        {Model::cos, {0.3, 0.5, 1e3, 0.4}, 0.0},  // arguments beyond the vector reduction
        {Model::t1, {1.0, 30000.0, 0.3}, 0.2},
        {Model::t2, {0.45, 0.5, 70000.0, 1500.0, 0.004, 0.3}, 0.0},
        {Model::t2, {0.45, 0.5, 70000.0, 60.0, 0.004, 0.3}, 0.0},
        {Model::t2_envelope, {0.6, 0.2, 3000.0, 1800.0}, 0.0},
        {Model::rabi, {0.45, 0.5, 3000.0, 0.005, 3.1}, 0.0},
        {Model::rabi, {0.45, 0.5, nan, 0.005, 3.1}, 0.0},
    };
    for (const auto& c : cases) {
        const auto v = evaluate(c.model, c.p, x, c.b_lim);
        for (std::size_t i = 0; i < x.size(); ++i) {
            const double want = model_value(c.model, c.p, x[i], c.b_lim);
            // Non-finite values are compared separately, since inf - inf is NaN and would fail
            // EXPECT_NEAR even when both sides agree. The equality check also covers the sign of
            // the infinity.
            if (std::isnan(want) || std::isinf(want)) {
                EXPECT_EQ(std::isnan(v[i]), std::isnan(want));
                if (std::isinf(want)) {
                    EXPECT_EQ(v[i], want);
                }
                continue;
            }
            // A relative 4e-16 is roughly two to four ulps. The added 1e-300 keeps the bound above
            // zero when the expected value is zero or tiny.
            EXPECT_NEAR(v[i], want, 4e-16 * std::abs(want) + 1e-300)
                << "model " << static_cast<int>(c.model) << ", x = " << x[i];
        }
    }
}

/*
 * Tests the coherence scores, the decay model with its start estimate, and the complete fits. The
 * small cases compare against values worked out by hand; the fits run on noise-free curves built
 * from known parameters and must recover them within a tolerance. Mismatched lengths, empty input
 * and NaN samples are checked where a function is expected to refuse them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "vantrel/coherence/coherence.hpp"
#include "vantrel/common/errors.hpp"

using namespace vantrel::coherence;
using vantrel::optim::RandomState;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<double> axis(std::size_t n, double start, double step) {
    std::vector<double> x(n);
    // Each point is computed from its index, so rounding errors do not add up along the axis.
    for (std::size_t i = 0; i < n; ++i) x[i] = start + step * static_cast<double>(i);
    return x;
}

}  // namespace

TEST(CoherenceScore, RSquaredCases) {
    struct Case {
        std::vector<double> y, fitted;
        double r2;
    };
    // In the third case the residuals are 2, 0 and -2, so the score is 1 - 8 / 2 = -3.
    const std::vector<Case> cases = {
        {{1, 2, 3}, {1, 2, 3}, 1.0},              // exact
        {{1, 2, 3}, {2, 2, 2}, 0.0},              // the mean
        {{1, 2, 3}, {3, 2, 1}, -3.0},             // worse than the mean: not clipped
        {{5, 5, 5}, {1, 2, 3}, 0.0},              // nothing to explain
        {{1, kNaN, 3}, {1, 2, 3}, 0.0},            // NaN SStot
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(r_squared(c.y, c.fitted), c.r2);
    // NaN in the fitted values must come out as NaN, whereas NaN in the data scores 0 above.
    EXPECT_TRUE(std::isnan(r_squared(std::vector<double>{1, 2, 3}, std::vector<double>{1, kNaN, 3})));
    EXPECT_THROW(r_squared(std::vector<double>{1, 2}, std::vector<double>{1}), vantrel::ValueError);
}

TEST(CoherenceScore, DenseAxisSpansTheScanInAnyOrder) {
    // The input is unsorted, so the ends must be its smallest and largest values, not its first
    // and last.
    const auto d = dense_axis(std::vector<double>{40.0, -2.0, 7.0});
    ASSERT_EQ(d.size(), kDensePoints);
    EXPECT_EQ(d.front(), -2.0);
    EXPECT_EQ(d.back(), 40.0);
    EXPECT_THROW(dense_axis(std::vector<double>{}), vantrel::ValueError);
}

TEST(CoherenceRb, ModelAndResiduals) {
    const std::vector<double> x{0, 1, 2};
    // The parameters are amplitude, offset and base: 2 * 0.5^x + 1 gives 3, 2, 1.5.
    EXPECT_EQ(rb_model(std::vector<double>{2, 1, 0.5}, x), (std::vector<double>{3, 2, 1.5}));
    // A fourth argument takes the place of the offset in the parameters, here 0 instead of 1.
    EXPECT_EQ(rb_model(std::vector<double>{2, 1, 0.5}, x, 0.0), (std::vector<double>{2, 1, 0.5}));
    // Residuals are model minus data, hence the negative signs.
    EXPECT_EQ(rb_residuals(std::vector<double>{2, 1, 0.5}, x, std::vector<double>{3, 3, 3}),
              (std::vector<double>{0, -1, -1.5}));
    EXPECT_THROW(rb_model(std::vector<double>{1, 2}, x), vantrel::ValueError);
    EXPECT_THROW(rb_residuals(std::vector<double>{1, 2, 3}, x, std::vector<double>{1}), vantrel::ValueError);
}

TEST(CoherenceRb, StartEstimate) {
    const auto x = axis(10, 1.0, 1.0);
    // Constant data has no decay: the offset takes the whole value, the base goes to 1 and only a
    // tiny amplitude remains.
    const auto c = rb_guess(x, std::vector<double>(10, 0.3));
    EXPECT_DOUBLE_EQ(c[1], 0.3);
    EXPECT_NEAR(c[2], 1.0, 1e-12);
    EXPECT_NEAR(c[0], 1e-10, 1e-22);
    std::vector<double> y;
    for (double v : x) y.push_back(0.4 * std::pow(0.9, v) + 0.1);
    // With the offset known, y - 0.1 is a pure power of 0.9, so the estimate is already nearly
    // exact.
    const auto fixed = rb_guess(x, y, 0.1);
    EXPECT_EQ(fixed[1], 0.1);
    EXPECT_NEAR(fixed[2], 0.9, 1e-9);
    EXPECT_NEAR(fixed[0], 0.4, 1e-9);
    // Zero must count as a given offset, not as a missing one.
    EXPECT_EQ(rb_guess(x, y, 0.0)[1], 0.0);
    // mismatched lengths leave the line fit to its fallback
    EXPECT_EQ(rb_guess(axis(3, 1.0, 1.0), y)[2], 0.99);
    EXPECT_THROW(rb_guess(std::vector<double>{}, std::vector<double>{}), vantrel::ValueError);
}

TEST(CoherenceRb, FitRecoversExactDecayAndScores) {
    const auto x = axis(50, 1.0, 1.0);
    std::vector<double> y;
    for (double v : x) y.push_back(0.7 * std::pow(0.95, v) + 0.25);
    const auto fit = fit_rb_qubit(x, y);
    EXPECT_NEAR(fit.scored.params[0], 0.7, 1e-8);
    EXPECT_NEAR(fit.scored.params[1], 0.25, 1e-8);
    EXPECT_NEAR(fit.scored.params[2], 0.95, 1e-9);
    EXPECT_NEAR(fit.scored.r2, 1.0, 1e-12);
    EXPECT_EQ(fit.scored.fit_data.size(), 50u);
    EXPECT_EQ(fit.scored.fit_data_dense.size(), kDensePoints);
    // A single NaN sample must make the fit throw.
    y[3] = kNaN;
    EXPECT_THROW(rb_fit(x, y), vantrel::ValueError);
}

TEST(CoherenceQubit, T1AndRamseyFitsScoreOnTheirGrids) {
    // The fixed seed makes the fits repeatable; both draw on the same generator, so their order
    // matters.
    RandomState rng(7);
    // The axis ends at 120000, which covers 4.8 decay times and six fringe periods of ten samples
    // each.
    const auto t = axis(61, 0.0, 2000.0);
    std::vector<double> decay, fringe;
    for (double v : t) {
        decay.push_back(std::exp(-v / 25000.0));
        fringe.push_back(0.45 * std::exp(-v / 80000.0) * std::cos(2 * std::numbers::pi * 0.00005 * v + 0.3) + 0.5);
    }
    const auto t1 = fit_t1_qubit(t, decay, 100000.0, 0.0, vantrel::fitting::Variant::clip_only, rng);
    EXPECT_NEAR(t1.scored.params[1], 25000.0, 250.0);
    EXPECT_EQ(t1.scored.fit_data.size(), t.size());
    EXPECT_GT(t1.scored.r2, 0.999);
    EXPECT_THROW(fit_t1_qubit(t, std::vector<double>(60, 1.0), 1e5, 0.0, vantrel::fitting::Variant::clip_only, rng),
                 vantrel::ValueError);

    vantrel::fitting::OscillationOptions o;
    // The data were made with a decay time of 80000 and a phase of 0.3, so the fit must succeed
    // although these options differ from both.
    o.t1 = 20000.0;
    o.phi = std::numbers::pi / 2;
    o.hilbert = true;
    o.variant = vantrel::fitting::Variant::hardened;
    const auto rabi = fit_rabi_qubit(t, fringe, o, rng);
    // Two fitted values per time are expected here, against one for the T1 fit.
    EXPECT_EQ(rabi.scored.fit_data.size(), 2 * t.size());
    EXPECT_EQ(rabi.scored.x_dense.size(), kDensePoints);
    EXPECT_NEAR(rabi.scored.params[3], 0.00005, 1e-6);
    EXPECT_GT(rabi.scored.r2, 0.99);
}

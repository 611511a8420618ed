/*
 * Covers the flux fitting chain from the bottom up: Python-style number text, loss functions, a
 * single sine fit, the loop that scores several sine sub-models, and the searches over
 * two-dimensional maps. Fits and searches append text lines to an optional log, and its wording
 * and order are tested along with the numbers. The two variants differ in how residuals become a
 * loss, so the loop test runs the same data through both. Malformed input must throw a specific
 * error type.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "vantrel/common/errors.hpp"
#include "vantrel/common/pyformat.hpp"
#include "vantrel/flux/models.hpp"
#include "vantrel/flux/search.hpp"

namespace flux = vantrel::flux;

TEST(CommonPyRepr, WritesNumbersAsPythonDoes) {
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double v;
        const char* text;
    } cases[] = {
        {1.0, "1.0"},       {0.9999999943972036, "0.9999999943972036"}, {4.5e-05, "4.5e-05"},
        {1e-4, "0.0001"},   {1e16, "1e+16"},     {9999999999999998.0, "9999999999999998.0"},
        {-2.5, "-2.5"},     {123456789.0, "123456789.0"}, {1.5e-300, "1.5e-300"}, {inf, "inf"},
        {-inf, "-inf"},     {std::nan(""), "nan"},       {0.0, "0.0"},           {1e10, "10000000000.0"},
    };
    for (const auto& c : cases) EXPECT_EQ(vantrel::py_repr(c.v), c.text) << c.text;
    EXPECT_EQ(vantrel::py_list(std::vector<double>{0.04, 2.0}), "[0.04, 2.0]");
}

TEST(FluxModels, DropMaxMean) {
    const struct {
        std::vector<double> r;
        double loss;
    } cases[] = {
        {{1, 4, 4, 2}, 1.5}, {{1, 2, 9}, 1.5}, {{0.25, 1, 0.25, 4}, 0.5}, {{3, 3}, 0.0}, {{7}, 0.0},
    };
    // Every copy of the maximum is dropped, not just one: {1, 4, 4, 2} leaves 1 and 2, mean 1.5.
    // When nothing is left, as with {3, 3} or {7}, the loss is 0.
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(flux::drop_max_mean(c.r), c.loss);
    EXPECT_THROW(flux::drop_max_mean(std::vector<double>{}), vantrel::ValueError);
    // An empty input gives NaN here but throws in drop_max_mean, so callers cannot treat the two
    // losses alike.
    EXPECT_TRUE(std::isnan(flux::plain_mean(std::vector<double>{})));
}

TEST(FluxModels, LoopStarts) {
    const auto s = flux::search_starts();
    ASSERT_EQ(s.size(), 11u);
    EXPECT_EQ(s[0], 1.0 + 1e-15);
    EXPECT_EQ(s[9], 10.0 + 1e-15);
    EXPECT_EQ(s[10], 100.0);
    EXPECT_THROW(flux::loop_starts(std::vector<double>{1.0}), vantrel::IndexError);
}

TEST(FluxModels, SineFitLogsInOrderAndKeepsCoefficientsOnFailure) {
    std::vector<double> x, y;
    for (int i = 0; i < 40; ++i) {
        x.push_back(-1 + i / 20.0);
        // Amplitude and offset are many orders of magnitude above the start values 200 and 256, so
        // the fit has to cope with badly scaled data.
        y.push_back(3e8 * std::sin(4 * x.back() + 0.4) + 5e9);
    }
    flux::Log log;
    const flux::Coeffs start{200, 4.0, 0, 256};
    const auto ok = flux::sine_model_fit(x, y, 4.0, start, flux::Variant::flux_sweep, &log);
    EXPECT_TRUE(ok.fitted);
    EXPECT_NEAR(ok.coeffs[1], 4.0, 1e-6);
    ASSERT_EQ(log.size(), 2u);
    // rfind with position 0 is a prefix test; the residual numbers themselves are not pinned.
    EXPECT_EQ(log[1].rfind("residuals   [", 0), 0u);

    // Fits append to the log, so it must be emptied before the size check below can count the
    // lines of the refused fit alone.
    log.clear();
    const std::vector<double> x3{0, 1, 2}, y3{1, 2, 3};
    // Three points cannot determine four coefficients. The refusal has to hand back the start
    // coefficients unchanged and log a single line.
    const auto refused = flux::sine_model_fit(x3, y3, 4.0, start, flux::Variant::spectrum_2d, &log);
    EXPECT_FALSE(refused.fitted);
    EXPECT_EQ(refused.coeffs, start);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], "curve_fit failed, use default coeffs.");
}

TEST(FluxModels, LoopScoresFailedSubModelsWithTheirKeptCoefficients) {
    // Three points: both fits are refused, so each sub-model is scored with
    // the coefficients it holds. The points lie near the second one's curve.
    const std::vector<double> starts{1.0, 2.0};
    const std::vector<flux::Coeffs> before{{200, 1.0, 0, 256}, {200, 2.0, 0, 256}};
    const double noise[] = {1.0, -2.0, 3.0};
    std::vector<double> x, y;
    for (int i = 0; i < 3; ++i) {
        x.push_back(i);
        y.push_back(flux::sine_value(i, before[1]) + noise[i]);
    }
    const struct {
        flux::Variant variant;
        // flux_sweep drops the largest square, (1 + 4) / 2 = 2.5; spectrum_2d averages all three,
        // 14 / 3.
        double loss;  // of the squared residuals 1, 4 and 9
    } cases[] = {{flux::Variant::flux_sweep, 2.5}, {flux::Variant::spectrum_2d, 14.0 / 3.0}};
    for (const auto& c : cases) {
        // sine_loop_fit receives the states directly, so each variant gets a fresh copy, and the
        // comparison at the end shows that refused fits left them alone.
        std::vector<flux::Coeffs> states = before;
        const auto fit = flux::sine_loop_fit(x, y, starts, states, c.variant, nullptr);
        EXPECT_EQ(fit.best, 1u);
        EXPECT_NEAR(fit.loss, c.loss, 1e-9);
        EXPECT_EQ(states, before);
    }
}

TEST(FluxSearch, RowDipsOfAVShape) {
    std::vector<double> x, amp;
    for (int j = 0; j <= 20; ++j) {
        x.push_back(j);
        amp.push_back(std::abs(j - 10));
    }
    flux::Log log;
    const auto d = flux::row_dips(x, amp, &log);
    ASSERT_EQ(d.index.size(), 1u);
    EXPECT_EQ(d.index[0], 10u);
    EXPECT_NEAR(d.confidence[0], 0.9523188300705936, 1e-14);
    ASSERT_EQ(log.size(), 1u);
    // The fifth field is the confidence checked above to 1e-14. Here the full text must match, so
    // even a change in the last digit of an intermediate value breaks this line.
    EXPECT_EQ(log[0], "0.9999999943972036 1.0 1.0 0.8807970779778823 0.9523188300705936 1.0");
    EXPECT_THROW(flux::row_dips(std::vector<double>{1}, std::vector<double>{1}, nullptr), vantrel::ValueError);
    EXPECT_THROW(flux::row_dips(std::vector<double>{1, 2}, std::vector<double>{1, 2, 3}, nullptr),
                 vantrel::ValueError);
}

TEST(FluxSearch, CompressAndConfidence) {
    std::vector<double> y{0};
    for (double d : {0.005, 0.002, 0.02, 0.001, 0.003, 0.004}) y.push_back(y.back() + d);
    // Seven samples make six steps, which is the denominator in the expected 2 / 6.
    EXPECT_DOUBLE_EQ(flux::trace_compress(y, 1.0), 2.0 / 6.0);
    EXPECT_EQ(flux::trace_compress(std::vector<double>{0, 1}, 1.0), 0.0);
    EXPECT_EQ(flux::trace_compress(std::vector<double>{5}, 1.0), 0.0);
    // Even a loss of zero yields a confidence below 1, so code that sets thresholds on it must not
    // expect 1 for a perfect fit.
    EXPECT_DOUBLE_EQ(flux::loss_confidence(0.0), 0.8581489350995122);
    EXPECT_EQ(flux::loss_confidence(1e10), 0.0);
}

TEST(FluxSearch, MalformedMapsThrow) {
    const std::vector<double> cols{1, 2, 3}, rows{0, 1}, s(6, 1.0), wrong(8, 1.0);
    // Eight values in 2 rows of 4 agree with each other but not with the three column coordinates.
    EXPECT_THROW(flux::flux_sweep_search(cols, rows, wrong, 2, 4, wrong, wrong, nullptr), vantrel::IndexError);
    // The 2 by 0 shape is consistent with the empty axis, so it is the emptiness that must raise
    // ValueError instead of IndexError.
    EXPECT_THROW(flux::flux_sweep_search(std::vector<double>{}, rows, std::vector<double>{}, 2, 0,
                                         std::vector<double>{}, std::vector<double>{}, nullptr),
                 vantrel::ValueError);
    EXPECT_THROW(flux::spectrum_2d_search(cols, std::vector<double>{1, 2, 3}, s, 2, 3, s, nullptr),
                 vantrel::IndexError);
    const std::vector<double> nan_axis{std::nan(""), 1.0};
    // The shapes match here, leaving the NaN in the row axis as the only reason to throw.
    EXPECT_THROW(flux::spectrum_2d_search(cols, nan_axis, s, 2, 3, s, nullptr), vantrel::ValueError);
}

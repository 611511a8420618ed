/*
 * Checks how fitted cosines are turned into a peak position with a confidence, for a maximum
 * shared by several curves and for the first maximum of a single scan. The decision functions get
 * hand-made fits, so their thresholds, ties and formulas can be tested exactly and without a fit.
 * common_peak and first_peak then run the real fit with a seeded generator before the same kind of
 * decision. Most cases sit in tables whose names are printed on failure.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <span>
#include <vector>

#include "vantrel/common/errors.hpp"
#include "vantrel/optim/optim.hpp"
#include "vantrel/pulse/detect.hpp"

namespace pulse = vantrel::pulse;
using V = std::vector<double>;
using std::numbers::pi;

namespace {

// 0, 0.01, ..., 1 exactly as i / 100.
V unit_axis(std::size_t n = 101) {
    // n must be at least 2, because the step divides by n - 1.
    V x(n);
    for (std::size_t i = 0; i < n; ++i) x[i] = static_cast<double>(i) / static_cast<double>(n - 1);
    return x;
}

// A smoothed curve whose largest value is at sample `top`.
V bump(std::size_t n, std::size_t top) {
    // The height is exactly 1 at the top and less elsewhere, so on the 101 point axis a top at
    // sample 25 means position 0.25.
    V y(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double d = static_cast<double>(i) - static_cast<double>(top);
        y[i] = std::exp(-d * d / 50.0);
    }
    return y;
}

// Joins the curves row by row; the receiving function splits them again by count, so they must
// have equal lengths.
V rows_of(const std::vector<V>& rows) {
    V flat;
    for (const auto& r : rows) flat.insert(flat.end(), r.begin(), r.end());
    return flat;
}

// w counts periods per unit of x. For positive a the maxima lie where 2 pi w v + phi is a multiple
// of 2 pi, one of them at v = -phi / (2 pi w).
V cosine(const V& x, double a, double c, double w, double phi) {
    V y;
    for (double v : x) y.push_back(a * std::cos(2 * pi * w * v + phi) + c);
    return y;
}

pulse::CurveFit kept(double a, double w, double phi, double r2 = 1.0) { return {true, a, w, phi, r2}; }

}  // namespace

TEST(PulseRSquared, FloorsAndSigns) {
    const V y{0.0, 1.0, 2.0, 3.0};
    EXPECT_DOUBLE_EQ(pulse::r_squared(y, y, 1e-12), 1.0);
    // The squared errors are 9 + 1 + 1 + 9 = 20 and the spread about the mean 1.5 is 5, so the
    // value is -3.
    EXPECT_DOUBLE_EQ(pulse::r_squared(y, V{3.0, 2.0, 1.0, 0.0}, 0.0), 1.0 - 20.0 / 5.0);  // negative, not clipped
    EXPECT_EQ(pulse::r_squared(V(4, 2.0), y, 0.0), 0.0);                                   // constant truth
    const V tiny{0.0, 1e-7};  // ss_tot 5e-15: below the common-peak floor, above the first-peak one
    EXPECT_EQ(pulse::r_squared(tiny, V{0.0, 0.0}, 1e-12), 0.0);
    // The error is 1e-14, twice the spread of 5e-15, hence 1 - 2 = -1 once no floor applies.
    EXPECT_NEAR(pulse::r_squared(tiny, V{0.0, 0.0}, 0.0), -1.0, 1e-12);
    EXPECT_THROW(pulse::r_squared(y, V{1.0}, 0.0), vantrel::ValueError);
}

TEST(PulseCommonPeak, DecisionTable) {
    const V x = unit_axis();
    const std::size_t m = x.size();
    const V at25 = bump(m, 25), at26 = bump(m, 26), at50 = bump(m, 50);
    // A >= 0 with phase 0 has its maxima on the integers; A < 0 with phase 0
    // on the half-integers; both exactly, so distances are exact too.
    const pulse::CurveFit up = kept(1.0, 1.0, 0.0), down = kept(-1.0, 1.0, 0.0);
    // Stands for a curve without a usable fit: it is not kept and adds nothing to the confidence.
    const pulse::CurveFit failed{};
    struct Case {
        const char* name;
        std::vector<pulse::CurveFit> fits;
        std::vector<V> rows;
        pulse::CommonPeakOptions options;
        bool found;
        double position, confidence;
    };
    pulse::CommonPeakOptions equal;
    // Clears the default weights, so that each of n curves counts 1/n.
    equal.weights = {};
    // A position needs at least two kept curves, and each of them must have a maximum within a
    // quarter of its period. The peak is sought in the rows; the fits confirm it and set the
    // confidence. Three weights fit three curves and become 0.2, 0.4 and 0.4, so the mixed case
    // gives 0.18 + 0.32 - 0.2 = 0.3. With four curves each counts a quarter, and three good ones
    // give 0.75.
    const std::vector<Case> cases = {
        // Both maxima exactly a quarter period from 0.25: still valid; factors 1/(1 + 4 * 0.25).
        {"quarter period passes", {up, down}, {at25, at25}, {}, true, 0.25, 0.5},
        {"a little farther fails", {up, down}, {at26, at26}, {}, false, 0.0, 0.0},
        {"one kept curve", {up, failed}, {at25, at25}, {}, false, 0.0, 0.0},
        {"r2 at the threshold is kept", {kept(-1.0, 1.0, 0.0, 0.5), kept(-1.0, 1.0, 0.0, 0.5)}, {at50, at50}, {},
         true, 0.5, 0.5},
        {"r2 just below is not", {kept(-1.0, 1.0, 0.0, 0.4999), kept(-1.0, 1.0, 0.0, 0.6)}, {at50, at50}, {},
         false, 0.0, 0.0},
        {"a kept curve without frequency", {down, kept(-1.0, 0.0, 0.0)}, {at50, at50}, {}, false, 0.0, 0.0},
        {"no frequency at all", {kept(1.0, 1e-8, 0.0), kept(1.0, -2.0, 0.0)}, {at50, at50}, {}, false, 0.0, 0.0},
        // Weights 2, 4, 4 of three curves: a kept 0.9 and 0.8, and a fitted
        // curve below the threshold whose negative R^2 still counts.
        {"weights of three", {kept(-1.0, 1.0, 0.0, 0.9), kept(-1.0, 1.0, 0.0, 0.8), kept(1.0, 1.0, 0.0, -0.5)},
         {at50, at50, at50}, {}, true, 0.5, 0.2 * 0.9 + 0.4 * 0.8 - 0.4 * 0.5},
        {"failed fits add nothing", {down, down, failed}, {at50, at50, V(m, 7.0)}, {}, true, 0.5, 0.6},
        {"an unconverged fit is not kept but adds its r2", {down, down, {false, -1.0, 1.0, 0.0, 0.7}},
         {at50, at50, V(m, 7.0)}, {}, true, 0.5, 0.6 + 0.4 * 0.7},
        {"four curves weigh equally", {down, down, down, failed}, {at50, at50, at50, at50}, {}, true, 0.5, 0.75},
        {"no weights given", {down, down, failed}, {at50, at50, at50}, equal, true, 0.5, 2.0 / 3.0},
    };
    for (const auto& c : cases) {
        const auto p = pulse::decide_common_peak(x, c.fits, rows_of(c.rows), c.options);
        EXPECT_EQ(p.found, c.found) << c.name;
        // A result that is not found has position and confidence 0, which the table states as
        // well.
        EXPECT_DOUBLE_EQ(p.position, c.position) << c.name;
        EXPECT_NEAR(p.confidence, c.confidence, 1e-12) << c.name;
    }
}

TEST(PulseCommonPeak, SumOfKeptRowsOnlyAndFirstOfEqualMaxima) {
    const V x = unit_axis(5);
    const pulse::CurveFit flat_ok = kept(1.0, 1e-3, 0.0);  // a quarter period of 250: every sample agrees
    // The third row is not kept and would move the maximum if it were summed.
    const V rows = rows_of({{0, 1, 0, 1, 0}, {0, 1, 0, 1, 0}, {9, 0, 0, 0, 0}});
    // The third fit has an R^2 of 0.1, below the threshold, so its row is left out of the sum.
    const std::vector<pulse::CurveFit> fits = {flat_ok, flat_ok, kept(-1.0, 1e-3, 0.0, 0.1)};
    const auto p = pulse::decide_common_peak(x, fits, rows, {});
    ASSERT_TRUE(p.found);
    // The two kept rows add up to 0, 2, 0, 2, 0. The maxima at 0.25 and 0.75 are equal and the
    // earlier wins; with the third row the answer would be 0.
    EXPECT_EQ(p.position, 0.25);
}

TEST(PulseCommonPeak, ZeroSumWeightsAndShapes) {
    // The sum must be finite and not zero, since the weights are divided by it. The last pair is
    // finite by itself but overflows when added.
    for (const V& bad : {V{1.0, -1.0}, V{1.0, NAN}, V{HUGE_VAL, 1.0}, V{1e308, 1e308}})
        EXPECT_THROW(pulse::check_weights(bad), vantrel::ValueError);
    // An empty list is valid and means equal weights.
    EXPECT_NO_THROW(pulse::check_weights(V{}));
    const V x = unit_axis();
    const V at50 = bump(x.size(), 50);
    const std::vector<pulse::CurveFit> two = {kept(-1.0, 1.0, 0.0), kept(-1.0, 1.0, 0.0)};
    pulse::CommonPeakOptions zero;
    zero.weights = {2.0, -2.0};
    // The decision applies the same check to the weights in its options.
    EXPECT_THROW(pulse::decide_common_peak(x, two, rows_of({at50, at50}), zero), vantrel::ValueError);
    // One row of samples for two fits does not match in shape.
    EXPECT_THROW(pulse::decide_common_peak(x, two, at50, {}), vantrel::ValueError);
}

TEST(PulseCommonPeak, FusedFitsFindTheSharedMaximum) {
    const V x = unit_axis(81);
    std::vector<V> curves;
    for (double a : {1.0, 0.6, 0.3}) {
        V y = cosine(x, a, 0.2, 2.0, -2 * pi * 2.0 * 0.375);  // maxima at 0.375 and 0.875
        // A sine of the sample number serves as noise: it differs between curves but is the same
        // in every run.
        for (std::size_t i = 0; i < y.size(); ++i) y[i] += 0.02 * std::sin(7.3 * static_cast<double>(i) * a);
        curves.push_back(y);
    }
    curves.push_back(V(x.size(), 0.5));  // a flat curve: R^2 0, not kept
    vantrel::optim::RandomState rng(3);
    const auto p = pulse::common_peak(x, rows_of(curves), curves.size(), 1.5, std::nullopt, {}, rng);
    ASSERT_TRUE(p.found);
    // The period is 0.5, so both maxima on the axis are equally high and the ripple may favour
    // either.
    EXPECT_TRUE(std::abs(p.position - 0.375) < 0.02 || std::abs(p.position - 0.875) < 0.02) << p.position;
    EXPECT_GT(p.confidence, 0.6);
    EXPECT_LE(p.confidence, 0.75);  // the flat curve's quarter of the weight adds nothing
    // No curves at all is an ordinary negative result, not an error.
    EXPECT_FALSE(pulse::common_peak(x, {}, 0, 1.5, std::nullopt, {}, rng).found);
    // An axis in Hz fails every fit: nothing found, nothing thrown.
    V hz(x.size(), 2e9);
    EXPECT_FALSE(pulse::common_peak(hz, rows_of(curves), curves.size(), 1.5, std::nullopt, {}, rng).found);
}

TEST(PulseFirstPeak, LocationTable) {
    const V x = unit_axis();
    struct Case {
        const char* name;
        V params;  // A, C, W, phi
        double r2;
        bool ok;
        double t0;
        std::size_t index;
    };
    // With W = 1, phase pi / 2 puts t0 at -0.25, and one period forward is 0.75. With W = 2 the
    // period is 0.5, so 0.8 moves back to 0.3. With W = 0.5 the period is 2: one step back from
    // 1.5 would be -0.5, before the start, so it stays and lies outside. The limits on R^2 and
    // amplitude are inclusive, and the amplitude is judged by its size without the sign.
    const std::vector<Case> cases = {
        {"at the start", {1, 0, 1, 0}, 0.9, true, 0.0, 0},
        {"inside", {1, 0, 1, -pi}, 0.9, true, 0.5, 50},
        {"before the start, moved forward", {1, 0, 1, pi / 2}, 0.9, true, 0.75, 75},
        // Two periods fit in the scan; the fitted phase puts t0 on the second.
        {"after a first maximum, moved back", {1, 0, 2, -2 * pi * 2 * 0.8}, 0.9, true, 0.3, 30},
        {"negative amplitude: half a period on", {-1, 0, 1, 0}, 0.9, true, 0.5, 50},
        {"beyond the end", {1, 0, 0.5, -2 * pi * 0.5 * 1.5}, 0.9, false, 1.5, 0},
        {"r2 at the threshold", {1, 0, 1, -pi}, 0.5, true, 0.5, 50},
        {"r2 below", {1, 0, 1, -pi}, 0.4999, false, 0.0, 0},
        {"amplitude 1e-8 passes", {1e-8, 0, 1, -pi}, 0.9, true, 0.5, 50},
        {"amplitude below 1e-8", {-9e-9, 0, 1, -pi}, 0.9, false, 0.0, 0},
        {"frequency 1e-10", {1, 0, 1e-10, 0}, 0.9, false, 0.0, 0},
    };
    for (const auto& c : cases) {
        const auto loc = pulse::locate_first_peak(x, c.params, c.r2, 0.5);
        EXPECT_EQ(loc.status == pulse::FirstPeakLocation::ok, c.ok) << c.name;
        // The position is also checked for the peak beyond the end, which is rejected but still
        // reports 1.5. For the other rejections it is left unchecked.
        if (c.ok || c.t0 != 0.0) {
            EXPECT_NEAR(loc.position, c.t0, 1e-12) << c.name;
        }
        if (c.ok) {
            EXPECT_EQ(loc.index, c.index) << c.name;
        }
    }
    V descending(x.rbegin(), x.rend());
    // A descending axis is reported as outside, although 0.5 is one of its samples.
    EXPECT_EQ(pulse::locate_first_peak(descending, V{1, 0, 1, -pi}, 0.9, 0.5).status,
              pulse::FirstPeakLocation::outside);
    // Exactly this shape is expected: four parameters, and an axis with at least one sample.
    EXPECT_THROW(pulse::locate_first_peak(x, V{1, 0, 1}, 0.9, 0.5), vantrel::ValueError);
    EXPECT_THROW(pulse::locate_first_peak(V{}, V{1, 0, 1, 0}, 0.9, 0.5), vantrel::ValueError);
}

TEST(PulseFirstPeak, TieGoesToTheLowerSample) {
    const V x{0.0, 1.0, 2.0, 3.0};
    // t0 = 1.5 exactly between samples 1 and 2.
    const auto loc = pulse::locate_first_peak(x, V{1, 0, 0.25, -2 * pi * 0.25 * 1.5}, 0.9, 0.5);
    ASSERT_EQ(loc.status, pulse::FirstPeakLocation::ok);
    // Samples 1 and 2 are both 0.5 away, and the lower index is taken.
    EXPECT_EQ(loc.index, 1u);
}

TEST(PulseFirstPeak, BaselineRatioTable) {
    struct Case {
        const char* name;
        V y;
        // Signed, so that a negative index can be passed and must give 0 rather than wrap round.
        std::ptrdiff_t idx;
        double a, ratio;
    };
    // From the peak the walk goes down each side until the curve rises, and the smaller drop is
    // divided by the larger. In the second case the left side falls from 3 to 0 and the right from
    // 3 to 1, giving 2/3. In the seven-sample cases the lows are 1 and 0.5: measured from the
    // sample's value 2 the drops are 1 and 1.5, while negative A measures from the top value 4 and
    // gets 3 and 3.5.
    const std::vector<Case> cases = {
        {"equal sides", {0, 1, 2, 1, 0}, 2, 1.0, 1.0},
        {"walk stops at a rise", {5, 0, 3, 1, 1.5, 9}, 2, 1.0, 2.0 / 3.0},
        {"negative A: the curve's top", {0, 4, 1, 2, 1, 0.5, 3}, 3, -1.0, 3.0 / 3.5},
        {"positive A: the sample's value", {0, 4, 1, 2, 1, 0.5, 3}, 3, 1.0, 2.0 / 3.0},
        {"peak at the first sample", {3, 2, 1, 0}, 0, 1.0, 0.0},
        {"peak at the last sample", {0, 1, 2, 3}, 3, 1.0, 0.0},
        {"index outside", {0, 1, 0}, 3, 1.0, 0.0},
        {"negative index", {0, 1, 0}, -1, 1.0, 0.0},
        {"flat", {1, 1, 1, 1, 1}, 2, 1.0, 0.0},
    };
    for (const auto& c : cases) EXPECT_NEAR(pulse::baseline_ratio(c.y, c.idx, c.a), c.ratio, 1e-15) << c.name;
}

TEST(PulseFirstPeak, StartPenaltyAndConfidence) {
    const V x = unit_axis();
    const pulse::FirstPeakOptions o;
    // Starts at its top and falls: the peak is at the start, confidence 0.
    auto p = pulse::decide_first_peak(x, cosine(x, 1, 0, 1, 0), V{1, 0, 1, 0}, 0.9, o);
    EXPECT_TRUE(p.has_peak);
    EXPECT_EQ(p.start_penalty, 0.0);
    // The penalty multiplies the whole confidence, so 0 cancels even an R^2 of 0.9.
    EXPECT_EQ(p.confidence, 0.0);
    // Starts half-way down at the offset and falls: penalty 1/2.
    p = pulse::decide_first_peak(x, cosine(x, 1, 0.3, 1, pi / 2), V{1, 0.3, 1, pi / 2}, 0.9, o);
    EXPECT_NEAR(p.position, 0.75, 1e-12);
    // The curve spans -0.7 to 1.3 and starts at 0.3, so it begins 1.0 below the top out of a range
    // of 2.0.
    EXPECT_NEAR(p.start_penalty, 0.5, 1e-12);
    // The reported amplitude includes the offset: 1 + 0.3.
    EXPECT_NEAR(p.amplitude, 1.3, 1e-12);
    // Rises first: no penalty; both sides fall to the same depth.
    p = pulse::decide_first_peak(x, cosine(x, 2, 0, 1, -pi), V{2, 0, 1, -pi}, 0.8, o);
    EXPECT_EQ(p.start_penalty, 1.0);
    EXPECT_NEAR(p.baseline_ratio, 1.0, 1e-12);
    // R^2 weighs 0.6 and the baseline ratio 0.4, here 0.48 + 0.4 = 0.88, with a penalty factor of
    // 1.
    EXPECT_NEAR(p.confidence, 0.6 * 0.8 + 0.4, 1e-12);
    // A tolerance of zero asks for the R^2 passed in, unchanged.
    EXPECT_NEAR(p.r2, 0.8, 0.0);
    // A rejected fit reports its R^2 as confidence.
    p = pulse::decide_first_peak(x, cosine(x, 2, 0, 1, -pi), V{2, 0, 1, -pi}, 0.3, o);
    EXPECT_FALSE(p.has_peak);
    EXPECT_EQ(p.confidence, 0.3);
    // One sample shows no direction, so nothing is taken off.
    EXPECT_EQ(pulse::start_penalty(V{1.0}, 0, 1.0), 1.0);
}

TEST(PulseFirstPeak, FusedFitOfARabiLikeScan) {
    const V x = unit_axis(61);
    V amp = cosine(x, 0.4, 0.5, 1.5, -2 * pi * 1.5 * 0.3);  // first maximum at 0.3
    for (std::size_t i = 0; i < amp.size(); ++i) amp[i] += 0.01 * std::sin(5.1 * static_cast<double>(i));
    vantrel::optim::RandomState rng(11);
    const auto p = pulse::first_peak(x, amp, 2.0, std::nullopt, {}, rng);
    ASSERT_TRUE(p.has_peak);
    EXPECT_NEAR(p.position, 0.3, 0.02);
    EXPECT_GT(p.confidence, 0.8);
    V hz(x.size(), 5e9);
    // A failed fit reaches the caller here as an exception, whereas common_peak reports that
    // nothing was found.
    EXPECT_THROW(pulse::first_peak(hz, amp, 2.0, std::nullopt, {}, rng), vantrel::TypeError);
}

TEST(PulseTrim, TrailingKeep) {
    struct Case {
        V amp;
        std::size_t keep;
    };
    // The count runs up to the last sample whose size exceeds 1e-10; the limit itself does not
    // count, but 1.5e-10 does. Zeros before that sample are kept, as in the case with 2.0 in the
    // middle. If no sample passes, one is still kept, and only empty input gives 0.
    const std::vector<Case> cases = {
        {{}, 0}, {{0.0, 0.0}, 1}, {{1.0, 0.0, 1e-10}, 1}, {{1.0, 1.5e-10}, 2}, {{0.0, 2.0, 0.0}, 2}, {{-3.0}, 1},
    };
    for (const auto& c : cases) EXPECT_EQ(pulse::trailing_keep(c.amp), c.keep);
}

/*
 * Finds peaks in oscillating curves by fitting a cosine and rating how far the fit can be
 * believed. common_peak fits several curves and asks decide_common_peak for one position that
 * suits all the well-fitted ones; first_peak fits a single curve and has decide_first_peak take
 * the first maximum on the axis. Both fit the smoothed curve but measure R^2 against the raw one,
 * so noise removed by smoothing still lowers the confidence. The deciding functions do no fitting
 * and can be called with ready-made parameters.
 */
#include "vantrel/pulse/detect.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>

#include "vantrel/common/errors.hpp"
#include "vantrel/fitting/fits.hpp"
#include "vantrel/fitting/models.hpp"
#include "vantrel/signal/gaussian.hpp"
#include "vantrel/signal/stats.hpp"

namespace vantrel::pulse {

namespace {

constexpr double pi = std::numbers::pi;

// The curve smoothed as the tasks smooth: in float64, a copy when sigma <= 0.
std::vector<double> smoothed_copy(std::span<const double> y, double sigma) {
    // Written as a negation so that a NaN sigma also yields the plain copy.
    if (!(sigma > 0.0)) return {y.begin(), y.end()};
    const std::size_t shape[1] = {y.size()};
    return signal::gaussian_filter(y, shape, sigma);
}

// First index of the largest value; a NaN wins at once, as NumPy's argmax.
std::size_t argmax(std::span<const double> v) {
    std::size_t best = 0;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (std::isnan(v[i])) return i;
        if (v[i] > v[best]) best = i;
    }
    return best;
}

}  // namespace

// One minus the residual over the total sum of squares: 1 2 3 predicted as 1 2 4 gives 1 - 1/2 =
// 0.5. It goes negative when the prediction is worse than the mean. A total at or below floor, as
// for a constant curve, or a NaN total gives 0 instead of a division.
double r_squared(std::span<const double> y_true, std::span<const double> y_pred, double floor) {
    if (y_true.size() != y_pred.size())
        throw ValueError("operands could not be broadcast together with shapes (" + std::to_string(y_true.size()) +
                         ",) (" + std::to_string(y_pred.size()) + ",)");
    const std::size_t n = y_true.size();
    std::vector<double> res(n), dev(n);
    const double m = signal::mean(y_true);
    for (std::size_t i = 0; i < n; ++i) {
        const double r = y_true[i] - y_pred[i];
        const double d = y_true[i] - m;
        res[i] = r * r;
        dev[i] = d * d;
    }
    const double ss_res = signal::pairwise_sum(res);
    const double ss_tot = signal::pairwise_sum(dev);
    if (ss_tot > floor) return 1.0 - ss_res / ss_tot;
    return 0.0;
}

// ----------------------------------------------------------- common peak

void check_weights(std::span<const double> weights) {
    if (weights.empty()) return;
    double sum = 0.0;
    for (double w : weights) sum += w;
    // Weights of mixed sign can cancel, as 1 and -1 do. A NaN sum passes the first test and is
    // caught by isfinite.
    if (!(sum != 0.0) || !std::isfinite(sum))
        throw ValueError("r2_weights must not sum to zero or to a non-finite value: the confidence divides by "
                         "their sum");
}

// Takes the maximum of the summed curves as the candidate, then requires each kept fit to have a
// maximum of its own close to it. One kept curve that disagrees, or has no usable frequency,
// rejects the candidate for all; a curve below the R^2 threshold has no such veto.
CommonPeak decide_common_peak(std::span<const double> x, std::span<const CurveFit> fits,
                              std::span<const double> smoothed, const CommonPeakOptions& o) {
    const std::size_t n = fits.size();
    const std::size_t m = x.size();
    if (smoothed.size() != n * m)
        throw ValueError("expected " + std::to_string(n) + " smoothed curves of " + std::to_string(m) +
                         " samples, got " + std::to_string(smoothed.size()) + " values");
    CommonPeak none;
    std::vector<std::size_t> kept;
    for (std::size_t i = 0; i < n; ++i)
        if (fits[i].success && fits[i].r2 >= o.r2_threshold) kept.push_back(i);
    if (kept.size() < 2) return none;

    std::vector<double> sum(m, 0.0);
    for (std::size_t i : kept)
        for (std::size_t j = 0; j < m; ++j) sum[j] += smoothed[i * m + j];
    // argmax returns 0 for an empty span, which would then index past the end of x.
    if (m == 0) throw IndexError("attempt to get argmax of an empty sequence");
    const double peak_pos = x[argmax(sum)];

    double f_max = -std::numeric_limits<double>::infinity();
    bool any_freq = false;
    for (std::size_t i : kept)
        if (fits[i].freq > 1e-8) {
            f_max = any_freq ? std::max(f_max, fits[i].freq) : fits[i].freq;
            any_freq = true;
        }
    if (!any_freq) return none;
    // A quarter of the shortest period among the kept curves, so the fastest oscillation sets the
    // tolerance for all of them.
    const double threshold_dist = 1.0 / (4.0 * f_max);

    bool all_valid = true;
    // Curves that were not kept retain the factor 1, as no distance is worked out for them.
    std::vector<double> factor(n, 1.0);
    for (std::size_t i : kept) {
        const double f = fits[i].freq;
        if (f <= 1e-8) {
            all_valid = false;
            continue;
        }
        // A negative amplitude turns the cosine over, which puts its maxima half a period away.
        const double phase_offset = fits[i].amplitude >= 0.0 ? 0.0 : pi;
        const double shift = (phase_offset - fits[i].phase) / (2.0 * pi);
        // nearbyint rounds halves to even in the default rounding mode.
        const double k_closest = std::nearbyint(peak_pos * f - shift);
        // The fit's maximum nearest to the candidate. With f = 2, phase 0 and a candidate at 0.6,
        // k is round(1.2) = 1 and the maximum lies at 0.5. The distance 0.1 is within 1/8 if 2 is
        // also f_max; as 0.2 of a period it gives a factor of 1/1.2 for dist_penalty_k = 1.
        const double theory_x = (k_closest + shift) / f;
        const double dist = std::abs(theory_x - peak_pos);
        if (dist > threshold_dist) all_valid = false;
        const double norm_dist = dist / (1.0 / f_max);
        factor[i] = 1.0 / (1.0 + o.dist_penalty_k * norm_dist);
    }
    if (!all_valid) return none;

    std::vector<double> weight(n, 1.0 / static_cast<double>(n));
    // Weights of any other length are ignored in favour of equal shares over all n curves, dropped
    // ones included.
    if (o.weights.size() == n) {
        check_weights(o.weights);
        double total = 0.0;
        for (double w : o.weights) total += w;
        for (std::size_t i = 0; i < n; ++i) weight[i] = o.weights[i] / total;
    }
    double conf = 0.0;
    // A fit that returned without converging still reports its R^2 and adds
    // it; a fit that failed outright carries 0.0.
    for (std::size_t i = 0; i < n; ++i) conf += fits[i].r2 * weight[i] * factor[i];
    return {true, peak_pos, conf};
}

CommonPeak common_peak(std::span<const double> x, std::span<const double> curves, std::size_t rows, double sigma,
                       std::optional<double> start_phase, const CommonPeakOptions& options,
                       optim::RandomState& rng) {
    if (rows == 0) return {};
    if (curves.size() % rows != 0) throw ValueError("curves do not split into equal rows");
    const std::size_t len = curves.size() / rows;
    std::vector<CurveFit> fits(rows);
    // A failed curve leaves its row at zero, which preserves the rows-by-samples layout
    // decide_common_peak checks for.
    std::vector<double> smoothed(rows * x.size(), 0.0);
    // The fits share one random generator, so the order of the rows is part of what makes a run
    // repeatable.
    for (std::size_t i = 0; i < rows; ++i) {
        const auto raw = curves.subspan(i * len, len);
        const auto filt = smoothed_copy(raw, sigma);
        try {
            const auto fit = fitting::fit_cos(x, filt, start_phase, rng);
            const auto& p = fit.polish.x;
            const auto y_fit = fitting::evaluate(fitting::Model::cos, p, x);
            const double r2 = r_squared(raw, y_fit, 1e-12);
            // The offset p[1] is left out because it does not move a maximum.
            fits[i] = {fit.polish.success, p[0], p[2], p[3], r2};
        } catch (const std::exception&) {
            // Whatever makes one curve's fit fail only counts that curve out.
            fits[i] = {};
            continue;
        }
        // A successful fit had a curve as long as the axis.
        std::copy(filt.begin(), filt.end(), smoothed.begin() + static_cast<std::ptrdiff_t>(i * x.size()));
    }
    return decide_common_peak(x, fits, smoothed, options);
}

// ------------------------------------------------------------ first peak

FirstPeakLocation locate_first_peak(std::span<const double> x, std::span<const double> params, double r2,
                                    double r2_threshold) {
    if (params.size() != 4)
        throw ValueError("expected the 4 cosine parameters A, C, W, phi, got " + std::to_string(params.size()));
    if (x.empty()) throw ValueError("the scan axis is empty");
    FirstPeakLocation loc;
    const double a = params[0], w = params[2], phi = params[3];
    if (r2 < r2_threshold) return loc;
    if (std::abs(a) < 1e-8) {
        loc.status = FirstPeakLocation::flat;
        return loc;
    }
    if (w <= 1e-10) {
        loc.status = FirstPeakLocation::no_frequency;
        return loc;
    }
    const double peak_phase = a > 0.0 ? -phi : -phi + pi;
    const double period = 1.0 / w;
    double t0 = peak_phase / (2.0 * pi * w);
    // Whole periods either way: the first maximum at or after the start,
    // whichever side of it the fitted phase put t0.
    const double periods = std::ceil((x.front() - t0) / period);
    if (periods != 0.0) t0 = t0 + periods * period;
    // Stored before the range test, so an outside result still reports where the maximum would be.
    loc.position = t0;
    if (t0 < x.front() || t0 > x.back() || std::isnan(t0)) {
        loc.status = FirstPeakLocation::outside;
        return loc;
    }
    std::size_t best = 0;
    double best_d = std::abs(x[0] - t0);
    for (std::size_t i = 1; i < x.size(); ++i) {
        const double d = std::abs(x[i] - t0);
        // Strictly smaller, so of two equally near samples the earlier one is taken.
        if (d < best_d) {
            best_d = d;
            best = i;
        }
    }
    loc.index = best;
    loc.status = FirstPeakLocation::ok;
    return loc;
}

// Walks downhill from the peak on both sides and compares the drop to the higher foot with the
// drop to the lower one: 1 means equally deep sides. For 0 1 3 5 2 4 0 with the peak at 5 and
// positive amplitude, the feet are 1 and 2, giving (5 - 2) / (5 - 1) = 0.75.
double baseline_ratio(std::span<const double> y, std::ptrdiff_t peak_idx, double amplitude) {
    const auto n = static_cast<std::ptrdiff_t>(y.size());
    if (peak_idx < 0 || peak_idx >= n) return 0.0;
    const auto at = [&](std::ptrdiff_t i) { return y[static_cast<std::size_t>(i)]; };
    const double peak_value = at(peak_idx);
    double top = peak_value;
    if (amplitude < 0.0) {
        const double whole = signal::max_value(y);
        // NaN is tested explicitly because std::max could drop it; a NaN top fails the final
        // comparison and returns 0.
        top = (std::isnan(peak_value) || std::isnan(whole)) ? std::nan("") : std::max(peak_value, whole);
    }
    double left = top;
    std::ptrdiff_t i = peak_idx - 1;
    // The walk stops before sample 0, so a peak at index 0 or 1 keeps left at top and the ratio
    // comes out 0. The right side treats the last two samples alike.
    while (i > 0 && at(i) <= at(i + 1)) {
        left = std::min(left, at(i));
        --i;
    }
    // Matters only when top lies above the peak sample: a rising first neighbour can then still be
    // lower than top.
    if (i > 0 && at(i) > at(i + 1)) left = std::min(left, at(i));
    double right = top;
    i = peak_idx + 1;
    while (i < n - 1 && at(i) <= at(i - 1)) {
        right = std::min(right, at(i));
        ++i;
    }
    if (i < n - 1 && at(i) > at(i - 1)) right = std::min(right, at(i));
    const double higher = std::max(left, right);
    const double lower = std::min(left, right);
    const double numerator = top - higher;
    const double denominator = top - lower;
    if (denominator > 1e-8) return std::clamp(numerator / denominator, 0.0, 1.0);
    return 0.0;
}

// A factor of 1 leaves the confidence alone, which is the case for a curve that rises at its
// start. One that starts level or falling may have begun near a maximum, so it gets the climb from
// start to peak as a share of the full swing: amplitude 2, start 1 and peak 2 give 1/4.
double start_penalty(std::span<const double> y, std::size_t peak_idx, double amplitude) {
    if (y.size() < 2 || !(y[1] <= y[0])) return 1.0;
    if (peak_idx >= y.size()) throw IndexError("peak index outside the fitted curve");
    const double penalty = std::abs(amplitude) > 1e-8 ? (y[peak_idx] - y[0]) / (2.0 * std::abs(amplitude)) : 0.0;
    return std::clamp(penalty, 0.0, 1.0);
}

FirstPeak decide_first_peak(std::span<const double> x, std::span<const double> y_fit,
                            std::span<const double> params, double r2, const FirstPeakOptions& o) {
    const auto loc = locate_first_peak(x, params, r2, o.r2_threshold);
    FirstPeak out;
    out.r2 = r2;
    // Without a peak the confidence remains the plain R^2.
    out.confidence = r2;
    if (loc.status != FirstPeakLocation::ok) return out;
    if (y_fit.size() != x.size()) throw ValueError("the fitted curve and the axis differ in length");
    const double a = params[0];
    out.has_peak = true;
    out.position = loc.position;
    // Offset plus |A| is the height of the maximum for either sign of A.
    out.amplitude = params[1] + std::abs(a);
    out.baseline_ratio = baseline_ratio(y_fit, static_cast<std::ptrdiff_t>(loc.index), a);
    out.start_penalty = start_penalty(y_fit, loc.index, a);
    // With cos_weight 0.6, R^2 0.9 and ratio 0.5 this is 0.54 + 0.2 = 0.74; a start penalty of 0.5
    // then halves it to 0.37.
    const double combined = o.cos_weight * r2 + (1.0 - o.cos_weight) * out.baseline_ratio;
    out.confidence = combined * out.start_penalty;
    return out;
}

FirstPeak first_peak(std::span<const double> x, std::span<const double> amp, double sigma,
                     std::optional<double> start_phase, const FirstPeakOptions& options, optim::RandomState& rng) {
    const auto processed = smoothed_copy(amp, sigma);
    // Nothing is caught here, so a fit that throws reaches the caller, unlike in common_peak.
    const auto fit = fitting::fit_cos(x, processed, start_phase, rng);
    const auto y_fit = fitting::evaluate(fitting::Model::cos, fit.polish.x, x);
    const double r2 = r_squared(amp, y_fit, 0.0);
    return decide_first_peak(x, y_fit, fit.polish.x, r2, options);
}

// Counts the samples left once the near-zero tail is cut: 3 0 2 0 0 gives 3, as zeros inside stay.
// A trailing NaN fails the comparison and is cut too. If nothing stands out one sample is kept, or
// none for empty input.
std::size_t trailing_keep(std::span<const double> amp) {
    for (std::size_t i = amp.size(); i > 0; --i)
        if (std::abs(amp[i - 1]) > 1e-10) return i;
    return std::min<std::size_t>(1, amp.size());
}

}  // namespace vantrel::pulse

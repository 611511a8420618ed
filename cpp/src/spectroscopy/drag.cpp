/*
 * Fits a polynomial to each of two curves measured over the same scan values, scores both fits and
 * finds where the fitted polynomials cross inside the scan. drag_fit drives this: the coefficients
 * come first, then the loss and confidence of each fit at the measured points, the predictions on
 * an even grid, and last the crossings. A crossing is located from the coefficients but scored
 * from the measured samples around it. Curves whose length differs from that of the scan raise a
 * ValueError.
 */
#include "vantrel/spectroscopy/drag.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "vantrel/common/errors.hpp"
#include "vantrel/linalg/polyfit.hpp"
#include "vantrel/signal/interp.hpp"
#include "vantrel/signal/stats.hpp"

namespace vantrel::spectroscopy {

namespace {

void require_same_length(std::span<const double> a, std::span<const double> b, const char* what) {
    if (a.size() != b.size()) throw ValueError(std::string(what) + " must have the same length");
}

// (v - min) / (max - min); zeros when the values are all equal.
std::vector<double> normalize(std::span<const double> v) {
    const double lo = signal::min_value(v), hi = signal::max_value(v);
    std::vector<double> out(v.size(), 0.0);
    // Equal values would make every quotient below 0 / 0.
    if (hi == lo) return out;
    for (std::size_t i = 0; i < v.size(); ++i) out[i] = (v[i] - lo) / (hi - lo);
    return out;
}

// NumPy's corrcoef of two vectors: cov / sqrt(var) / sqrt(var), clipped to
// [-1, 1]; NaN for a vector without variance.
double correlation(std::span<const double> a, std::span<const double> b) {
    const double ma = signal::mean(a), mb = signal::mean(b);
    const std::size_t n = a.size();
    std::vector<double> aa(n), bb(n), ab(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double da = a[i] - ma, db = b[i] - mb;
        aa[i] = da * da;
        bb[i] = db * db;
        ab[i] = da * db;
    }
    const double saa = signal::pairwise_sum(aa), sbb = signal::pairwise_sum(bb), sab = signal::pairwise_sum(ab);
    // Rounding can carry the quotient slightly past 1, hence the clamp; a NaN is returned first so
    // that fit_confidence can tell it apart and count it as 0.
    const double r = sab / std::sqrt(saa) / std::sqrt(sbb);
    if (std::isnan(r)) return r;
    return std::clamp(r, -1.0, 1.0);
}


}  // namespace

double mean_squared_residual(std::span<const double> y, std::span<const double> f) {
    require_same_length(y, f, "measured and fitted values");
    std::vector<double> sq(y.size());
    for (std::size_t i = 0; i < y.size(); ++i) {
        const double r = y[i] - f[i];
        sq[i] = r * r;
    }
    return signal::pairwise_sum(sq) / static_cast<double>(y.size());
}

double fit_confidence(std::span<const double> y, std::span<const double> f) {
    require_same_length(y, f, "measured and fitted values");
    if (y.empty()) throw ValueError("a fit confidence needs at least one sample");
    const std::size_t n = y.size();
    const double range = signal::max_value(y) - signal::min_value(y);
    std::vector<double> e(n), rel_sq(n);
    std::size_t close = 0;
    for (std::size_t i = 0; i < n; ++i) {
        e[i] = std::abs(f[i] - y[i]);
        // Counts samples whose error is at most 5 % of the range of y; this share carries half of
        // the final score.
        if (e[i] <= 0.05 * range) ++close;
        const double r = e[i] / range;
        rel_sq[i] = r * r;
    }
    const double max_e = signal::max_value(e);
    const double close_ratio = static_cast<double>(close) / static_cast<double>(n);
    // Falls with the mean squared relative error: errors of 10 % of the range throughout give
    // exp(-0.5), about 0.61.
    const double density = std::exp(-50.0 * signal::mean(rel_sq));
    // An exact fit has max_e = 0 and takes 0 directly, which avoids 0 / 0 when y is constant. A
    // worst error of 10 % of the range makes the next factor exp(-1.5), about 0.22.
    const double max_error = max_e > 0 ? max_e / range : 0.0;
    const double outlier = std::exp(-15.0 * max_error);
    // Sorting each side on its own drops the pairing of samples, so this part compares how the
    // values are spread, not where they occur. Two ascending sequences cannot correlate negatively
    // beyond rounding, so rank is about 0.5 to 1, or 0 when the correlation is undefined.
    std::vector<double> ys(y.begin(), y.end()), fs(f.begin(), f.end());
    std::sort(ys.begin(), ys.end());
    std::sort(fs.begin(), fs.end());
    const double corr = correlation(ys, fs);
    const double rank = std::isnan(corr) ? 0.0 : (corr + 1.0) / 2.0;
    // The weights add up to 1, and each part is at most 1.
    double base = 0.5 * close_ratio + 0.2 * density + 0.2 * rank + 0.1 * outlier;
    if (!std::isnan(base)) base = std::clamp(base, 0.0, 1.0);
    return std::nearbyint(base * 1e4) / 1e4;
}

// Returns a half-open range [left, right) around the sample nearest to xc, the first such sample
// on a tie.
std::pair<std::size_t, std::size_t> crossing_window(std::span<const double> x, double xc) {
    const std::size_t n = x.size();
    if (n == 0) return {0, 0};
    std::size_t closest = 0;
    double best = std::abs(x[0] - xc);
    for (std::size_t i = 1; i < n; ++i) {
        const double d = std::abs(x[i] - xc);
        if (d < best) {
            best = d;
            closest = i;
        }
    }
    // Away from the ends the range is 2 * half samples; near an end it is moved inwards and holds
    // n / 2. With n = 10, nearest sample 5 gives [3, 7), 1 gives [0, 5) and 9 gives [5, 10). Below
    // four samples half is 0 and the range is empty.
    const std::size_t half = n / 4, window = n / 2;
    std::size_t left = closest >= half ? closest - half : 0;
    std::size_t right = std::min(n, closest + half);
    if (closest - left < half)
        right = std::min(n, left + window);
    else if (right - closest < half)
        left = right >= window ? right - window : 0;
    return {left, std::max(left, right)};
}

// Peaks at 1 when the first line falls at -45 degrees and the second rises at 45. Being 10 degrees
// off in one angle gives about 0.61. The order counts: swapped lines score exp(-81), practically
// 0.
double angle_confidence(double a0, double a1) {
    return std::exp(-(a0 + 45) * (a0 + 45) / (2 * 10.0 * 10.0)) * std::exp(-(a1 - 45) * (a1 - 45) / (2 * 10.0 * 10.0));
}

double crossing_confidence(std::span<const double> x, std::span<const double> y0, std::span<const double> y1,
                           double xc) {
    require_same_length(x, y0, "scan values and curves");
    require_same_length(x, y1, "scan values and curves");
    const auto [left, right] = crossing_window(x, xc);
    // Must come before the extremes below, which throw on an empty range.
    if (right <= left) return 0.0;
    const auto xs = x.subspan(left, right - left);
    if (signal::max_value(xs) == signal::min_value(xs)) return 0.0;
    // Scaling all three to [0, 1] makes the angles independent of units: a straight line across
    // the window has slope 1 or -1, that is 45 or -45 degrees, and a flat curve has 0.
    const std::vector<double> xn = normalize(xs);
    const std::vector<double> y0n = normalize(y0.subspan(left, right - left));
    const std::vector<double> y1n = normalize(y1.subspan(left, right - left));
    const std::span<const double> curves[] = {y0n, y1n};
    const auto lines = linalg::polyfit_many(xn, curves, 1);
    return angle_confidence(signal::slope_angle_deg(lines[0].coef[0]), signal::slope_angle_deg(lines[1].coef[0]));
}

Crossings crossing_points(std::span<const double> x, std::span<const double> coef0, std::span<const double> coef1) {
    if (x.empty()) throw ValueError("a DRAG scan needs at least one sample");
    require_same_length(coef0, coef1, "the coefficients of the two fits");
    std::vector<double> diff(coef0.size());
    // Equal lengths make equal positions the same power, so the roots of the difference are where
    // the two polynomials meet.
    for (std::size_t i = 0; i < diff.size(); ++i) diff[i] = coef0[i] - coef1[i];
    const double lo = signal::min_value(x), hi = signal::max_value(x);
    Crossings out;
    for (const auto& root : linalg::polyroots(diff)) {
        // Keeps real roots within the scan, both ends included. The extremes are used because x
        // need not be sorted.
        if (root.imag() != 0.0 || !(lo <= root.real() && root.real() <= hi)) continue;
        out.x.push_back(root.real());
        out.y.push_back(linalg::polyval(coef0, root.real()));
    }
    return out;
}

Crossings crossings(std::span<const double> x, std::span<const double> y0, std::span<const double> y1,
                    std::span<const double> coef0, std::span<const double> coef1) {
    require_same_length(x, y0, "scan values and curves");
    require_same_length(x, y1, "scan values and curves");
    Crossings out = crossing_points(x, coef0, coef1);
    // Appends in the order of out.x, so the same index in x, y and confidence means the same
    // crossing.
    for (double xc : out.x) out.confidence.push_back(crossing_confidence(x, y0, y1, xc));
    return out;
}

DragFit drag_fit(std::span<const double> x, std::span<const double> y0, std::span<const double> y1, int degree,
                 std::size_t grid) {
    require_same_length(x, y0, "scan values and curves");
    require_same_length(x, y1, "scan values and curves");
    DragFit out;
    // Both curves share x, so one decomposition serves both fits.
    const std::span<const double> curves[] = {y0, y1};
    auto fits = linalg::polyfit_many(x, curves, degree);
    out.coef0 = std::move(fits[0].coef);
    out.coef1 = std::move(fits[1].coef);
    auto fit = [&](std::span<const double> y, const std::vector<double>& coef, double& loss, double& conf) {
        // Evaluated at the measured x, not on the grid, so each residual pairs with its sample.
        const std::vector<double> f = linalg::polyval(coef, x);
        loss = mean_squared_residual(y, f);
        conf = fit_confidence(y, f);
    };
    fit(y0, out.coef0, out.loss0, out.conf0);
    fit(y1, out.coef1, out.loss1, out.conf1);
    out.grid = signal::linspace(signal::min_value(x), signal::max_value(x), grid);
    out.pred0 = linalg::polyval(out.coef0, out.grid);
    out.pred1 = linalg::polyval(out.coef1, out.grid);
    out.crossings = crossings(x, y0, y1, out.coef0, out.coef1);
    return out;
}

}  // namespace vantrel::spectroscopy

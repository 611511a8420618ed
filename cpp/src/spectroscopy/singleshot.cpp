/*
 * Compares two clouds of (re, im) points in two ways. separation_score scales the distance between
 * the cloud means by their averaged covariance and maps it to a number from 0 to 1. threshold_info
 * turns both clouds so that the line joining their means lies along the signal axis, then takes
 * centres, spreads, principal axes, a threshold and cumulative curves from the turned values. Both
 * check the pair lengths first and draw their covariances from the same helper.
 */
#include "vantrel/spectroscopy/singleshot.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "vantrel/common/errors.hpp"
#include "vantrel/signal/interp.hpp"
#include "vantrel/signal/stats.hpp"

namespace vantrel::spectroscopy {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

void require_pairs(Cloud c) {
    if (c.re.size() != c.im.size())
        throw ValueError("real and imaginary parts of a cloud must have the same length");
}

struct Moments {
    double mx, my, sxx, syy, sxy;  // means and covariances
};

// Means and covariances of the points (x, y) with divisor n - ddof.
Moments moments(std::span<const double> x, std::span<const double> y, double ddof) {
    Moments m{};
    m.mx = signal::mean(x);
    m.my = signal::mean(y);
    const std::size_t n = x.size();
    // With ddof 1 a single point would give 0 / 0, so separation_score returns before calling this
    // for fewer than two points; threshold_info passes 0 and needs only one.
    const double div = static_cast<double>(n) - ddof;
    m.sxx = signal::pairwise_sum_of<double>(n, [&](std::size_t i) { return (x[i] - m.mx) * (x[i] - m.mx); }) / div;
    m.syy = signal::pairwise_sum_of<double>(n, [&](std::size_t i) { return (y[i] - m.my) * (y[i] - m.my); }) / div;
    m.sxy = signal::pairwise_sum_of<double>(n, [&](std::size_t i) { return (x[i] - m.mx) * (y[i] - m.my); }) / div;
    return m;
}

// delta^T A^-1 delta for a symmetric 2 x 2 matrix A, solved by LU with
// partial pivoting; an exactly zero pivot is a singular matrix.
double quadratic_form_inverse(double a00, double a01, double a10, double a11, double d0, double d1) {
    bool swapped = false;
    // Putting the larger entry first keeps |l| at most 1 and lets a matrix with a00 = 0 but a10
    // nonzero be solved.
    if (std::abs(a10) > std::abs(a00)) {
        std::swap(a00, a10);
        std::swap(a01, a11);
        swapped = true;
    }
    if (a00 == 0.0) throw ValueError("Singular matrix");
    const double l = a10 / a00;
    const double u11 = a11 - l * a01;
    if (u11 == 0.0) throw ValueError("Singular matrix");
    double b0 = d0, b1 = d1;
    if (swapped) std::swap(b0, b1);
    const double z1 = b1 - l * b0;
    const double s1 = z1 / u11;
    const double s0 = (b0 - a01 * s1) / a00;
    // A row swap reorders the equations, not the unknowns, so s0 and s1 still pair with the
    // original d0 and d1. For the diagonal matrix (4, 1) and d = (2, 1), s is (0.5, 1) and the
    // result 2.
    return d0 * s0 + d1 * s1;
}

// Python's min(max(v, 0), 1): NaN passes through.
double clamp01(double v) {
    const double lo = 0.0 > v ? 0.0 : v;
    return 1.0 < lo ? 1.0 : lo;
}

}  // namespace

double separation_score(Cloud s0, Cloud s1) {
    require_pairs(s0);
    require_pairs(s1);
    if (s0.re.size() < 2 || s1.re.size() < 2) return kNaN;
    const Moments m0 = moments(s0.re, s0.im, 1.0), m1 = moments(s1.re, s1.im, 1.0);
    // Both covariances weigh the same here, whatever the number of points in each cloud.
    const double p00 = (m0.sxx + m1.sxx) / 2, p11 = (m0.syy + m1.syy) / 2, p01 = (m0.sxy + m1.sxy) / 2;
    const double q = quadratic_form_inverse(p00, p01, p01, p11, m1.mx - m0.mx, m1.my - m0.my);
    const double d = std::sqrt(q);
    // Coinciding means give d = 0 and score 0; d = 5 gives 1 - 1/e, about 0.63.
    return clamp01(1.0 - std::exp(-d / 5.0));
}

ThresholdInfo threshold_info(Cloud s0, Cloud s1, std::size_t grid) {
    require_pairs(s0);
    require_pairs(s1);
    if (s0.re.empty() || s1.re.empty()) throw ValueError("each state needs at least one shot");
    if (grid < 2) throw ValueError("the cumulative curves need at least two points");
    // The threshold sweep relies on this: NaN equals nothing, not even itself, so neither index
    // could ever move past it.
    for (Cloud c : {s0, s1})
        for (std::size_t i = 0; i < c.re.size(); ++i)
            if (!std::isfinite(c.re[i]) || !std::isfinite(c.im[i]))
                throw ValueError("single-shot readout values must be finite");

    ThresholdInfo out;
    const double m0r = signal::mean(s0.re), m0i = signal::mean(s0.im);
    const double m1r = signal::mean(s1.re), m1i = signal::mean(s1.im);
    out.center0 = {m0r, m0i};
    out.center1 = {m1r, m1i};
    out.phi = std::atan2(m1i - m0i, m1r - m0r);
    const double c = std::cos(out.phi), s = std::sin(out.phi);
    auto rotate = [c, s](Cloud cl, std::vector<double>& sig, std::vector<double>& idle) {
        sig.resize(cl.re.size());
        idle.resize(cl.re.size());
        for (std::size_t i = 0; i < cl.re.size(); ++i) {
            // Turning by -phi puts state 1 on the higher signal side. With means (0, 0) and (0,
            // 2), phi is pi/2 and the second mean becomes signal 2, idle 0.
            sig[i] = cl.re[i] * c + cl.im[i] * s;
            idle[i] = cl.im[i] * c - cl.re[i] * s;
        }
    };
    rotate(s0, out.signal0, out.idle0);
    rotate(s1, out.signal1, out.idle1);

    // Centres, spreads and principal axes in the rotated frame.
    const Moments r0 = moments(out.signal0, out.idle0, 0.0), r1 = moments(out.signal1, out.idle1, 0.0);
    auto axes = [](const Moments& m, double& major, double& minor, double& angle) {
        const double mid = (m.sxx + m.syy) / 2, half = (m.sxx - m.syy) / 2;
        // mid + rad and mid - rad are the eigenvalues of the covariance matrix; rounding can push
        // the smaller below zero, hence the max before its root. For sxx = syy = 5 and sxy = 3
        // they are 8 and 2, at angle pi/4.
        const double rad = std::hypot(half, m.sxy);
        major = std::sqrt(mid + rad);
        minor = std::sqrt(std::max(0.0, mid - rad));
        angle = 0.5 * std::atan2(2 * m.sxy, m.sxx - m.syy);
    };
    double a0, b0, t0, a1, b1, t1;
    axes(r0, a0, b0, t0);
    axes(r1, a1, b1, t1);
    out.params = {r0.mx, r1.mx, a0, a1, std::sqrt(r0.sxx), std::sqrt(r1.sxx), t0,
                  r0.my, r1.my, b0, b1, std::sqrt(r0.syy), std::sqrt(r1.syy), t1};
    out.std = {std::sqrt(r0.sxx), std::sqrt(r1.sxx)};

    // Threshold: sweep the merged sorted signal values once.
    std::vector<double> a(out.signal0), b(out.signal1);
    signal::SortBuffers work;
    signal::sort_values(a, work);
    signal::sort_values(b, work);
    const double n0 = static_cast<double>(a.size()), n1 = static_cast<double>(b.size());
    std::size_t i = 0, j = 0;
    double best = -std::numeric_limits<double>::infinity();
    std::size_t best_i = 0, best_j = 0;
    double best_v = 0.0;
    while (i < a.size() || j < b.size()) {
        // Take the smaller head of the two lists, then step past every copy of it in both, so that
        // ties are counted together before the curves are compared.
        const double v = j == b.size() || (i < a.size() && a[i] <= b[j]) ? a[i] : b[j];
        while (i < a.size() && a[i] == v) ++i;
        while (j < b.size() && b[j] == v) ++j;
        const double diff = static_cast<double>(i) / n0 - static_cast<double>(j) / n1;
        // The strict comparison keeps the lowest of equally good values. For a = {1, 2} and b =
        // {2, 3} the difference is 0.5 at 1 and again at 2; 1 wins, and the threshold becomes 1.5,
        // halfway to the next sample.
        if (diff > best) {
            best = diff;
            best_v = v;
            best_i = i;
            best_j = j;
        }
    }
    // Stays at best_v, and so does the threshold, if the best value is the last one, as when all
    // samples are equal.
    double next = best_v;
    if (best_i < a.size() || best_j < b.size())
        next = best_j == b.size() || (best_i < a.size() && a[best_i] <= b[best_j]) ? a[best_i] : b[best_j];
    out.threshold = best_v + (next - best_v) / 2;
    out.fidelity = best;

    const double lo = std::min(a.front(), b.front()), hi = std::max(a.back(), b.back());
    out.cdf_x = signal::linspace(lo, hi, grid);
    out.cdf0.resize(grid);
    out.cdf1.resize(grid);
    out.cdf_diff.resize(grid);
    for (std::size_t g = 0; g < grid; ++g) {
        const double t = out.cdf_x[g];
        // upper_bound counts values at or below t, as the sweep does, and needs a and b still
        // sorted. The grid can miss the best point, so the largest cdf_diff may lie below
        // fidelity.
        out.cdf0[g] = static_cast<double>(std::upper_bound(a.begin(), a.end(), t) - a.begin()) / n0;
        out.cdf1[g] = static_cast<double>(std::upper_bound(b.begin(), b.end(), t) - b.begin()) / n1;
        out.cdf_diff[g] = out.cdf0[g] - out.cdf1[g];
    }
    return out;
}

}  // namespace vantrel::spectroscopy

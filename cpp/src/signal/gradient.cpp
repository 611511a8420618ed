/*
 * Differentiates evenly spaced samples at unit spacing and derives the curvature |y''| / (1 +
 * y'^2)^1.5 from them. The second derivative is the same difference rule applied to the first
 * derivative, so both endpoints stay one-sided at each stage. The whole-array route stores both
 * derivatives, while the single-index route recomputes just the few differences it needs.
 */
#include "vantrel/signal/gradient.hpp"

#include <cmath>

#include "vantrel/common/errors.hpp"

namespace vantrel::signal {

std::vector<double> gradient(std::span<const double> v) {
    const std::size_t n = v.size();
    if (n < 2)
        throw ValueError(
            "Shape of array too small to calculate a numerical gradient, at least (edge_order + 1) "
            "elements are required.");
    std::vector<double> g(n);
    for (std::size_t i = 1; i + 1 < n; ++i) g[i] = (v[i + 1] - v[i - 1]) / 2.0;
    g[0] = v[1] - v[0];
    g[n - 1] = v[n - 1] - v[n - 2];
    return g;
}

std::vector<double> curvature(std::span<const double> v) {
    const std::vector<double> dy = gradient(v);
    const std::vector<double> d2y = gradient(dy);
    std::vector<double> k(v.size());
    for (std::size_t i = 0; i < k.size(); ++i)
        k[i] = std::fabs(d2y[i]) / std::pow(1.0 + dy[i] * dy[i], 1.5);
    return k;
}

namespace {

double gradient_at(std::span<const double> v, std::size_t j) {
    const std::size_t n = v.size();
    if (j == 0) return v[1] - v[0];
    if (j == n - 1) return v[n - 1] - v[n - 2];
    return (v[j + 1] - v[j - 1]) / 2.0;
}

}  // namespace

// Gives curvature(v)[i] without allocating. It does not check its input: v needs at least two
// samples and i must be below v.size(), since gradient_at reads neighbours directly.
double curvature_at(std::span<const double> v, std::size_t i) {
    const std::size_t n = v.size();
    double d2y;
    if (i == 0) d2y = gradient_at(v, 1) - gradient_at(v, 0);
    else if (i == n - 1) d2y = gradient_at(v, n - 1) - gradient_at(v, n - 2);
    else d2y = (gradient_at(v, i + 1) - gradient_at(v, i - 1)) / 2.0;
    const double dy = gradient_at(v, i);
    return std::fabs(d2y) / std::pow(1.0 + dy * dy, 1.5);
}

bool curvature_exceeds(std::span<const double> v, std::size_t i, double threshold) {
    const std::size_t n = v.size();
    double d2y;
    if (i == 0) d2y = gradient_at(v, 1) - gradient_at(v, 0);
    else if (i == n - 1) d2y = gradient_at(v, n - 1) - gradient_at(v, n - 2);
    else d2y = (gradient_at(v, i + 1) - gradient_at(v, i - 1)) / 2.0;
    const double num = std::fabs(d2y);
    const double dy = gradient_at(v, i);
    const double base = 1.0 + dy * dy;
    // 1 <= base^1.5 <= base^2, so the curvature lies in [num / base^2, num];
    // a wide margin keeps rounding from deciding a case the bounds settle.
    if (threshold >= 0.0 && std::isfinite(num) && std::isfinite(base)) {
        if (num <= threshold) return false;
        // With dy = 1 and threshold 0.1, base is 2 and the bound about 0.4: num = 0.5 returns true
        // here, while num = 0.3 needs the pow below, giving 0.106. A NaN num skips both shortcuts
        // and compares false there.
        if (num > threshold * (base * base) * (1.0 + 1e-9)) return true;
    }
    return num / std::pow(base, 1.5) > threshold;
}

}  // namespace vantrel::signal

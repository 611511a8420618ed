/*
 * Computes a Rosenbrock sum and a decaying cosine fit error, the latter in layers: the squared sum
 * calls the residuals, which call the model, so length errors thrown below reach the outer caller.
 */
#include "support/problems.hpp"

#include <cmath>
#include <numbers>

#include "vantrel/common/errors.hpp"

namespace vantrel::optim::problems {

double rosenbrock(std::span<const double> x) {
    double s = 0;
    // Writing i + 1 < size avoids unsigned wrap on empty input; fewer than two elements give 0.
    for (std::size_t i = 0; i + 1 < x.size(); ++i) {
        const double a = x[i + 1] - x[i] * x[i];
        const double b = 1 - x[i];
        s += 100.0 * a * a + b * b;
    }
    return s;
}

void damped_cosine(std::span<const double> t, std::span<const double> p, std::span<double> out) {
    if (p.size() != 5) throw ValueError("damped cosine takes 5 parameters (A, B, T, W, phi)");
    if (out.size() != t.size()) throw ValueError("output length must equal the length of t");
    const double A = p[0], B = p[1], T = p[2], W = p[3], phi = p[4];
    for (std::size_t i = 0; i < t.size(); ++i)
        out[i] = A * std::exp(-t[i] / T) * std::cos(2 * std::numbers::pi * W * t[i] + phi) + B;
}

void damped_cosine_residuals(std::span<const double> p, std::span<const double> t, std::span<const double> y,
                             std::span<double> out) {
    // Checked before the model runs, so a mismatch leaves out untouched.
    if (y.size() != t.size()) throw ValueError("t and y must have the same length");
    // out holds the model first, then y is subtracted in place, without a second buffer.
    damped_cosine(t, p, out);
    for (std::size_t i = 0; i < y.size(); ++i) out[i] -= y[i];
}

double damped_cosine_sse(std::span<const double> p, std::span<const double> t, std::span<const double> y) {
    std::vector<double> r(t.size());
    damped_cosine_residuals(p, t, y, r);
    double s = 0;
    for (double v : r) s += v * v;
    return s;
}

}  // namespace vantrel::optim::problems

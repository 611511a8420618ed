/*
 * Builds the samples of a window function chosen by name and length. get_window checks the
 * request, answers lengths 0 and 1 itself and hands the rest to symmetric, which matches the name
 * against lists of aliases and evaluates the formula of the first match. Several formulas divide
 * by m - 1 or half of it, so they rely on getting at least two points.
 */
#include "vantrel/signal/window.hpp"

#include <cmath>
#include <numbers>
#include <string>

#include "vantrel/common/errors.hpp"
#include "vantrel/signal/interp.hpp"

namespace vantrel::signal {
namespace {

using Vec = std::vector<double>;
constexpr double pi = std::numbers::pi;

bool is(std::string_view name, std::initializer_list<std::string_view> aliases) {
    for (auto a : aliases)
        if (name == a) return true;
    return false;
}


// Sums c * cos(k * t), k being the position of c in the list and t running from -pi to pi. Since t
// starts at -pi, the odd terms are negative at the ends while the coefficients stay positive:
// {0.5, 0.5} with m = 3 gives 0, 1, 0.
Vec general_cosine(std::size_t m, std::initializer_list<double> a) {
    const auto fac = linspace(-pi, pi, m);
    Vec w(m, 0.0);
    std::size_t k = 0;
    for (double c : a) {
        for (std::size_t i = 0; i < m; ++i) w[i] += c * std::cos(static_cast<double>(k) * fac[i]);
        ++k;
    }
    return w;
}

// Symmetric windows of m points (m >= 2).
Vec triang(std::size_t m) {
    Vec w;
    w.reserve(m);
    // The rising half, with the middle sample included when m is odd: m = 4 gives 1/4, 3/4 and m =
    // 5 gives 1/3, 2/3, 1.
    const std::size_t half = (m + 1) / 2;
    Vec left(half);
    for (std::size_t i = 0; i < half; ++i) {
        const double n = static_cast<double>(i + 1);
        left[i] = (m % 2 == 0) ? (2.0 * n - 1.0) / static_cast<double>(m) : 2.0 * n / (static_cast<double>(m) + 1.0);
    }
    w = left;
    if (m % 2 == 0) {
        for (std::size_t i = half; i-- > 0;) w.push_back(left[i]);
    } else {
        // Starts one lower than the even case, so the middle sample is not written twice.
        for (std::size_t i = half - 1; i-- > 0;) w.push_back(left[i]);
    }
    return w;
}

Vec bartlett(std::size_t m) {
    Vec w(m);
    const double mm = static_cast<double>(m) - 1.0;
    for (std::size_t i = 0; i < m; ++i) {
        const double n = static_cast<double>(i);
        w[i] = (n <= mm / 2.0) ? 2.0 * n / mm : 2.0 - 2.0 * n / mm;
    }
    return w;
}

Vec centred(std::size_t m) {
    Vec n(m);
    for (std::size_t i = 0; i < m; ++i) n[i] = static_cast<double>(i) - (static_cast<double>(m) - 1.0) / 2.0;
    return n;
}

double need(std::span<const double> p, std::size_t i, std::string_view name) {
    if (p.size() <= i)
        throw ValueError("The '" + std::string(name) + "' window needs one or more parameters -- pass a tuple.");
    return p[i];
}

Vec symmetric(std::string_view name, std::span<const double> p, std::size_t m) {
    if (is(name, {"boxcar", "box", "ones", "rect", "rectangular"})) return Vec(m, 1.0);
    if (is(name, {"triang", "triangle", "tri"})) return triang(m);
    if (is(name, {"bartlett", "bart", "brt"})) return bartlett(m);
    if (is(name, {"hann", "han"})) return general_cosine(m, {0.5, 0.5});
    if (is(name, {"hamming", "hamm", "ham"})) return general_cosine(m, {0.54, 0.46});
    if (is(name, {"blackman", "black", "blk"})) return general_cosine(m, {0.42, 0.50, 0.08});
    if (is(name, {"blackmanharris", "blackharr", "bkh"}))
        return general_cosine(m, {0.35875, 0.48829, 0.14128, 0.01168});
    if (is(name, {"nuttall", "nutl", "nut"})) return general_cosine(m, {0.3635819, 0.4891775, 0.1365995, 0.0106411});
    if (is(name, {"flattop", "flat", "flt"}))
        return general_cosine(m, {0.21557895, 0.41663158, 0.277263158, 0.083578947, 0.006947368});
    if (is(name, {"cosine", "halfcosine"})) {
        Vec w(m);
        for (std::size_t i = 0; i < m; ++i) w[i] = std::sin(pi / static_cast<double>(m) * (static_cast<double>(i) + 0.5));
        return w;
    }
    if (is(name, {"kaiser", "ksr"})) {
        const double beta = need(p, 0, name);
        const double alpha = (static_cast<double>(m) - 1.0) / 2.0;
        Vec w(m);
        const double den = std::cyl_bessel_i(0.0, beta);
        for (std::size_t i = 0; i < m; ++i) {
            // r runs from -1 to 1, so the root below is 0 at both ends and 1 in the middle, where
            // the quotient reaches 1.
            const double r = (static_cast<double>(i) - alpha) / alpha;
            w[i] = std::cyl_bessel_i(0.0, beta * std::sqrt(1.0 - r * r)) / den;
        }
        return w;
    }
    if (is(name, {"gaussian", "gauss", "gss"})) {
        const double std_ = need(p, 0, name);
        const double sig2 = 2.0 * std_ * std_;
        Vec w = centred(m);
        for (auto& v : w) v = std::exp(-(v * v) / sig2);
        return w;
    }
    if (is(name, {"general_gaussian", "general gaussian", "general gauss", "general_gauss", "ggs"})) {
        const double power = need(p, 0, name);
        const double sig = need(p, 1, name);
        Vec w = centred(m);
        // Without the absolute value, pow would give NaN for a negative offset and a fractional
        // exponent.
        for (auto& v : w) v = std::exp(-0.5 * std::pow(std::abs(v / sig), 2.0 * power));
        return w;
    }
    if (is(name, {"tukey", "tuk"})) {
        const double alpha = p.empty() ? 0.5 : p[0];
        if (alpha <= 0) return Vec(m, 1.0);
        if (alpha >= 1.0) return general_cosine(m, {0.5, 0.5});
        Vec w(m);
        const double mm = static_cast<double>(m) - 1.0;
        // Index of the last sample of the rising taper. With m = 9 and alpha = 0.5 it is 2:
        // samples 0 to 2 are 0, 0.5, 1, samples 3 to 5 are 1, and samples 6 to 8 are 1, 0.5, 0. As
        // alpha is below 1 here, m - width - 1 cannot wrap below zero.
        const auto width = static_cast<std::size_t>(std::floor(alpha * mm / 2.0));
        for (std::size_t i = 0; i < m; ++i) {
            const double n = static_cast<double>(i);
            if (i <= width)
                w[i] = 0.5 * (1.0 + std::cos(pi * (-1.0 + 2.0 * n / alpha / mm)));
            else if (i < m - width - 1)
                w[i] = 1.0;
            else
                w[i] = 0.5 * (1.0 + std::cos(pi * (-2.0 / alpha + 1.0 + 2.0 * n / alpha / mm)));
        }
        return w;
    }
    throw ValueError("Unknown window type.");
}

}  // namespace

std::vector<double> get_window(std::string_view name, std::span<const double> params, std::size_t n, bool periodic) {
    // Validate the name even for degenerate lengths.
    (void)symmetric(name, params, 2);
    if (n == 0) throw ValueError("Parameter Nx=0 is not a positive integer");
    if (n <= 1) return Vec(n, 1.0);
    if (!periodic) return symmetric(name, params, n);
    // The extra point would repeat the first sample of the next period, so it is dropped: a
    // periodic hann of 4 is 0, 0.5, 1, 0.5 out of the five points 0, 0.5, 1, 0.5, 0.
    Vec w = symmetric(name, params, n + 1);
    w.pop_back();
    return w;
}

}  // namespace vantrel::signal

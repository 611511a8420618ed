/*
 * Fits exponential, cosine, T1, T2 and Rabi curves to sampled traces: it derives a start vector
 * from the data, then runs a basin-hopping search on the sum of squared errors. Start values come
 * from log-linear fits, Fourier peaks and, for oscillating decays, a first exponential fit to the
 * envelope. Most fit functions also build a box test that decides which hops are accepted, and all
 * of them end in hop. Vectors are plain numbers, so their order must match the model's at each
 * step. One RandomState runs by reference through guesses and searches, so the order of fits
 * determines the draws.
 */
#include "vantrel/fitting/fits.hpp"

#include <cmath>
#include <limits>
#include <numbers>
#include <string>

#include "vantrel/common/errors.hpp"
#include "vantrel/fitting/prep.hpp"
#include "vantrel/linalg/polyfit.hpp"

namespace vantrel::fitting {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double pi = std::numbers::pi;

using Vec = std::vector<double>;

// NumPy's elementwise maximum/minimum: NaN wins.
double np_maximum(double a, double b) { return (std::isnan(a) || a >= b) ? a : b; }
double np_minimum(double a, double b) { return (std::isnan(a) || a <= b) ? a : b; }

// Guards x before it is filtered with a mask built from y: select reads mask[i] without a bounds
// check, so a longer x would read past the mask's end.
void require_same_length(std::span<const double> x, std::size_t mask_len) {
    if (x.size() != mask_len)
        throw IndexError("boolean index did not match indexed array along axis 0; size of axis is " +
                         std::to_string(x.size()) + " but size of corresponding boolean axis is " +
                         std::to_string(mask_len));
}

Vec select(std::span<const double> v, const std::vector<bool>& mask) {
    Vec out;
    for (std::size_t i = 0; i < v.size(); ++i)
        if (mask[i]) out.push_back(v[i]);
    return out;
}

// The objective refers to the traces instead of copying them, so they must stay alive until
// basinhopping returns. It knows nothing of the accept box: limits act on hops, not on the
// function value. b_lim matters only for Model::t1.
optim::BasinhoppingResult hop(Model model, std::span<const double> p0, std::span<const double> x,
                              std::span<const double> y, int niter, RandomState& rng,
                              const optim::AcceptTest& accept = {}, double b_lim = 0.0) {
    optim::BasinhoppingOptions options;
    options.niter = niter;
    // One checked evaluation raises what a bad start vector or mismatched
    // trace would; the search then skips the checks on every evaluation.
    (void)sse(model, p0, x, y, b_lim);
    const optim::Objective f = [&](std::span<const double> p) { return sse_unchecked(model, p, x, y, b_lim); };
    return optim::basinhopping(f, p0, rng, options, accept);
}

// Drops five samples from each end: 12 points leave indices 5 and 6, and 10 or fewer leave
// nothing. Callers trim x and the envelope alike to keep pairs aligned.
Vec trim5(std::span<const double> v) {
    if (v.size() <= 10) return {};
    return Vec(v.begin() + 5, v.end() - 5);
}

}  // namespace

// ------------------------------------------------------------ estimates

std::vector<double> guess_exp(std::span<const double> x, std::span<const double> y, bool gauss, Variant variant) {
    // The log turns the decay into a polynomial: ln(y - ymin) = ln(a) - k x, with a further -k2
    // x^2 in the Gaussian case. Coefficients come highest power first, so the last one is ln(a)
    // and the others are negated rates.
    const int deg = gauss ? 2 : 1;
    const double ymin = nan_min(y);
    if (variant != Variant::hardened) {
        Vec shifted(y.size());
        for (std::size_t i = 0; i < y.size(); ++i) shifted[i] = y[i] - ymin;
        const double thr = 0.05 * nan_max(shifted);
        std::vector<bool> mask(y.size());
        // The strict comparison drops the minimum, whose shifted value 0 has no finite log. For y
        // = 1.1, 0.5, 0.1 the shifted values are 1.0, 0.4, 0 and the threshold is 0.05, so two
        // points stay. NaN compares false and is dropped too.
        for (std::size_t i = 0; i < y.size(); ++i) mask[i] = shifted[i] > thr;
        require_same_length(x, mask.size());
        Vec ly = select(shifted, mask);
        for (auto& v : ly) v = std::log(v);
        const auto a = linalg::polyfit(select(x, mask), ly, deg).coef;
        if (gauss) return {std::exp(a[2]), ymin, -a[1], -a[0]};
        return {std::exp(a[1]), ymin, -a[0]};
    }
    Vec norm(y.size());
    // The added 1e-10 keeps top above zero for a constant trace, where the division would
    // otherwise be 0/0; every point then becomes 1 and passes the mask.
    for (std::size_t i = 0; i < y.size(); ++i) norm[i] = (y[i] - ymin) + 1e-10;
    const double top = nan_max(norm);
    for (auto& v : norm) v /= top;
    std::vector<bool> mask(y.size());
    std::size_t count = 0;
    for (std::size_t i = 0; i < y.size(); ++i) count += (mask[i] = norm[i] > 0.05);
    if (count < 3)
        for (std::size_t i = 0; i < y.size(); ++i) mask[i] = norm[i] > 0.01;
    try {
        // Inside the try, so a length mismatch yields the fixed start vector below. fit_exp still
        // reports it, because the checked sse in hop compares the lengths.
        require_same_length(x, mask.size());
        const auto log_y = safe_log(select(norm, mask));
        const auto a = linalg::polyfit(select(x, mask), log_y, deg).coef;
        if (gauss) return {np_maximum(std::exp(a[2]), 1e-10), ymin, -a[1], -a[0]};
        return {np_maximum(std::exp(a[1]), 1e-10), ymin, -a[0]};
    } catch (const std::exception&) {
        if (gauss) return {0.5, ymin, 0.001, 0.001};
        return {0.5, ymin, 0.001};
    }
}

// Returns amplitude, offset, frequency and phase in the order of Model::cos. A trace from 0.1 to
// 0.9 with mean 0.5 gives amplitude 0.4; the frequency is only as fine as the Fourier bins.
std::vector<double> guess_cos(std::span<const double> x, std::span<const double> y) {
    const double c = mean(y);
    Vec dev(y.size());
    for (std::size_t i = 0; i < y.size(); ++i) dev[i] = std::abs(y[i] - c);
    const double a = nan_max(dev);
    const double w = fourier(sample_interval(x), y).peak;
    return {a, c, w, 0.0};
}

std::vector<double> guess_t1(std::span<const double> x, std::span<const double> y, double t1_limit,
                             Variant variant) {
    if (variant != Variant::hardened) {
        const double a = nan_max(y);
        Vec yd(y.size());
        for (std::size_t i = 0; i < y.size(); ++i) yd[i] = y[i] / a;
        Vec ys = smooth(yd, 0.25);
        const double b = nan_min(ys);
        for (auto& v : ys) {
            v -= b;
            if (v < 1e-10) v = 1e-10;
            v = std::log(v);
        }
        const auto c = linalg::polyfit(x, ys, 1).coef;
        const double r = std::abs(1.0 / c[0]);
        // The slope is -1/T1, so -0.05 gives 20. A flat trace gives an infinite r, the comparison
        // fails, as it does for NaN, and the start becomes 0.99 t1_limit, still inside the box of
        // fit_t1.
        return {a, r < t1_limit ? r : 0.99 * t1_limit, b};
    }
    const double y_max = nan_max(y);
    Vec norm(y.size());
    for (std::size_t i = 0; i < y.size(); ++i) norm[i] = y[i] / y_max;
    const double nmin = nan_min(norm);
    Vec offset(y.size());
    for (std::size_t i = 0; i < y.size(); ++i) offset[i] = (norm[i] - nmin) + 1e-10;
    const auto y_log = safe_log(smooth(offset, 0.25));
    try {
        const auto c = linalg::polyfit(x, y_log, 1).coef;
        const double t1 = np_minimum(std::abs(1.0 / c[0]), 0.99 * t1_limit);
        return {std::exp(c[1]), t1, nan_min(y) / y_max};
    } catch (const std::exception&) {
        // Without a line fit, T1 starts at the x where the normalised trace is nearest to one
        // half. With norm = 1.0, 0.7, 0.45, 0.2 at x = 0, 10, 20, 30 the third point is closest
        // (0.05), giving 20. The first NaN wins, as in NumPy's argmin, and ties keep the earlier
        // index.
        std::size_t idx = 0;
        double best = std::abs(norm[0] - 0.5);
        if (!std::isnan(best))
            for (std::size_t i = 1; i < norm.size(); ++i) {
                const double d = std::abs(norm[i] - 0.5);
                if (std::isnan(d)) {
                    idx = i;
                    break;
                }
                if (d < best) {
                    best = d;
                    idx = i;
                }
            }
        if (idx < x.size()) return {1.0, x[idx], 0.0};
        if (x.empty()) throw IndexError("index -1 is out of bounds for axis 0 with size 0");
        return {1.0, 0.1 * x.back(), 0.0};
    }
}

std::vector<double> t2_envelope_from_exp(std::span<const double> e) {
    if (e.size() != 4)
        throw ValueError(e.size() < 4 ? "not enough values to unpack (expected 4, got " + std::to_string(e.size()) + ")"
                                      : "too many values to unpack (expected 4)");
    // Matching the exponents of Model::exp_gauss and Model::t2_envelope gives e[2] = 1/(2 T1) and
    // e[3] = 1/T2^2. So e[2] = 0.01 becomes 50 and e[3] = 0.0004 becomes 50. The abs keeps the
    // root real if the unbounded fit returns a negative e[3].
    return {e[0], e[1], 1.0 / e[2] / 2.0, std::sqrt(std::abs(1.0 / e[3]))};
}

// --------------------------------------------------------------- fits

BasinhoppingResult fit_exp(std::span<const double> x, std::span<const double> y, bool gauss, Variant variant,
                           RandomState& rng) {
    const auto p0 = guess_exp(x, y, gauss, variant);
    return hop(gauss ? Model::exp_gauss : Model::exp, p0, x, y, kHopsExp, rng);
}

CosFit fit_cos(std::span<const double> x, std::span<const double> y, std::optional<double> phi, RandomState& rng) {
    if (x.empty()) throw IndexError("index 0 is out of bounds for axis 0 with size 0");
    if (x[0] / 1e9 > 1.0) throw TypeError("fitCos expects the x axis in GHz or smaller units, not in Hz");
    if (x.size() != y.size()) throw ValueError("x and y must have the same length");
    auto p0 = guess_cos(x, y);
    if (phi) p0[3] = *phi;
    const auto accept = optim::box_accept_test({-inf, -inf, 0.0, -pi}, {inf, inf, 1.5 * p0[2], pi});
    CosFit out;
    out.global = hop(Model::cos, p0, x, y, kHopsCos, rng, accept);
    // residuals_into skips the size checks, which the checked sse in hop has already passed for
    // these traces. The polish is given no box, so its answer may lie outside the limits above.
    const optim::Residuals r = [&](std::span<const double> p, std::span<double> res) {
        residuals_into(Model::cos, p, x, y, res);
    };
    out.polish = optim::least_squares(r, out.global.x, x.size());
    return out;
}

BasinhoppingResult fit_t1(std::span<const double> x, std::span<const double> y, double t1_limit, double b_lim,
                          Variant variant, RandomState& rng) {
    const auto p0 = guess_t1(x, y, t1_limit, variant);
    const auto accept = optim::box_accept_test({0.95, 0.0, 0.0}, {1.1, t1_limit, b_lim});
    return hop(Model::t1, p0, x, y, kHopsT1, rng, accept, b_lim);
}

T1Scan fit_t1_scan(std::span<const double> t, std::span<const double> s, std::size_t rows, double t1_limit,
                   double b_lim, Variant variant, RandomState& rng) {
    const std::size_t cols = t.size();
    // s holds the rows back to back, and an incomplete last row does not count: 3 columns and 7
    // values give 2. Asking for a third row throws only after the first two have been fitted. Zero
    // columns count as zero rows, which avoids a division by zero.
    const std::size_t have = cols == 0 ? 0 : s.size() / cols;
    T1Scan out;
    for (std::size_t i = 0; i < rows; ++i) {
        if (i >= have)
            throw IndexError("index " + std::to_string(i) + " is out of bounds for axis 0 with size " +
                             std::to_string(have));
        const std::span<const double> row = s.subspan(i * cols, cols);
        const double top = nan_max(row);
        Vec data(cols);
        for (std::size_t j = 0; j < cols; ++j) data[j] = row[j] / top;
        const auto p0 = guess_t1(t, data, t1_limit, variant);
        const auto accept = optim::box_accept_test({0.95, 0.0, 0.0}, {1.1, t1_limit, b_lim});
        const auto res = hop(Model::t1, p0, t, row, kHopsT1, rng, accept, b_lim);
        out.t1.push_back(res.x[1]);
        out.fun.push_back(res.fun);
        out.success.push_back(res.success);
    }
    return out;
}

std::vector<double> guess_t2(std::span<const double> x, std::span<const double> env, std::span<const double> y,
                             std::optional<double> t1, bool gauss, Variant variant, RandomState& rng) {
    if (!gauss) throw ValueError("not enough values to unpack (expected 4, got 3)");
    const auto e = fit_exp(trim5(x), trim5(env), true, variant, rng).x;
    // Half of 1/e[2], because Model::t2 decays with x/(2 T1); guess_rabi takes all of it, its
    // model having x/T1. With e[2] = 0.01 that is 50 here and 100 there.
    const double t1_est = t1 ? *t1 : 1.0 / e[2] / 2.0;
    const double t2 = std::sqrt(std::abs(1.0 / e[3]));
    const auto c = guess_cos(x, y);
    return {e[0], e[1], t1_est, t2, c[2], c[3]};
}

std::vector<double> guess_rabi(std::span<const double> x, std::span<const double> env,
                               std::span<const double> y, std::optional<double> t1, bool gauss, Variant variant,
                               RandomState& rng) {
    if (gauss) throw ValueError("too many values to unpack (expected 3)");
    const auto e = fit_exp(trim5(x), trim5(env), false, variant, rng).x;
    const double t1_est = t1 ? *t1 : 1.0 / e[2];
    const auto c = guess_cos(x, y);
    return {e[0], e[1], t1_est, c[2], c[3]};
}

std::vector<double> guess_t2_envelope(std::span<const double> x, std::span<const double> y, bool gauss,
                                      Variant variant, RandomState& rng) {
    if (!gauss) throw ValueError("not enough values to unpack (expected 4, got 3)");
    return t2_envelope_from_exp(fit_exp(x, y, true, variant, rng).x);
}

double cap_t2(double t2, std::span<const double> x_interp, long d) {
    const auto n = static_cast<long>(x_interp.size());
    // A negative index counts from the end, as in NumPy: d = 0 gives -1 and so the last sample.
    const long idx = d - 1 < 0 ? n + (d - 1) : d - 1;
    if (idx < 0 || idx >= n)
        throw IndexError("index " + std::to_string(d - 1) + " is out of bounds for axis 0 with size " +
                         std::to_string(n));
    const double g = x_interp[static_cast<std::size_t>(idx)];
    // Shortens a T2 that is long against the x value reached at sample d. With n = 200, d = 100
    // and g = 50, a T2 of 60 exceeds 40 and 100 is below 160, so 18.5 is returned. From d = 160
    // on, T2 is kept whatever its size.
    if (t2 > 0.8 * g && static_cast<double>(d) < 0.8 * static_cast<double>(n)) return 0.37 * g;
    return t2;
}

double check_amplitude(double a, std::span<const double> y_interp) {
    // Half the peak-to-peak span replaces a when the two differ by 10 percent or more. A trace
    // from 0.1 to 0.9 gives 0.4, so 0.42 stays and 0.5 becomes 0.4.
    const double amp = (nan_max(y_interp) - nan_min(y_interp)) / 2.0;
    return std::abs(a - amp) < 0.1 * amp ? a : amp;
}

double check_offset(double b, std::span<const double> y_interp) {
    const double m = mean(y_interp);
    return std::abs(b - m) < 0.1 * m ? b : m;
}

DenseFit fit_t2(std::span<const double> x, std::span<const double> y, const OscillationOptions& o, RandomState& rng) {
    auto dense = interpolate(x, y, 2);
    const long d = space(y);
    const Vec env = o.hilbert ? envelope_hilbert(dense.y) : envelope(dense.y, 100.0);
    // The guess runs a search of its own and draws from rng before the main one does. The lines
    // below then overwrite single entries by position, and the box takes its frequency limit from
    // p[4].
    auto p = guess_t2(dense.x, env, dense.y, o.t1, o.gauss, o.variant, rng);
    p[3] = cap_t2(p[3], dense.x, d);
    p[0] = check_amplitude(p[0], dense.y);
    p[5] = o.phi;
    const auto accept =
        optim::box_accept_test({0.0, -inf, 0.0, 0.0, 0.0, -pi}, {inf, inf, 100000.0, 100000.0, 1.5 * p[4], pi});
    DenseFit out;
    out.result = hop(Model::t2, p, dense.x, dense.y, kHopsT2, rng, accept);
    // The moves must follow hop, which reads both arrays through spans.
    out.x_interp = std::move(dense.x);
    out.y_interp = std::move(dense.y);
    return out;
}

DenseFit fit_rabi(std::span<const double> x, std::span<const double> y, const OscillationOptions& o,
                  RandomState& rng) {
    auto dense = interpolate(x, y, 2);
    const Vec env = o.hilbert ? envelope_hilbert(dense.y) : envelope(dense.y, 100.0);
    auto p = guess_rabi(dense.x, env, dense.y, o.t1, o.gauss, o.variant, rng);
    p[0] = check_amplitude(p[0], dense.y);
    // Here index 3 is the frequency and 4 the phase, as Model::rabi has no T2 entry.
    p[1] = check_offset(p[1], dense.y);
    p[4] = o.phi;
    const auto accept =
        optim::box_accept_test({0.0, -inf, 100.0, 0.0, 0.0}, {inf, inf, 100000.0, 1.5 * p[3], 2.0 * pi});
    DenseFit out;
    out.result = hop(Model::rabi, p, dense.x, dense.y, kHopsRabi, rng, accept);
    out.x_interp = std::move(dense.x);
    out.y_interp = std::move(dense.y);
    return out;
}

BasinhoppingResult fit_t2_envelope(std::span<const double> x, std::span<const double> y, bool gauss,
                                   Variant variant, RandomState& rng) {
    // Two searches in sequence: the first fits decay rates without limits, the second starts from
    // them converted to T1 and T2 and applies the box.
    const auto p0 = guess_t2_envelope(x, y, gauss, variant, rng);
    const auto accept = optim::box_accept_test({0.0, -inf, 0.0, 0.0}, {inf, inf, 100000.0, 100000.0});
    return hop(Model::t2_envelope, p0, x, y, kHopsT2Envelope, rng, accept);
}

}  // namespace vantrel::fitting

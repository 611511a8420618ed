/*
 * Fits one qubit's decay or oscillation trace and scores how well the model explains it. Rabi, T2
 * and T1 data go through a fitter of the fitting library and then score, which evaluates the model
 * on the fit's grid, at the measured x for r2, and on a dense axis for plotting-style curves.
 * Randomized benchmarking follows its own path: a log-linear start guess, a bounded least-squares
 * fit, then the same kind of scoring with the local model. Random numbers are drawn from the
 * generator the caller passes in, so the order of fits sharing one affects their results.
 */
#include "vantrel/coherence/coherence.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "vantrel/common/errors.hpp"
#include "vantrel/fitting/models.hpp"
#include "vantrel/fitting/prep.hpp"
#include "vantrel/linalg/polyfit.hpp"
#include "vantrel/signal/interp.hpp"
#include "vantrel/signal/stats.hpp"

namespace vantrel::coherence {
namespace {

using Vec = std::vector<double>;
constexpr double inf = std::numeric_limits<double>::infinity();

// Callers index both spans by the length of one, so this check must come before their loops.
void require_same_length(std::span<const double> x, std::span<const double> y) {
    if (x.size() != y.size())
        throw ValueError("operands could not be broadcast together with shapes (" + std::to_string(x.size()) +
                         ",) (" + std::to_string(y.size()) + ",)");
}

// A * base^x + B at every x, B replaced by a fixed offset when there is one.
void rb_values(std::span<const double> p, std::span<const double> x, std::optional<double> fixed_b,
               std::span<double> out) {
    // With a fixed offset p[1] is ignored, but the base stays at p[2], so the parameter layout is
    // the same in both modes.
    const double a = p[0], b = fixed_b ? *fixed_b : p[1], base = p[2];
    for (std::size_t i = 0; i < x.size(); ++i) out[i] = a * std::pow(base, x[i]) + b;
}

// np.clip(v, lo, hi): NaN stays NaN.
double clip(double v, double lo, double hi) {
    if (v < lo) return lo;
    if (v > hi) return hi;
    return v;
}

}  // namespace

// Coefficient of determination, 1 - residual sum / total sum. For y = 1, 2, 3 and fitted = 1, 2, 4
// the mean is 2, the sums are 1 and 2, and the score is 0.5. It goes below 0 when the fit is worse
// than the mean. A NaN only in fitted gives NaN, whereas one in y gives 0.
double r_squared(std::span<const double> y, std::span<const double> fitted) {
    require_same_length(y, fitted);
    const double m = signal::mean(y);
    Vec dev(y.size()), res(y.size());
    for (std::size_t i = 0; i < y.size(); ++i) {
        dev[i] = (y[i] - m) * (y[i] - m);
        res[i] = (y[i] - fitted[i]) * (y[i] - fitted[i]);
    }
    const double ss_tot = signal::pairwise_sum(dev);
    // A constant trace (or a NaN in it) leaves nothing to explain: score 0.
    if (!(ss_tot > 0.0)) return 0.0;
    return 1.0 - signal::pairwise_sum(res) / ss_tot;
}

// Spans min to max rather than first to last sample, so x may be unsorted. An empty x throws
// ValueError from min_value.
std::vector<double> dense_axis(std::span<const double> x) {
    return signal::linspace(signal::min_value(x), signal::max_value(x), kDensePoints);
}

Scored score(fitting::Model model, std::span<const double> params, std::span<const double> grid,
             std::span<const double> x, std::span<const double> y, double b_lim) {
    Scored s;
    s.params.assign(params.begin(), params.end());
    s.fit_data = fitting::evaluate(model, params, grid, b_lim);
    // The score compares against y, so the model is evaluated at x here; grid may have another
    // length than y. The same b_lim must reach all three evaluations, or the curves would describe
    // different models.
    s.r2 = r_squared(y, fitting::evaluate(model, params, x, b_lim));
    s.x_dense = dense_axis(x);
    s.fit_data_dense = fitting::evaluate(model, params, s.x_dense, b_lim);
    return s;
}

namespace {

// A dense-grid fit of the library scored on its interpolation grid.
QubitFit<optim::BasinhoppingResult> oscillation_qubit(decltype(&fitting::fit_rabi) fit, fitting::Model model,
                                                      std::span<const double> x, std::span<const double> y,
                                                      const fitting::OscillationOptions& options,
                                                      optim::RandomState& rng) {
    auto f = fit(x, y, options, rng);
    auto s = score(model, f.result.x, f.x_interp, x, y);
    // Moving f.result is safe only after score has read its parameters and x_interp.
    return {std::move(f.result), std::move(s)};
}

}  // namespace

QubitFit<optim::BasinhoppingResult> fit_rabi_qubit(std::span<const double> x, std::span<const double> y,
                                                   const fitting::OscillationOptions& options,
                                                   optim::RandomState& rng) {
    return oscillation_qubit(&fitting::fit_rabi, fitting::Model::rabi, x, y, options, rng);
}

QubitFit<optim::BasinhoppingResult> fit_t2_qubit(std::span<const double> x, std::span<const double> y,
                                                 const fitting::OscillationOptions& options,
                                                 optim::RandomState& rng) {
    return oscillation_qubit(&fitting::fit_t2, fitting::Model::t2, x, y, options, rng);
}

QubitFit<optim::BasinhoppingResult> fit_t1_qubit(std::span<const double> x, std::span<const double> y,
                                                 double t1_limit, double b_lim, fitting::Variant variant,
                                                 optim::RandomState& rng) {
    require_same_length(x, y);
    auto res = fitting::fit_t1(x, y, t1_limit, b_lim, variant, rng);
    // T1 passes x as the grid too, so fit_data lines up with y sample by sample.
    auto s = score(fitting::Model::t1, res.x, x, x, y, b_lim);
    return {std::move(res), std::move(s)};
}

// ----------------------------------------------- randomized benchmarking

std::vector<double> rb_model(std::span<const double> p, std::span<const double> x, std::optional<double> fixed_b) {
    // Three values are required even with a fixed offset, where the middle one is merely a
    // placeholder.
    if (p.size() != 3)
        throw ValueError(p.size() < 3 ? "not enough values to unpack (expected 3, got " + std::to_string(p.size()) + ")"
                                      : "too many values to unpack (expected 3)");
    Vec out(x.size());
    rb_values(p, x, fixed_b, out);
    return out;
}

std::vector<double> rb_residuals(std::span<const double> p, std::span<const double> x, std::span<const double> y,
                                 std::optional<double> fixed_b) {
    require_same_length(x, y);
    auto r = rb_model(p, x, fixed_b);
    for (std::size_t i = 0; i < r.size(); ++i) r[i] -= y[i];
    return r;
}

// Start values from a straight line: log(y - b) = log(A) + x log(p), so exp(slope) is the base.
// Samples falling as 0.5 * 0.9^x have slope -0.105 and give back 0.9.
std::vector<double> rb_guess(std::span<const double> x, std::span<const double> y, std::optional<double> fixed_b) {
    const double b = fixed_b ? *fixed_b : signal::min_value(y);
    Vec shifted(y.size());
    for (std::size_t i = 0; i < y.size(); ++i) {
        const double v = y[i] - b;
        // The floor keeps the logarithm finite; when b is the minimum of y, at least one
        // difference is exactly 0.
        shifted[i] = v < 1e-10 ? 1e-10 : v;  // NaN stays NaN
    }
    const double top = signal::max_value(shifted);
    std::vector<bool> mask(y.size());
    std::size_t count = 0;
    for (std::size_t i = 0; i < y.size(); ++i) count += (mask[i] = shifted[i] > 0.05 * top);
    // Points under 5 % of the top are left out because the logarithm magnifies their noise. With
    // fewer than 5 points left, or a NaN top that fails every comparison, all samples are used.
    if (count < 5) mask.assign(y.size(), true);

    double p = 0.99;  // start when the line fit fails
    try {
        // This throw lands in the catch below and only selects the default base; rb_fit still
        // rejects the mismatch through rb_residuals.
        if (x.size() != mask.size())
            throw IndexError("boolean index did not match indexed array along axis 0");
        Vec xs, ls;
        for (std::size_t i = 0; i < y.size(); ++i)
            if (mask[i]) {
                xs.push_back(x[i]);
                ls.push_back(std::log(shifted[i]));
            }
        const double slope = linalg::polyfit(xs, ls, 1).coef[0];
        // Both limits lie inside rb_fit's bounds of 0 and 1.1 for the base.
        p = clip(std::exp(slope), 1e-6, 1.05);
    } catch (const std::exception&) {
        p = 0.99;
    }
    // Extrapolates the top back to x = 0, taking it to sit at the smallest x: a top of 0.45 at x =
    // 1 with p = 0.9 gives A = 0.5.
    return {top / std::pow(p, signal::min_value(x)), b, p};
}

optim::LeastSquaresResult rb_fit(std::span<const double> x, std::span<const double> y,
                                 std::optional<double> fixed_b) {
    auto p0 = rb_guess(x, y, fixed_b);
    const auto r0 = rb_residuals(p0, x, y, fixed_b);
    // One non-finite starting residual discards the whole guess for a generic one.
    for (double v : r0)
        if (!std::isfinite(v)) {
            p0 = {0.5, signal::mean(y), 0.98};
            break;
        }
    optim::LeastSquaresOptions o;
    o.lower = {0.0, -inf, 0.0};
    o.upper = {inf, inf, 1.1};
    o.ftol = 1e-10;
    o.xtol = 1e-10;
    // The finite-difference Jacobian moves one parameter at a time, so two
    // of its three columns keep the base and with it every power: those are
    // reused rather than recomputed (pow dominates this fit).
    Vec powers(x.size());
    // Empty at first, so the first call computes the powers. Bits are compared instead of values
    // because a NaN never equals itself and the two signed zeros can have different powers.
    std::optional<std::uint64_t> powers_base;
    const optim::Residuals f = [&](std::span<const double> p, std::span<double> out) {
        const double a = p[0], b = fixed_b ? *fixed_b : p[1], base = p[2];
        const auto bits = std::bit_cast<std::uint64_t>(base);
        if (powers_base != bits) {
            for (std::size_t i = 0; i < x.size(); ++i) powers[i] = std::pow(base, x[i]);
            powers_base = bits;
        }
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = (a * powers[i] + b) - y[i];
    };
    return optim::least_squares(f, p0, x.size(), o);
}

QubitFit<optim::LeastSquaresResult> fit_rb_qubit(std::span<const double> x, std::span<const double> y,
                                                 std::optional<double> fixed_b) {
    auto res = rb_fit(x, y, fixed_b);
    QubitFit<optim::LeastSquaresResult> out;
    out.scored.params = res.x;
    out.scored.fit_data = rb_model(res.x, x, fixed_b);
    out.scored.r2 = r_squared(y, out.scored.fit_data);
    out.scored.x_dense = dense_axis(x);
    out.scored.fit_data_dense = rb_model(res.x, out.scored.x_dense, fixed_b);
    // Moved last, since the lines above still read res.x.
    out.result = std::move(res);
    return out;
}

}  // namespace vantrel::coherence

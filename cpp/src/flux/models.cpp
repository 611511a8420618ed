/*
 * Fits a sine or a straight line to a sampled trace and scores the fit with a loss that depends on
 * the variant. sine_loop_fit tries a list of start frequencies; for each, sine_model_fit runs a
 * Levenberg-Marquardt fit, falls back to the coefficients passed in if that fails, and computes
 * the loss. Those coefficients live in the caller's states vector, so one call influences the
 * next. The bounded fit_sine_trf stands outside this loop and shares only the cached residuals.
 * Both sine fitters report failure with an empty optional.
 */
#include "vantrel/flux/models.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "vantrel/common/errors.hpp"
#include "vantrel/common/pyformat.hpp"
#include "vantrel/linalg/polyfit.hpp"
#include "vantrel/optim/optim.hpp"
#include "vantrel/signal/stats.hpp"

namespace vantrel::flux {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// True for an empty span, so the fitters test the length separately.
bool all_finite(std::span<const double> v) {
    return std::all_of(v.begin(), v.end(), [](double a) { return std::isfinite(a); });
}

// Residuals model - y of the sine. Perturbing only the amplitude or the
// offset leaves sin(freq x + phi) unchanged, so the sines of recent
// (freq, phi) pairs are kept and reused with bit-identical results. Two
// slots: the one last reused holds the current iterate's sines, which the
// amplitude and offset columns of the next Jacobian need again after the
// frequency and phase columns (and rejected trial steps) have passed
// through the other slot.
struct SineResiduals {
    SineResiduals(std::span<const double> xs, std::span<const double> ys) : x(xs), y(ys) {}
    std::span<const double> x, y;
    struct Slot {
        std::vector<double> sines;
        double freq = kNaN, phi = kNaN;
        bool valid = false;
    };
    Slot slots[2];
    // Starting at 1 sends the first miss to slot 0. If the amplitude column then asks for the same
    // pair, slot 0 hits and last_hit becomes 0; the frequency and phase columns miss and both
    // overwrite slot 1, leaving slot 0 for the offset column. A miss must not change last_hit, or
    // the second one would overwrite the current iterate.
    int last_hit = 1;

    const std::vector<double>& sines_for(double freq, double phi) {
        if (!std::isnan(freq) && !std::isnan(phi)) {
            for (int k = 0; k < 2; ++k) {
                const Slot& s = slots[k];
                if (s.valid && s.freq == freq && s.phi == phi) {
                    last_hit = k;
                    return s.sines;
                }
            }
        }
        Slot& s = slots[1 - last_hit];
        s.sines.resize(x.size());
        for (std::size_t i = 0; i < x.size(); ++i) s.sines[i] = std::sin(freq * x[i] + phi);
        s.freq = freq;
        s.phi = phi;
        s.valid = true;
        return s.sines;
    }

    void operator()(std::span<const double> p, std::span<double> out) {
        const std::vector<double>& sines = sines_for(p[1], p[2]);
        for (std::size_t i = 0; i < x.size(); ++i) out[i] = (p[0] * sines[i] + p[3]) - y[i];
    }
};

std::vector<double> squared_residuals(std::span<const double> x, std::span<const double> y, const Coeffs& c) {
    std::vector<double> r(std::min(x.size(), y.size()));
    for (std::size_t i = 0; i < r.size(); ++i) {
        const double d = y[i] - sine_value(x[i], c);
        r[i] = d * d;
    }
    return r;
}

// Python's max() over a list: the first element unless a later one compares
// greater (so a NaN first stays, a NaN later is passed over).
double list_max(std::span<const double> y) {
    // Needs a non-empty y; sine_model_fit tests for that before calling.
    double best = y[0];
    for (std::size_t i = 1; i < y.size(); ++i)
        if (y[i] > best) best = y[i];
    return best;
}

// The variant's loss of the squared residuals r: the flux-sweep one drops
// the largest and prints what it kept, the 2-D spectrum one takes the mean.
double variant_loss(std::span<const double> r, Variant variant, Log* log) {
    if (variant == Variant::spectrum_2d) return plain_mean(r);
    std::vector<double> kept;
    const double loss = drop_max_mean(r, &kept);
    log_line(log, "residuals   " + py_list(kept));
    return loss;
}

}  // namespace

double sine_value(double x, const Coeffs& c) { return c[0] * std::sin(c[1] * x + c[2]) + c[3]; }

void sine_values(std::span<const double> x, const Coeffs& c, std::span<double> out) {
    for (std::size_t i = 0; i < x.size(); ++i) out[i] = sine_value(x[i], c);
}

std::optional<Coeffs> fit_sine_lm(std::span<const double> x, std::span<const double> y, const Coeffs& p0,
                                  int maxfev) {
    const std::size_t m = std::min(x.size(), y.size());
    // Four unknowns need at least four residuals. Only the first m pairs are used when x and y
    // differ in length.
    if (m < 4 || !all_finite(x.first(m)) || !all_finite(y.first(m))) return std::nullopt;
    SineResiduals res{x.first(m), y.first(m)};
    optim::LevenbergMarquardtOptions opt;
    opt.maxfev = maxfev;
    // std::ref hands over res itself, so the cached sines are not copied along with the callable.
    const auto fit = optim::levenberg_marquardt(std::ref(res), p0, m, opt);
    if (!fit.success) return std::nullopt;
    return Coeffs{fit.x[0], fit.x[1], fit.x[2], fit.x[3]};
}

std::optional<Coeffs> fit_sine_trf(std::span<const double> x, std::span<const double> y, const Coeffs& p0,
                                   const Coeffs& lower, const Coeffs& upper, const std::string& loss,
                                   double f_scale, int maxfev) {
    const std::size_t m = std::min(x.size(), y.size());
    // One point is enough here, unlike in fit_sine_lm, which asks for four.
    if (m == 0 || !all_finite(x.first(m)) || !all_finite(y.first(m))) return std::nullopt;
    optim::LeastSquaresOptions opt;
    opt.lower.assign(lower.begin(), lower.end());
    opt.upper.assign(upper.begin(), upper.end());
    opt.loss = loss;
    opt.f_scale = f_scale;
    opt.max_nfev = maxfev;
    SineResiduals res{x.first(m), y.first(m)};
    try {
        const auto fit = optim::least_squares(std::ref(res), p0, m, opt);
        if (!fit.success) return std::nullopt;
        return Coeffs{fit.x[0], fit.x[1], fit.x[2], fit.x[3]};
    } catch (const ValueError&) {
        // Start outside the bounds, unknown loss, non-finite start residuals.
        return std::nullopt;
    }
}

double drop_max_mean(std::span<const double> r, std::vector<double>* kept) {
    if (r.empty()) throw ValueError("zero-size array to reduction operation maximum which has no identity");
    const double max_val = signal::max_value(r);
    std::vector<double> local;
    std::vector<double>& k = kept ? *kept : local;
    k.clear();
    // Removes every value equal to the maximum, not just one: 1, 4, 4, 2 keeps 1 and 2 and gives
    // 1.5. If all values are equal nothing is left and the loss is 0. r must not view the kept
    // vector, which is cleared first.
    for (double v : r)
        if (v != max_val) k.push_back(v);
    if (k.empty()) return 0.0;
    return signal::pairwise_sum(k) / static_cast<double>(k.size());
}

double plain_mean(std::span<const double> r) {
    if (r.empty()) return kNaN;
    return signal::pairwise_sum(r) / static_cast<double>(r.size());
}

SineModelFit sine_model_fit(std::span<const double> x, std::span<const double> y, double freq,
                            const Coeffs& previous, Variant variant, Log* log) {
    SineModelFit out{previous, false, 0.0};
    // An empty y skips the fit and leaves no residuals either: Variant::spectrum_2d then returns a
    // NaN loss, while the other path throws in drop_max_mean.
    if (!y.empty()) {
        const double init_amp = list_max(y);
        if (variant == Variant::flux_sweep) log_line(log, py_repr(init_amp));
        if (auto c = fit_sine_lm(x, y, Coeffs{init_amp, freq, 0.0, 323.0}, 5000)) {
            out.coeffs = *c;
            out.fitted = true;
        }
    }
    if (!out.fitted) log_line(log, "curve_fit failed, use default coeffs.");
    // Computed from whichever coefficients were chosen, so a failed fit is scored by how well the
    // previous ones match this trace.
    const std::vector<double> r = squared_residuals(x, y, out.coeffs);
    out.loss = variant_loss(r, variant, log);
    return out;
}

std::vector<double> loop_starts(std::span<const double> edges) {
    if (edges.size() < 2) throw IndexError("list index out of range");
    std::vector<double> starts(edges.size() - 1);
    // The last edge gets no start: edges 0, 2, 4 give two, just above 0 and 2. The shift makes a
    // zero edge nonzero, but rounds away in double precision for edges of 16 or more.
    for (std::size_t i = 0; i + 1 < edges.size(); ++i) starts[i] = edges[i] + 1e-15;
    return starts;
}

SineLoopFit sine_loop_fit(std::span<const double> x, std::span<const double> y, std::span<const double> starts,
                          std::vector<Coeffs>& states, Variant variant, Log* log) {
    SineLoopFit out;
    out.loss = kInf;
    for (std::size_t i = 0; i < starts.size(); ++i) {
        const SineModelFit f = sine_model_fit(x, y, starts[i], states[i], variant, log);
        // Stored for each start, not just the best, to serve as its fallback in a later call.
        // states must hold at least as many entries as starts.
        states[i] = f.coeffs;
        if (variant == Variant::flux_sweep) {
            log_line(log, "-----");
            log_line(log, "model.coeffs: " + py_list(f.coeffs));
            log_line(log, "loss: " + py_repr(f.loss));
        }
        // The strict comparison keeps the earlier start on a tie and passes over a NaN loss. If no
        // start has a finite loss, out.loss stays infinite.
        if (f.loss < out.loss) {
            out.best = i;
            out.loss = f.loss;
        }
    }
    return out;
}

LineFit line_model_fit(std::span<const double> x, std::span<const double> y, Variant variant, Log* log) {
    const std::size_t m = std::min(x.size(), y.size());
    const linalg::PolyFit p = linalg::polyfit(x.first(m), y.first(m), 1);
    LineFit out{p.coef[0], p.coef[1], 0.0};
    std::vector<double> r(m);
    for (std::size_t i = 0; i < m; ++i) {
        const double d = y[i] - (out.slope * x[i] + out.intercept);
        r[i] = d * d;
    }
    // The line is fitted to all m points, but outside Variant::spectrum_2d the loss leaves out the
    // largest squared residual, so one outlier bends the line without being counted itself.
    out.loss = variant_loss(r, variant, log);
    return out;
}

}  // namespace vantrel::flux

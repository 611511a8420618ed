#pragma once
// Curve models of the flux-sweep and 2-D spectrum tasks: a sine fitted by
// unbounded Levenberg-Marquardt from fixed starts (or by bounded trust-region
// least squares with a robust loss), a least-squares straight line, and the
// multi-start sine whose sub-models start at the lower edges of frequency
// intervals. Diagnostic lines go to a Log in the order they are written.
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vantrel::flux {

using Log = std::vector<std::string>;
// A, freq, phi, offset of A * sin(freq * x + phi) + offset (freq in radians
// per unit of x).
using Coeffs = std::array<double, 4>;

// The two packages' variants of the models: the flux-sweep one prints its
// start amplitude and squared residuals and drops the largest squared
// residuals from its loss; the 2-D spectrum one prints only failures and
// takes the plain mean.
enum class Variant { flux_sweep, spectrum_2d };

inline void log_line(Log* log, std::string line) {
    if (log) log->push_back(std::move(line));
}

double sine_value(double x, const Coeffs& c);
void sine_values(std::span<const double> x, const Coeffs& c, std::span<double> out);

// Unbounded Levenberg-Marquardt fit of the sine from p0 (residuals model - y,
// at most maxfev evaluations). nullopt when it is refused (fewer points than
// four, empty or non-finite data) or does not converge.
std::optional<Coeffs> fit_sine_lm(std::span<const double> x, std::span<const double> y, const Coeffs& p0,
                                  int maxfev = 5000);

// Bounded trust-region reflective fit of the sine from p0 with a robust loss
// ("linear", "huber", "soft_l1", "cauchy" or "arctan") at scale f_scale and
// at most maxfev evaluations. nullopt when refused (start outside the
// bounds, unknown loss, empty or non-finite data, m < 1) or not converged.
std::optional<Coeffs> fit_sine_trf(std::span<const double> x, std::span<const double> y, const Coeffs& p0,
                                   const Coeffs& lower, const Coeffs& upper, const std::string& loss,
                                   double f_scale, int maxfev);

// Mean of the squared residuals left after removing every one equal to the
// largest; 0 when none is left (all equal: a perfect fit). kept, when given,
// receives the kept values in order. Throws ValueError for an empty input.
double drop_max_mean(std::span<const double> r, std::vector<double>* kept = nullptr);

// Plain mean (NaN for an empty input, as 0 / 0).
double plain_mean(std::span<const double> r);

struct SineModelFit {
    Coeffs coeffs;  // the fitted parameters, or the previous ones on failure
    bool fitted;    // false: the fit failed and coeffs are the previous ones
    double loss;
};

// One fit of a single-start sine model: start [max y, freq, 0, 323]; prints
// (flux-sweep variant) the start amplitude, on failure "curve_fit failed,
// use default coeffs.", then the kept squared residuals. Throws ValueError
// for an empty point list in the flux-sweep variant (no residual to drop).
SineModelFit sine_model_fit(std::span<const double> x, std::span<const double> y, double freq,
                            const Coeffs& previous, Variant variant, Log* log);

// The multi-start sine: sub-model i starts at starts[i] and keeps its own
// coefficients in states[i] (updated in place). A sub-model whose fit fails
// keeps the coefficients it held and is scored with them like the others;
// the smallest loss wins, ties to the earlier, a NaN loss never.
struct SineLoopFit {
    std::size_t best = 0;  // 0 when no loss is below +inf
    double loss = 0;       // +inf when no loss is below +inf
};
SineLoopFit sine_loop_fit(std::span<const double> x, std::span<const double> y, std::span<const double> starts,
                          std::vector<Coeffs>& states, Variant variant, Log* log);

// Starts of the multi-start model built from interval edges: every edge
// but the last, plus 1e-15. Throws IndexError for fewer than two edges.
std::vector<double> loop_starts(std::span<const double> edges);

struct LineFit {
    double slope = 0, intercept = 0;
    double loss = 0;
};
// Least-squares line (polyfit degree 1) and its loss; the flux-sweep variant
// drops the largest squared residuals and prints the kept ones. Which
// residuals tie for the largest follows this fit's last bits where exact
// arithmetic would tie them: NumPy's polyfit breaks such ties by its own
// rounding, which differs between the BLAS kernels it runs on, so the two
// can drop different residuals there. Throws TypeError for an empty point
// list.
LineFit line_model_fit(std::span<const double> x, std::span<const double> y, Variant variant, Log* log);

}  // namespace vantrel::flux

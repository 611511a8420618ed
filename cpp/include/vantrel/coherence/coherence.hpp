#pragma once
// Per-qubit fits of the coherence and Rabi tasks: each runs one fit of the
// fitting library (or the randomized-benchmarking model below) and scores it
// in the same call, so a task makes one call per qubit.
//
// No unit is converted: parameters come out in the units of x and y.
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "vantrel/fitting/fits.hpp"
#include "vantrel/optim/optim.hpp"

namespace vantrel::coherence {

// Points of the dense model curve every task reports.
inline constexpr std::size_t kDensePoints = 200;

// 1 - SSres / SStot over the samples (pairwise sums, as NumPy), with
// SStot = sum (y - mean y)^2 and SSres = sum (y - fitted)^2. 0 when SStot is
// not greater than 0, which takes in a constant trace and a NaN SStot; not
// clipped, so a fit worse than the mean scores below 0. Throws ValueError
// when the lengths differ.
double r_squared(std::span<const double> y, std::span<const double> fitted);

// kDensePoints evenly spaced points from min(x) to max(x), both included,
// whatever the order of x. NaN in x gives a NaN axis. Throws ValueError for
// an empty x.
std::vector<double> dense_axis(std::span<const double> x);

// What a task reports for one qubit beside the minimiser's record.
struct Scored {
    std::vector<double> params;
    std::vector<double> fit_data;        // model on the fit's own grid
    double r2 = 0.0;                      // at the samples
    std::vector<double> x_dense;
    std::vector<double> fit_data_dense;  // model on x_dense
};

// The library model `model` at params, scored against (x, y): fit_data on
// `grid`, R2 at x, and the dense curve. `b_lim` is read by the T1 model only.
Scored score(fitting::Model model, std::span<const double> params, std::span<const double> grid,
             std::span<const double> x, std::span<const double> y, double b_lim = 0.0);

template <class Result>
struct QubitFit {
    Result result;  // the minimiser's record
    Scored scored;
};

// Damped-cosine (Rabi, Ramsey) and T2 fits of one qubit: fit_data on the
// 2N-point interpolation grid of the fit. Errors of the fit propagate
// (unequal lengths, fewer than four samples, a "gauss" Rabi estimate).
QubitFit<optim::BasinhoppingResult> fit_rabi_qubit(std::span<const double> x, std::span<const double> y,
                                                   const fitting::OscillationOptions& options,
                                                   optim::RandomState& rng);
QubitFit<optim::BasinhoppingResult> fit_t2_qubit(std::span<const double> x, std::span<const double> y,
                                                 const fitting::OscillationOptions& options,
                                                 optim::RandomState& rng);

// T1 fit of one qubit: fit_data at x, in the order of x. Throws ValueError
// when x and y differ in length; traces of 12 samples or fewer fail in the
// start estimate's smoothing.
QubitFit<optim::BasinhoppingResult> fit_t1_qubit(std::span<const double> x, std::span<const double> y,
                                                 double t1_limit, double b_lim, fitting::Variant variant,
                                                 optim::RandomState& rng);

// ----------------------------------------------- randomized benchmarking
//
// y = A * p^x + B, parameters [A, B, p]. A fixed offset (`fixed_b`) takes
// the place of B in the model and of the start offset.

// Throws ValueError when p does not hold exactly three values.
std::vector<double> rb_model(std::span<const double> p, std::span<const double> x,
                             std::optional<double> fixed_b = std::nullopt);
// model - y. Throws ValueError when x and y differ in length.
std::vector<double> rb_residuals(std::span<const double> p, std::span<const double> x, std::span<const double> y,
                                 std::optional<double> fixed_b = std::nullopt);

// Start [A, B, p]: B = fixed_b or min(y); y - B floored at 1e-10; the line
// through log of the points above 5 % of the largest shifted value (every
// point when fewer than 5 pass) gives p = e^slope, clipped to [1e-6, 1.05];
// 0.99 when that line fit fails (x and y of different lengths among
// others). A = max shifted / p^min(x), so it can be infinite or NaN. Throws
// ValueError for an empty trace.
std::vector<double> rb_guess(std::span<const double> x, std::span<const double> y,
                             std::optional<double> fixed_b = std::nullopt);

// Bounded trust-region least squares of the residuals from rb_guess's start
// (or [0.5, mean y, 0.98] when the start's residuals are not all finite):
// bounds [0, -inf, 0] .. [inf, inf, 1.1], ftol = xtol = 1e-10, default gtol
// and evaluation limit. The minimiser's errors propagate (a non-finite
// trace: ValueError).
optim::LeastSquaresResult rb_fit(std::span<const double> x, std::span<const double> y,
                                 std::optional<double> fixed_b = std::nullopt);

// rb_fit scored at x (fit_data in the order of x).
QubitFit<optim::LeastSquaresResult> fit_rb_qubit(std::span<const double> x, std::span<const double> y,
                                                 std::optional<double> fixed_b = std::nullopt);

}  // namespace vantrel::coherence

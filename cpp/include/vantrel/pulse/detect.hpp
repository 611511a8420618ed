#pragma once
// Peak decisions of the pulse-calibration tasks: the common maximum of a
// qubit's well-fitted cosine curves, and the first maximum of one fitted
// cosine at or after the start of a scan.
//
// The decisions are pure functions over fit results (cosine parameters
// [A, C, W, phi] of A*cos(2*pi*W*x + phi) + C, R^2 values, smoothed curves),
// so they are tested without any random search. The fused entries below
// smooth, fit and decide in one call for the pipelines.
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "vantrel/optim/optim.hpp"

namespace vantrel::pulse {

// R^2 = 1 - ss_res / ss_tot of y_pred against y_true (sums pairwise, as
// NumPy's), or 0.0 when ss_tot <= `floor`. Not clipped: negative when the
// model does worse than the mean. NaN in either input gives NaN (unless
// ss_tot is NaN, which compares false and gives 0.0). Throws ValueError when
// the lengths differ.
double r_squared(std::span<const double> y_true, std::span<const double> y_pred, double floor);

// ----------------------------------------------------------- common peak

// One curve's fit as the common-peak decision reads it. A fit that failed
// outright has success false and r2 0.0; one that returned without
// converging has success false and its own r2, which still counts in the
// confidence. The other fields of an unsuccessful fit are not read.
struct CurveFit {
    bool success = false;
    double amplitude = 0.0;  // A
    double freq = 0.0;       // W, cycles per unit of the axis
    double phase = 0.0;      // phi, radians
    double r2 = 0.0;         // of the model against the raw curve
};

struct CommonPeakOptions {
    double r2_threshold = 0.5;    // kept: success and r2 >= threshold
    double dist_penalty_k = 4.0;  // factor 1 / (1 + k * distance in periods)
    // Per-curve confidence weights, used (divided by their sum) only when
    // there is one per curve; otherwise every curve weighs 1/n.
    std::vector<double> weights = {2.0, 4.0, 4.0};
};

struct CommonPeak {
    bool found = false;
    double position = 0.0;    // a sample of the axis
    double confidence = 0.0;  // 0.0 when nothing is found
};

// Throws ValueError when the weights sum to zero or to a non-finite value.
void check_weights(std::span<const double> weights);

// The decision over one qubit's n curves on the axis x (length m):
// `smoothed` holds the n smoothed curves row by row (n * m values; rows of
// curves that are not kept are not read). Kept curves: successful with
// r2 >= threshold; fewer than two -> nothing. The candidate is the axis
// sample at the first largest value of the kept rows' sum (NaN counts as
// largest, as NumPy's argmax). Every kept curve must have a model maximum
// (its cosine's maximum for A >= 0, minimum for A < 0; the nearest one,
// halves rounded to even) within a quarter period of the fastest kept curve
// (at exactly a quarter it passes); a kept frequency <= 1e-8 fails the group.
// Confidence: sum over all curves of r2 * weight * distance factor (factor 1
// for curves not kept, r2 as reported whether or not the fit succeeded). Throws ValueError when `smoothed` has the wrong size
// or the weights sum to zero.
CommonPeak decide_common_peak(std::span<const double> x, std::span<const CurveFit> fits,
                              std::span<const double> smoothed, const CommonPeakOptions& options);

// Smooths each of the `rows` curves (row-major, rows * len(x) values) in
// float64 with a Gaussian of `sigma` samples (none when sigma <= 0), fits a
// cosine to each smoothed curve, judges it by R^2 (floor 1e-12) against the
// raw curve and decides. A fit that throws counts as failed. No curves:
// nothing found.
CommonPeak common_peak(std::span<const double> x, std::span<const double> curves, std::size_t rows, double sigma,
                       std::optional<double> start_phase, const CommonPeakOptions& options,
                       optim::RandomState& rng);

// ------------------------------------------------------------ first peak

struct FirstPeakOptions {
    double r2_threshold = 0.5;  // a peak needs r2 >= threshold
    double cos_weight = 0.6;    // confidence = (w * r2 + (1 - w) * baseline) * start penalty
};

struct FirstPeak {
    bool has_peak = false;
    double position = 0.0;     // t0 on the axis
    double amplitude = 0.0;    // C + |A|
    double confidence = 0.0;   // no peak: the fit's r2
    double r2 = 0.0;
    double baseline_ratio = 0.0;
    double start_penalty = 0.0;
};

// Where the first fitted maximum lies. `status` is ok, or why there is none.
struct FirstPeakLocation {
    enum Status { ok, weak_fit, flat, no_frequency, outside } status = weak_fit;
    double position = 0.0;     // t0
    std::size_t index = 0;     // sample nearest to t0 (the lower on a tie)
};

// Rejects r2 < threshold, |A| < 1e-8 and W <= 1e-10 (in that order); else
// t0 = the maximum of the fitted cosine (phase -phi, or pi - phi for A <= 0)
// moved by whole periods to the first one at or after x[0]; t0 outside
// [x[0], x[last]] (a descending axis, rounding just below the start) gives
// `outside`. Throws ValueError for an empty axis or a parameter vector that
// is not of length 4.
FirstPeakLocation locate_first_peak(std::span<const double> x, std::span<const double> params, double r2,
                                    double r2_threshold);

// How deep the fitted curve falls on its shallower side of the peak at
// `peak_idx` compared with its deeper side, in [0, 1]; 0.0 for an index
// outside the curve, a peak at either end, or a fall of at most 1e-8. For
// A < 0 the peak value is at least the curve's maximum. Index 0 and the last
// index never serve as a base.
double baseline_ratio(std::span<const double> y_fit, std::ptrdiff_t peak_idx, double amplitude);

// 1.0 when the fitted curve rises over its first step (or has fewer than two
// samples); else (y_fit[peak_idx] - y_fit[0]) / (2 |A|) clipped to [0, 1]
// (0.0 when |A| <= 1e-8).
double start_penalty(std::span<const double> y_fit, std::size_t peak_idx, double amplitude);

// The whole decision: locate, then score with baseline ratio and start
// penalty. y_fit is the fitted curve at x.
FirstPeak decide_first_peak(std::span<const double> x, std::span<const double> y_fit,
                            std::span<const double> params, double r2, const FirstPeakOptions& options);

// Smooths amp in float64 (sigma <= 0: none), fits a cosine, judges the fit
// by R^2 (floor 0) against the raw amp and decides. Errors of the fit
// propagate (TypeError for an axis in Hz, ValueError for unequal lengths).
FirstPeak first_peak(std::span<const double> x, std::span<const double> amp, double sigma,
                     std::optional<double> start_phase, const FirstPeakOptions& options, optim::RandomState& rng);

// Number of leading samples to keep so that the tail of values with
// |amp| <= 1e-10 is cut: one past the last larger value, or min(1, n) when
// there is none.
std::size_t trailing_keep(std::span<const double> amp);

}  // namespace vantrel::pulse

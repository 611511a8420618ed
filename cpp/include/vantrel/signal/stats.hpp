#pragma once
// Small reductions and fits shared by the detectors.
#include <cstddef>
#include <span>
#include <vector>

namespace vantrel::signal {

// Sum with NumPy's blocked pairwise association, so reductions agree with
// NumPy's to the last bit in the common cases; 0 for an empty sequence.
double pairwise_sum(std::span<const double> x);
// pairwise_sum / n (NaN for an empty sequence, as 0 / 0).
double mean(std::span<const double> x);

// Population standard deviation (divisor n); NaN for an empty sequence.
double population_std(std::span<const double> x);

// The same three reductions in single precision, accumulated the way NumPy
// does for float32 arrays (float32 partial sums, same blocking), so
// thresholds drawn from them agree with NumPy's to the last bit.
float pairwise_sum(std::span<const float> x);
float mean(std::span<const float> x);
float population_std(std::span<const float> x);

// Lengths of the flat runs at both ends of y, counted in neighbour pairs:
// `leading` is the smallest i with y[i + 1] != y[i] (exact comparison, so a
// NaN ends a run), `trailing` the same counted from the end; each is
// len(y) - 1 when every pair is equal. Both 0 for fewer than two samples.
// With `zero_step` a pair is flat when y[i + 1] - y[i] == 0 instead, which
// differs only for two equal infinities: their step is NaN, so they end a run.
struct FlatEdges {
    std::size_t leading = 0;
    std::size_t trailing = 0;
};
FlatEdges flat_edge_runs(std::span<const double> y, bool zero_step = false);

// Smallest and largest value; NaN if any value is NaN. Throws ValueError
// "zero-size array to reduction operation minimum which has no identity"
// for an empty sequence.
double min_value(std::span<const double> x);
double max_value(std::span<const double> x);

// (x - min) / (max - min) element by element, with no guard: equal extremes
// give NaN. Throws ValueError for an empty sequence (as min_value).
std::vector<double> minmax_normalize(std::span<const double> x);

// Slope of the least-squares straight line through (x, y); NaN when a value
// is not finite, when fewer than two points are given or when every x is equal.
double line_slope(std::span<const double> x, std::span<const double> y);

// NumPy's percentile with linear interpolation, q in [0, 100]; NaN when a
// value is NaN. Throws ValueError for an empty sequence or q outside [0, 100].
double percentile(std::span<const double> x, double q);

// Sorts ascending in place (a radix sort on the bit patterns for long
// inputs). -0.0 sorts before +0.0; NaNs go to the ends by their sign bit.
void sort_values(std::vector<double>& v);

// 1 / (1 + exp(-k (v - t))).
double logistic(double v, double k, double t);

// degrees(arctan(slope)), in (-90, 90).
double slope_angle_deg(double slope);

}  // namespace vantrel::signal

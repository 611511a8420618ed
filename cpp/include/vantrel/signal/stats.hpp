#pragma once
// Small reductions and fits shared by the detectors.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vantrel/common/vmath.hpp"

namespace vantrel::signal {

// Sum with NumPy's blocked pairwise association, so reductions agree with
// NumPy's to the last bit in the common cases; 0 for an empty sequence.
double pairwise_sum(std::span<const double> x);
// pairwise_sum / n (NaN for an empty sequence, as 0 / 0).
double mean(std::span<const double> x);

// NumPy's pairwise association over n values starting at `first`: blocks of
// at most 128 are summed by leaf(first, len), and two halves (the first a
// multiple of 8 long) are added. A leaf sums fewer than 8 values one after
// another, more in eight running sums r[j] of the values j, j + 8, ... of the
// whole eights, added as ((r0 + r1) + (r2 + r3)) + ((r4 + r5) + (r6 + r7)),
// then the rest one by one. A leaf may be another copy of that rule (for
// instance one for wider registers): any copy that keeps it gives the same bits.
template <class T, class Leaf>
T pairwise_tree(std::size_t n, Leaf&& leaf, std::size_t first = 0) {
    if (n <= 128) return leaf(first, n);
    std::size_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise_tree<T>(n2, leaf, first) + pairwise_tree<T>(n - n2, leaf, first + n2);
}

// The pairwise sum of the n values value(0), ..., value(n - 1), in T, each
// computed where it is added instead of stored first: the same blocking and
// order as pairwise_sum over a stored copy, so the same bits, without the
// copy (which for long inputs costs more than the sum).
template <class T, class F>
T pairwise_sum_of(std::size_t n, F&& value, std::size_t first = 0) {
    return pairwise_tree<T>(
        n,
        [&value](std::size_t at, std::size_t len) {
            if (len < 8) {
                T res = 0;
                for (std::size_t i = 0; i < len; ++i) res += value(at + i);
                return res;
            }
            T r[8];
            for (std::size_t j = 0; j < 8; ++j) r[j] = value(at + j);
            std::size_t i = 8;
            for (; i < len - (len % 8); i += 8)
                for (std::size_t j = 0; j < 8; ++j) r[j] += value(at + i + j);
            T res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
            for (; i < len; ++i) res += value(at + i);
            return res;
        },
        first);
}

// Population standard deviation (divisor n); NaN for an empty sequence.
double population_std(std::span<const double> x);

// pairwise_sum and population_std through a given copy (one per instruction
// set; avx2 only where vmath::detail::has_avx2() holds): every copy gives
// the same bits, and the plain calls take the one the CPU runs.
namespace detail {
double pairwise_sum_with(vmath::detail::Isa isa, std::span<const double> x);
double population_std_with(vmath::detail::Isa isa, std::span<const double> x);
}  // namespace detail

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

// min_value and max_value of x from one read of it (the same values, the
// same error for an empty sequence).
struct MinMax {
    double lo = 0.0;
    double hi = 0.0;
};
MinMax min_max(std::span<const double> x);
// min_max through a given copy (as pairwise_sum_with; every copy gives the
// same values, signed zeros and NaN included).
namespace detail {
MinMax min_max_with(vmath::detail::Isa isa, std::span<const double> x);
}  // namespace detail

// (x - min) / (max - min) element by element, with no guard: equal extremes
// give NaN. Throws ValueError for an empty sequence (as min_value).
std::vector<double> minmax_normalize(std::span<const double> x);
// (x - r.lo) / (r.hi - r.lo) element by element: minmax_normalize on
// extremes the caller already has (from min_max of x or of another sequence).
std::vector<double> normalize_between(std::span<const double> x, MinMax r);
// The same into out (resized to len(x); its memory is reused when it has room).
void normalize_between(std::span<const double> x, MinMax r, std::vector<double>& out);
// The same into out[0..len(x)).
void normalize_between(std::span<const double> x, MinMax r, double* out);
// The same through a given copy (as pairwise_sum_with; every copy gives the
// quotients of the division, bit for bit).
namespace detail {
void normalize_between_with(vmath::detail::Isa isa, std::span<const double> x, MinMax r, double* out);
}  // namespace detail

// Slope of the least-squares straight line through (x, y); NaN when a value
// is not finite, when fewer than two points are given or when every x is equal.
double line_slope(std::span<const double> x, std::span<const double> y);

// NumPy's percentile with linear interpolation, q in [0, 100]; NaN when a
// value is NaN. Throws ValueError for an empty sequence or q outside [0, 100].
double percentile(std::span<const double> x, double q);

// Sorts ascending in place (a radix sort on the bit patterns for long
// inputs). -0.0 sorts before +0.0; NaNs go to the ends by their sign bit.
void sort_values(std::vector<double>& v);

// The same, with the scratch space kept by the caller: sorting several long
// vectors in a row then touches fresh memory only once.
struct SortBuffers {
    std::vector<std::uint64_t> keys, tmp;
};
void sort_values(std::vector<double>& v, SortBuffers& work);

// 1 / (1 + exp(-k (v - t))).
double logistic(double v, double k, double t);

// degrees(arctan(slope)), in (-90, 90).
double slope_angle_deg(double slope);

}  // namespace vantrel::signal

#pragma once
// Moving averages.
#include <cstddef>
#include <span>
#include <vector>

namespace vantrel::signal {

// x extended by pad samples at each end by reflection about the end sample,
// the end sample not repeated (v[1], v[0], v[1], ...); reflection repeats
// when pad exceeds the length. Throws ValueError for an empty x with pad > 0.
std::vector<double> pad_reflect(std::span<const double> x, std::size_t pad);

// `passes` rounds of: reflect-pad by window / 2, then the mean of each full
// window of `window` samples (weights 1/window). An odd window keeps the
// length, an even one adds a sample per pass. Throws ValueError for a window
// below 1 or an empty x.
std::vector<double> moving_average_reflect(std::span<const double> x, int window = 3, int passes = 1);

// moving_average_reflect(v, 3, passes) of the n samples v[k] = x[k * stride],
// written to out[0..n) (which must not overlap x), bit for bit: every pass in
// one sweep over x, so no pass reads or writes a buffer of its own. Needs
// n >= 1 and passes >= 0.
void moving_average3_into(const double* x, std::size_t stride, std::size_t n, int passes, double* out);

// The same for two sequences stored interleaved (xy[2 k] and xy[2 k + 1]),
// both averaged in the one sweep, to out0 and out1.
void moving_average3_pair_into(const double* xy, std::size_t n, int passes, double* out0, double* out1);

}  // namespace vantrel::signal

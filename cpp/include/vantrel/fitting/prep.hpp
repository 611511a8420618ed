#pragma once
// Signal preparation on one trace, shared by every fitting model: sample
// count of the structured part, zero-phase smoothing, dominant frequency,
// envelopes, dense cubic resampling, polynomial fit and a floored logarithm.
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "vantrel/signal/fft.hpp"
#include "vantrel/signal/stats.hpp"

namespace vantrel::fitting {

// Samples deviating from the mean by more than 5 % of the range, plus a
// tenth of `len` when fewer than 90 % deviate; otherwise `len`. `y` holds all
// elements, `len` is the length of the first dimension.
long space(std::span<const double> y, std::size_t len);
inline long space(std::span<const double> y) { return space(y, y.size()); }

// Third-order Butterworth low-pass at f0 (fraction of Nyquist), run forward
// and backward.
std::vector<double> smooth(std::span<const double> y, double f0 = 0.1);

struct FourierOptions {
    bool detrend = true;
    long zero_padding = 0;
    long cycle_extension = 1;
    std::string window = "boxcar";
    std::vector<double> window_params;
};

struct Fourier {
    double peak = 0.0;                           // |frequency| of the strongest bin
    std::vector<double> freq;                    // n/2 + 1 bin frequencies
    std::vector<signal::cplx> spectrum;          // rfft of the prepared trace
};

// Sample interval from a time axis: (max - min) / (len - 1).
double sample_interval(std::span<const double> x);

// Windowed, optionally detrended, extended and padded real FFT of one trace
// sampled every `sample`; the strongest bin wins (the first one on a tie or
// NaN, as argmax does).
Fourier fourier(double sample, std::span<const double> y, const FourierOptions& options = {});

// Peak-follower envelope (decay factor responsetime / (responsetime + 1)).
std::vector<double> envelope(std::span<const double> y, double responsetime = 100.0);
// |analytic signal of y - mean| + mean.
std::vector<double> envelope_hilbert(std::span<const double> y);

struct Resampled {
    std::vector<double> x;
    std::vector<double> y;
};
// len(x) * num_points positions from min(x) to max(x), cubic (not-a-knot)
// interpolant of (x, y) there.
Resampled interpolate(std::span<const double> x, std::span<const double> y, long num_points = 100);

// Natural logarithm after raising every element below epsilon to epsilon.
std::vector<double> safe_log(std::span<const double> y, double epsilon = 1e-10);

// NumPy-style reductions (pairwise sums; any NaN makes min and max NaN).
using signal::mean;
using signal::pairwise_sum;
inline double nan_min(std::span<const double> v) { return signal::min_value(v); }
inline double nan_max(std::span<const double> v) { return signal::max_value(v); }

}  // namespace vantrel::fitting

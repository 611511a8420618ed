#pragma once
// Analytic signal through the FFT (scipy.signal.hilbert), and the two
// amplitude envelopes built on it or on a peak follower.
#include <complex>
#include <span>
#include <vector>

namespace vantrel::signal {

// x + i * H[x], computed on the whole length of x.
std::vector<std::complex<double>> hilbert(std::span<const double> x);

// |hilbert(y - mean(y))| + mean(y): the envelope placed at the data's level.
std::vector<double> envelope_hilbert(std::span<const double> y);

// Peak follower: rises with |y| at once, otherwise decays by rc / (rc + 1)
// per sample. Equality is not a rise; NaN never rises.
std::vector<double> envelope_follow(std::span<const double> y, double responsetime);

}  // namespace vantrel::signal

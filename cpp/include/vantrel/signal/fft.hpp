#pragma once
// Discrete Fourier transforms of any length, NumPy's conventions: forward
// transform unscaled, inverse scaled by 1/n, rfft keeps bins 0 .. n/2.
#include <complex>
#include <cstddef>
#include <span>
#include <vector>

namespace vantrel::signal {

using cplx = std::complex<double>;

std::vector<cplx> fft(std::span<const cplx> x);
std::vector<cplx> ifft(std::span<const cplx> x);

// Spectrum of a real sequence: n/2 + 1 bins.
std::vector<cplx> rfft(std::span<const double> x);

// Bin frequencies k / (n * d) for k = 0 .. n/2.
std::vector<double> rfftfreq(std::size_t n, double d);

}  // namespace vantrel::signal

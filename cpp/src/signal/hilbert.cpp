/*
 * Extracts amplitude envelopes from real samples in two independent ways: from the magnitude of an
 * analytic signal built by editing the spectrum, or from a recursive peak follower that jumps up
 * at once and decays geometrically.
 */
#include "vantrel/signal/hilbert.hpp"

#include <cmath>

#include "vantrel/common/errors.hpp"
#include "vantrel/signal/fft.hpp"

namespace vantrel::signal {

std::vector<std::complex<double>> hilbert(std::span<const double> x) {
    const std::size_t n = x.size();
    if (n == 0) throw ValueError("N must be positive.");
    std::vector<cplx> c(x.begin(), x.end());
    auto spectrum = fft(c);
    // Keep DC (and Nyquist for even n), double the positive frequencies,
    // drop the negative ones.
    for (std::size_t k = 1; k < n; ++k) {
        // For n = 4 the factors are 1, 2, 1, 0; for n = 5, which has no Nyquist bin, they are 1,
        // 2, 2, 0, 0.
        if (n % 2 == 0 && k == n / 2) continue;
        spectrum[k] *= (k < (n + 1) / 2) ? 2.0 : 0.0;
    }
    return ifft(spectrum);
}

std::vector<double> envelope_hilbert(std::span<const double> y) {
    double mean = 0.0;
    for (double v : y) mean += v;
    mean /= static_cast<double>(y.size());
    std::vector<double> ym(y.size());
    // The magnitude must measure the swing around the mean, so the offset is removed first and
    // added back afterwards.
    for (std::size_t i = 0; i < y.size(); ++i) ym[i] = y[i] - mean;
    const auto h = hilbert(ym);
    std::vector<double> out(y.size());
    for (std::size_t i = 0; i < y.size(); ++i) out[i] = std::abs(h[i]) + mean;
    return out;
}

std::vector<double> envelope_follow(std::span<const double> y, double responsetime) {
    if (y.empty()) throw IndexError("index 0 is out of bounds for axis 0 with size 0");
    std::vector<double> out(y.size());
    out[0] = std::abs(y[0]);
    const double rc = responsetime;
    for (std::size_t j = 1; j < y.size(); ++j) {
        const double i = std::abs(y[j]);
        // With rc = 9 a peak of 10 decays to 9, then 8.1, until a larger magnitude replaces it.
        out[j] = (i > out[j - 1]) ? i : out[j - 1] * rc / (rc + 1.0);
    }
    return out;
}

}  // namespace vantrel::signal

/*
 * Compares the fast transform with a direct sum written out from the definition, checks that the
 * inverse restores the input, and checks the size and spacing of the half spectrum for real input.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include "vantrel/signal/fft.hpp"

using vantrel::signal::cplx;

namespace {

std::vector<cplx> naive_dft(const std::vector<cplx>& x) {
    const std::size_t n = x.size();
    std::vector<cplx> out(n);
    for (std::size_t k = 0; k < n; ++k)
        for (std::size_t j = 0; j < n; ++j) {
            // Whole turns are dropped before the angle is formed, which keeps cos and sin
            // accurate: for n = 257 and j = k = 256 the product 65536 leaves 1, not about 255
            // turns.
            const double a = -2.0 * std::numbers::pi * static_cast<double>((j * k) % n) / static_cast<double>(n);
            out[k] += x[j] * cplx(std::cos(a), std::sin(a));
        }
    return out;
}

}  // namespace

// Lengths cover radix 4 and 2, small odd primes, and a prime large enough to
// go through the chirp transform.
TEST(SignalFft, MatchesDirectTransformForMixedLengths) {
    std::mt19937 gen(7);
    std::normal_distribution<double> nd;
    for (std::size_t n : {1u, 2u, 3u, 5u, 8u, 12u, 30u, 97u, 128u, 210u, 257u}) {
        std::vector<cplx> x(n);
        for (auto& v : x) v = {nd(gen), nd(gen)};
        const auto got = vantrel::signal::fft(x);
        const auto want = naive_dft(x);
        double scale = 0.0;
        // Rounding errors grow with the values summed, so the tolerance is relative to the largest
        // output.
        for (const auto& v : want) scale = std::max(scale, std::abs(v));
        for (std::size_t k = 0; k < n; ++k) EXPECT_NEAR(std::abs(got[k] - want[k]), 0.0, 1e-12 * scale) << n;
        const auto back = vantrel::signal::ifft(got);
        for (std::size_t k = 0; k < n; ++k) EXPECT_NEAR(std::abs(back[k] - x[k]), 0.0, 1e-12) << n;
    }
}

TEST(SignalFft, RfftFreqAxis) {
    // A real input of 100 samples has 100 / 2 + 1 = 51 bins, spaced 1 / 100 apart.
    const auto f = vantrel::signal::rfftfreq(100, 1.0);
    ASSERT_EQ(f.size(), 51u);
    EXPECT_DOUBLE_EQ(f[5], 0.05);
    EXPECT_EQ(vantrel::signal::rfft(std::vector<double>(9, 1.0)).size(), 5u);
}

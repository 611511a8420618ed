/*
 * Computes forward and inverse discrete Fourier transforms of any length. fft picks the route:
 * lengths whose prime factors are small go to the recursive mixed-radix transform, others through
 * bluestein, which itself calls mixed_radix on power-of-two lengths. ifft and rfft are thin layers
 * over fft. No state outlives a call, since mixed_radix builds the twiddle table and scratch
 * buffer afresh and passes them down the recursion.
 */
#include "vantrel/signal/fft.hpp"

#include <cmath>
#include <numbers>

namespace vantrel::signal {
namespace {

// Prime factors above this size go through Bluestein's chirp transform
// instead of an O(p^2) butterfly.
constexpr std::size_t kDirectPrimeLimit = 61;

// Fours are taken before twos to save levels, so 8 splits as 4 then 2. A prime n is returned
// whole.
std::size_t smallest_factor(std::size_t n) {
    if (n % 4 == 0) return 4;
    if (n % 2 == 0) return 2;
    for (std::size_t p = 3; p * p <= n; p += 2)
        if (n % p == 0) return p;
    return n;
}

std::size_t largest_prime_factor(std::size_t n) {
    std::size_t best = 1;
    for (std::size_t p = 2; p * p <= n; ++p)
        while (n % p == 0) {
            best = p;
            n /= p;
        }
    // What is left has no divisor among the p tried, so it is a prime larger than best: 12 leaves
    // 3, while 18 ends at 1 with best = 3.
    return n > 1 ? n : best;
}

// exp(-2 pi i k / n) for k = 0 .. n-1, each from its own reduced angle so the
// table carries no accumulated rounding.
std::vector<cplx> twiddles(std::size_t n) {
    std::vector<cplx> w(n);
    for (std::size_t k = 0; k < n; ++k) {
        const double a = -2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n);
        w[k] = {std::cos(a), std::sin(a)};
    }
    return w;
}

// Mixed-radix decimation in time. `w` is the twiddle table of the top-level
// length; `ws` maps this level's roots onto it.
void transform(const cplx* in, std::size_t stride, cplx* out, std::size_t n, const std::vector<cplx>& w,
               std::size_t ws, std::vector<cplx>& scratch) {
    if (n == 1) {
        out[0] = in[0];
        return;
    }
    const std::size_t p = smallest_factor(n);
    const std::size_t m = n / p;
    // Sub-transform r reads every p-th input from r on and fills its own block of m outputs.
    // Multiplying ws by p keeps ws * n equal to the table length.
    for (std::size_t r = 0; r < p; ++r) transform(in + r * stride, stride * p, out + r * m, m, w, ws * p, scratch);
    if (p == 2) {
        for (std::size_t k = 0; k < m; ++k) {
            const cplx a = out[k];
            const cplx b = out[k + m] * w[k * ws];
            out[k] = a + b;
            out[k + m] = a - b;
        }
        return;
    }
    if (p == 4) {
        for (std::size_t k = 0; k < m; ++k) {
            const cplx a0 = out[k];
            const cplx a1 = out[k + m] * w[k * ws];
            const cplx a2 = out[k + 2 * m] * w[2 * k * ws];
            const cplx a3 = out[k + 3 * m] * w[3 * k * ws];
            const cplx s02 = a0 + a2, d02 = a0 - a2, s13 = a1 + a3, d13 = a1 - a3;
            const cplx jd13{d13.imag(), -d13.real()};  // -i * d13
            out[k] = s02 + s13;
            out[k + m] = d02 + jd13;
            out[k + 2 * m] = s02 - s13;
            out[k + 3 * m] = d02 - jd13;
        }
        return;
    }
    const std::size_t top = w.size();
    // One buffer serves all levels, as the recursive calls are done with it by now. Writing
    // straight to out would destroy values that later outputs still read.
    scratch.resize(std::max(scratch.size(), n));
    for (std::size_t k = 0; k < m; ++k) {
        for (std::size_t q = 0; q < p; ++q) {
            const std::size_t kk = k + q * m;
            cplx acc = out[k];
            // The product can pass the end of the table, and the roots repeat with period top: r =
            // 2, kk = 2 and ws = 1 give 4 % 3 = 1.
            for (std::size_t r = 1; r < p; ++r) acc += out[r * m + k] * w[(r * kk * ws) % top];
            scratch[kk] = acc;
        }
    }
    for (std::size_t i = 0; i < n; ++i) out[i] = scratch[i];
}

std::vector<cplx> mixed_radix(std::span<const cplx> x) {
    const std::size_t n = x.size();
    std::vector<cplx> out(n);
    if (n == 0) return out;
    const auto w = twiddles(n);
    std::vector<cplx> scratch;
    transform(x.data(), 1, out.data(), n, w, 1, scratch);
    return out;
}

// Bluestein: the length-n transform as a convolution with a chirp, done with
// power-of-two transforms.
std::vector<cplx> bluestein(std::span<const cplx> x) {
    const std::size_t n = x.size();
    // A shorter m would let the circular convolution wrap into the first n results. n = 67 needs
    // 133 and gets 256.
    std::size_t m = 1;
    while (m < 2 * n - 1) m *= 2;
    std::vector<cplx> chirp(n);
    for (std::size_t k = 0; k < n; ++k) {
        // k^2 mod 2n keeps the angle small and exact.
        const std::size_t k2 = (k * k) % (2 * n);
        const double a = -std::numbers::pi * static_cast<double>(k2) / static_cast<double>(n);
        chirp[k] = {std::cos(a), std::sin(a)};
    }
    std::vector<cplx> a(m), b(m);
    for (std::size_t k = 0; k < n; ++k) a[k] = x[k] * chirp[k];
    b[0] = std::conj(chirp[0]);
    // The chirp is even in k, so negative lags go at the end of the buffer; m - k stays at or
    // above n.
    for (std::size_t k = 1; k < n; ++k) b[k] = b[m - k] = std::conj(chirp[k]);
    const auto fa = mixed_radix(a);
    const auto fb = mixed_radix(b);
    std::vector<cplx> prod(m);
    // Conjugating before and after a forward transform and dividing by m gives the inverse
    // transform.
    for (std::size_t k = 0; k < m; ++k) prod[k] = std::conj(fa[k] * fb[k]);
    auto conv = mixed_radix(prod);
    std::vector<cplx> out(n);
    const double inv = 1.0 / static_cast<double>(m);
    for (std::size_t k = 0; k < n; ++k) out[k] = std::conj(conv[k]) * inv * chirp[k];
    return out;
}

}  // namespace

std::vector<cplx> fft(std::span<const cplx> x) {
    if (x.size() > 2 && largest_prime_factor(x.size()) > kDirectPrimeLimit) return bluestein(x);
    return mixed_radix(x);
}

std::vector<cplx> ifft(std::span<const cplx> x) {
    std::vector<cplx> c(x.begin(), x.end());
    for (auto& v : c) v = std::conj(v);
    auto out = fft(c);
    const double inv = x.empty() ? 0.0 : 1.0 / static_cast<double>(x.size());
    for (auto& v : out) v = std::conj(v) * inv;
    return out;
}

std::vector<cplx> rfft(std::span<const double> x) {
    std::vector<cplx> c(x.begin(), x.end());
    auto full = fft(c);
    // For real input the upper bins are conjugates of the lower ones, so 5 of 8 are kept, or 4 of
    // 7.
    full.resize(x.empty() ? 0 : x.size() / 2 + 1);
    return full;
}

std::vector<double> rfftfreq(std::size_t n, double d) {
    std::vector<double> f(n / 2 + 1);
    const double val = 1.0 / (static_cast<double>(n) * d);
    for (std::size_t k = 0; k < f.size(); ++k) f[k] = static_cast<double>(k) * val;
    return f;
}

}  // namespace vantrel::signal

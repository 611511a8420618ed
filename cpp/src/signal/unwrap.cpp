#include "vantrel/signal/unwrap.hpp"

#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vantrel::signal {

namespace {

// Floored remainder with the sign of the divisor, as Python's % gives it.
double floor_mod(double a, double b) {
    double mod = std::fmod(a, b);
    if (b == 0.0) return mod;
    if (mod != 0.0) {
        if ((b < 0.0) != (mod < 0.0)) mod += b;
    } else {
        mod = std::copysign(0.0, b);
    }
    return mod;
}

// raw + correction with raw as the first operand, as NumPy adds them. Where
// both are NaN the sum is the first operand's NaN, so the order decides the
// sign of the NaN written; a compiler may swap the operands of a plain +.
double raw_first_sum(double raw, double correction) {
#if defined(__SSE2__)
    return _mm_cvtsd_f64(_mm_add_sd(_mm_set_sd(raw), _mm_set_sd(correction)));
#else
    return raw + correction;
#endif
}

}  // namespace

void unwrap_in_place(std::span<double> p, double discont, double period) {
    const double high = period / 2.0;
    const double low = -high;
    if (discont < high) discont = high;
    double correction = 0.0;
    // Sample i from its raw value and that of sample i - 1.
    const auto step = [&](std::size_t i, double raw, double prev) {
        const double dd = raw - prev;
        // Adding a zero step would change nothing: the running correction
        // starts at +0 and a sum that cancels to zero is +0, so it is never
        // -0. Skipping it takes the sum out of the common path.
        if (!(std::fabs(dd) < discont)) [[unlikely]] {
            double ddmod = floor_mod(dd - low, period) + low;
            if (ddmod == low && dd > 0.0) ddmod = high;
            correction += ddmod - dd;
        }
        p[i] = raw_first_sum(raw, correction);
    };
    const std::size_t n = p.size();
    std::size_t i = 1;
#if defined(__SSE2__)
    // Two samples at a time while neither step needs a correction: each is
    // then its raw value plus the running one, the sum the step above makes.
    // A pair with a step to correct (or a NaN, which fails the test the same
    // way) takes the step above.
    if (n >= 3) {
        const __m128d limit = _mm_set1_pd(discont);
        const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffff));
        __m128d last = _mm_set1_pd(p[0]);  // the raw sample before p[i], in the high lane
        for (; i + 2 <= n; i += 2) {
            const __m128d raw = _mm_loadu_pd(p.data() + i);
            const __m128d dd = _mm_sub_pd(raw, _mm_shuffle_pd(last, raw, 1));
            if (_mm_movemask_pd(_mm_cmplt_pd(_mm_and_pd(dd, magnitude), limit)) == 3) [[likely]] {
                _mm_storeu_pd(p.data() + i, _mm_add_pd(raw, _mm_set1_pd(correction)));
            } else {
                const double r0 = _mm_cvtsd_f64(raw), r1 = _mm_cvtsd_f64(_mm_unpackhi_pd(raw, raw));
                step(i, r0, _mm_cvtsd_f64(_mm_unpackhi_pd(last, last)));
                step(i + 1, r1, r0);
            }
            last = raw;
        }
        if (i < n) step(i, p[i], _mm_cvtsd_f64(_mm_unpackhi_pd(last, last)));
        return;
    }
#endif
    double prev = n == 0 ? 0.0 : p[0];  // the raw sample before p[i]
    for (; i < n; ++i) {
        const double raw = p[i];
        step(i, raw, prev);
        prev = raw;
    }
}

std::vector<double> unwrap(std::span<const double> p, double discont, double period) {
    std::vector<double> out(p.begin(), p.end());
    unwrap_in_place(out, discont, period);
    return out;
}

}  // namespace vantrel::signal

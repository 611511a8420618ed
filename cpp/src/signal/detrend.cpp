#include "vantrel/signal/detrend.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "vantrel/signal/stats.hpp"

namespace vantrel::signal {

void detrend_in_place(std::span<double> x, DetrendType type) {
    const std::size_t n = x.size();
    if (n == 0) return;

    if (type == DetrendType::constant) {
        // NumPy's mean sums pairwise; a plain running sum differs in the last bits.
        const double m = mean(x);
        for (double& v : x) v = v - m;
        return;
    }

    if (n < 2) {
        // One sample lies on every line through it.
        x[0] = std::isfinite(x[0]) ? 0.0 : std::numeric_limits<double>::quiet_NaN();
        return;
    }
    // The sum is of no use when a sample is not finite, but costs nothing
    // beside the check in the same read.
    bool finite = true;
    double ysum = 0.0;
    for (double v : x) {
        finite &= std::isfinite(v);
        ysum += v;
    }
    if (!finite) {
        std::fill(x.begin(), x.end(), std::numeric_limits<double>::quiet_NaN());
        return;
    }
    // Least squares on a centred abscissa keeps the normal equations well
    // conditioned for long sequences.
    const double tn = static_cast<double>(n);
    const double tmean = (tn - 1.0) / 2.0;
    const double ymean = ysum / tn;
    double sxy = 0.0, sxx = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double dt = static_cast<double>(i) - tmean;
        sxy += dt * (x[i] - ymean);
        sxx += dt * dt;
    }
    const double slope = sxy / sxx;
    std::size_t i = 0;
#if defined(__SSE2__)
    // Two samples at a time. i - tmean is a multiple of 1/2 smaller than n,
    // so exact, and so is each step of two: stepping it gives the values
    // that converting each index does.
    const __m128d ym = _mm_set1_pd(ymean), sl = _mm_set1_pd(slope), two = _mm_set1_pd(2.0);
    __m128d dt = _mm_set_pd(1.0 - tmean, 0.0 - tmean);
    for (; i + 2 <= n; i += 2) {
        const __m128d v = _mm_loadu_pd(x.data() + i);
        _mm_storeu_pd(x.data() + i, _mm_sub_pd(_mm_sub_pd(v, ym), _mm_mul_pd(sl, dt)));
        dt = _mm_add_pd(dt, two);
    }
#endif
    for (; i < n; ++i) {
        const double dt = static_cast<double>(i) - tmean;
        x[i] = (x[i] - ymean) - slope * dt;
    }
}

std::vector<double> detrend(std::span<const double> x, DetrendType type) {
    std::vector<double> out(x.begin(), x.end());
    detrend_in_place(out, type);
    return out;
}

}  // namespace vantrel::signal

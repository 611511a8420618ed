#include "vantrel/signal/detrend.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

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
    for (std::size_t i = 0; i < n; ++i) {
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

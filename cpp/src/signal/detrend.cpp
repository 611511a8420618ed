#include "vantrel/signal/detrend.hpp"

#include <cmath>
#include <limits>

#include "vantrel/signal/stats.hpp"

namespace vantrel::signal {

std::vector<double> detrend(std::span<const double> x, DetrendType type) {
    const std::size_t n = x.size();
    std::vector<double> out(x.begin(), x.end());
    if (n == 0) return out;

    if (type == DetrendType::constant) {
        // NumPy's mean sums pairwise; a plain running sum differs in the last bits.
        const double m = mean(x);
        for (double& v : out) v = v - m;
        return out;
    }

    if (n < 2) {
        // One sample lies on every line through it.
        out[0] = std::isfinite(x[0]) ? 0.0 : std::numeric_limits<double>::quiet_NaN();
        return out;
    }
    for (double v : x) {
        if (!std::isfinite(v)) {
            out.assign(n, std::numeric_limits<double>::quiet_NaN());
            return out;
        }
    }
    // Least squares on a centred abscissa keeps the normal equations well
    // conditioned for long sequences.
    const double tn = static_cast<double>(n);
    const double tmean = (tn - 1.0) / 2.0;
    double ysum = 0.0;
    for (double v : x) ysum += v;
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
        out[i] = (x[i] - ymean) - slope * dt;
    }
    return out;
}

}  // namespace vantrel::signal

#include "vantrel/signal/unwrap.hpp"

#include <cmath>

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

}  // namespace

void unwrap_in_place(std::span<double> p, double discont, double period) {
    const double high = period / 2.0;
    const double low = -high;
    if (discont < high) discont = high;
    double correction = 0.0;
    double prev = p.empty() ? 0.0 : p[0];  // the raw sample before p[i]
    for (std::size_t i = 1; i < p.size(); ++i) {
        const double raw = p[i];
        const double dd = raw - prev;
        // Adding a zero step would change nothing: the running correction
        // starts at +0 and a sum that cancels to zero is +0, so it is never
        // -0. Skipping it takes the sum out of the common path.
        if (!(std::fabs(dd) < discont)) [[unlikely]] {
            double ddmod = floor_mod(dd - low, period) + low;
            if (ddmod == low && dd > 0.0) ddmod = high;
            correction += ddmod - dd;
        }
        p[i] = raw + correction;
        prev = raw;
    }
}

std::vector<double> unwrap(std::span<const double> p, double discont, double period) {
    std::vector<double> out(p.begin(), p.end());
    unwrap_in_place(out, discont, period);
    return out;
}

}  // namespace vantrel::signal

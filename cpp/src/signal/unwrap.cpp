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

namespace {

// The unwrap of in[0..n) to out (which may be in), reading a non-finite
// sample as 0 when Zeroed; each output also goes to take(value) in order.
template <bool Zeroed, class Take>
void unwrap_walk(const double* in, double* out, std::size_t n, double discont, double period, Take take) {
    if (n == 0) return;
    const auto read = [in](std::size_t i) {
        const double v = in[i];
        return Zeroed && !std::isfinite(v) ? 0.0 : v;
    };
    const double high = period / 2.0;
    const double low = -high;
    if (discont < high) discont = high;
    double correction = 0.0;
    double prev = read(0);  // the raw sample before in[i]
    out[0] = prev;
    take(prev);
    for (std::size_t i = 1; i < n; ++i) {
        const double raw = read(i);
        const double dd = raw - prev;
        // Adding a zero step would change nothing: the running correction
        // starts at +0 and a sum that cancels to zero is +0, so it is never
        // -0. Skipping it takes the sum out of the common path.
        if (!(std::fabs(dd) < discont)) [[unlikely]] {
            double ddmod = floor_mod(dd - low, period) + low;
            if (ddmod == low && dd > 0.0) ddmod = high;
            correction += ddmod - dd;
        }
        out[i] = raw + correction;
        take(out[i]);
        prev = raw;
    }
}

}  // namespace

void unwrap_in_place(std::span<double> p, double discont, double period) {
    unwrap_walk<false>(p.data(), p.data(), p.size(), discont, period, [](double) {});
}

UnwrapSum unwrap_zeroed_into(std::span<const double> p, std::vector<double>& out, double discont, double period) {
    out.resize(p.size());
    UnwrapSum r;
    unwrap_walk<true>(p.data(), out.data(), p.size(), discont, period, [&r](double v) {
        r.finite &= std::isfinite(v);
        r.sum += v;
    });
    return r;
}

std::vector<double> unwrap(std::span<const double> p, double discont, double period) {
    std::vector<double> out(p.begin(), p.end());
    unwrap_in_place(out, discont, period);
    return out;
}

}  // namespace vantrel::signal

#include "vantrel/signal/peaks.hpp"

#include <cmath>

namespace vantrel::signal {

std::vector<std::size_t> local_maxima(std::span<const double> x) {
    std::vector<std::size_t> peaks;
    const std::size_t n = x.size();
    if (n < 3) return peaks;
    const std::size_t i_max = n - 1;
    std::size_t i = 1;
    while (i < i_max) {
        if (x[i - 1] < x[i]) {
            std::size_t ahead = i + 1;
            while (ahead < i_max && x[ahead] == x[i]) ++ahead;
            if (x[ahead] < x[i]) {
                peaks.push_back((i + ahead - 1) / 2);
                i = ahead;
            }
        }
        ++i;
    }
    return peaks;
}

namespace {

// For every index i, the smallest value on the stretch that the prominence
// walk from i covers on one side: from i outwards up to (not including) the
// nearest sample that is strictly higher than x[i] or not a number. One
// monotonic-stack pass instead of a walk per peak; `left` picks the side.
std::vector<double> walk_minima(std::span<const double> x, bool left) {
    const std::size_t n = x.size();
    std::vector<double> m(n);
    std::vector<std::size_t> stack_buf(n);
    std::size_t* stack = stack_buf.data();
    std::size_t top = 0;  // number of entries
    const double* xs = x.data();
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t i = left ? k : n - 1 - k;
        const double xi = xs[i];
        double lowest = xi;
        while (top > 0 && xs[stack[top - 1]] <= xi) {
            const double mt = m[stack[top - 1]];
            if (mt < lowest) lowest = mt;
            --top;
        }
        m[i] = lowest;
        stack[top++] = i;
    }
    return m;
}

}  // namespace

std::vector<double> peak_prominences(std::span<const double> x, std::span<const std::size_t> peaks) {
    std::vector<double> prom;
    prom.reserve(peaks.size());
    if (peaks.empty()) return prom;
    const std::vector<double> left = walk_minima(x, true);
    const std::vector<double> right = walk_minima(x, false);
    for (std::size_t peak : peaks) {
        const double l = left[peak], r = right[peak];
        prom.push_back(x[peak] - (r > l ? r : l));
    }
    return prom;
}

std::vector<std::size_t> find_peaks_prominence(std::span<const double> x, double min_prominence) {
    const std::vector<std::size_t> peaks = local_maxima(x);
    const std::vector<double> prom = peak_prominences(x, peaks);
    std::vector<std::size_t> kept;
    for (std::size_t k = 0; k < peaks.size(); ++k)
        if (min_prominence <= prom[k]) kept.push_back(peaks[k]);
    return kept;
}

std::vector<std::size_t> strict_local_minima(std::span<const double> x) {
    std::vector<std::size_t> out;
    for (std::size_t i = 1; i + 1 < x.size(); ++i)
        if (x[i] < x[i - 1] && x[i] < x[i + 1]) out.push_back(i);
    return out;
}

}  // namespace vantrel::signal

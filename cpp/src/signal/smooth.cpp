#include "vantrel/signal/smooth.hpp"

#include "vantrel/common/errors.hpp"

namespace vantrel::signal {

std::vector<double> pad_reflect(std::span<const double> x, std::size_t pad) {
    const std::size_t n = x.size();
    if (pad == 0) return std::vector<double>(x.begin(), x.end());
    if (n == 0) throw ValueError("can't extend empty axis 0 using modes other than 'constant' or 'empty'");
    std::vector<double> out;
    out.reserve(n + 2 * pad);
    if (n == 1) {
        out.assign(n + 2 * pad, x[0]);
        return out;
    }
    if (pad < n) {
        for (std::size_t j = pad; j >= 1; --j) out.push_back(x[j]);
        out.insert(out.end(), x.begin(), x.end());
        for (std::size_t j = 1; j <= pad; ++j) out.push_back(x[n - 1 - j]);
        return out;
    }
    // Reflection without repeating the edge is periodic with period 2(n-1).
    const long long period = 2 * static_cast<long long>(n - 1);
    const long long lo = -static_cast<long long>(pad);
    const long long hi = static_cast<long long>(n + pad);
    for (long long i = lo; i < hi; ++i) {
        long long j = i % period;
        if (j < 0) j += period;
        if (j >= static_cast<long long>(n)) j = period - j;
        out.push_back(x[static_cast<std::size_t>(j)]);
    }
    return out;
}

std::vector<double> moving_average_reflect(std::span<const double> x, int window, int passes) {
    if (window < 1) throw ValueError("smooth_window must be at least 1");
    if (x.empty()) throw ValueError("can't extend empty axis 0 using modes other than 'constant' or 'empty'");
    const std::size_t w = static_cast<std::size_t>(window);
    const double weight = 1.0 / static_cast<double>(window);
    const std::size_t n = x.size();
    if (w == 3 && n >= 2 && passes > 0) {
        // The reflected samples are the second and the second-to-last ones, so
        // each pass reads its input in place of a padded copy, alternating
        // between two buffers (the first pass reads x).
        std::vector<double> cur(n), next(n);
        for (int pass = 0; pass < passes; ++pass) {
            const double* in = pass == 0 ? x.data() : cur.data();
            double* out = next.data();
            out[0] = ((0.0 + in[1] * weight) + in[0] * weight) + in[1] * weight;
            for (std::size_t i = 1; i + 1 < n; ++i)
                out[i] = ((0.0 + in[i - 1] * weight) + in[i] * weight) + in[i + 1] * weight;
            out[n - 1] = ((0.0 + in[n - 2] * weight) + in[n - 1] * weight) + in[n - 2] * weight;
            cur.swap(next);
        }
        return cur;
    }
    std::vector<double> cur(x.begin(), x.end()), padded;
    for (int pass = 0; pass < passes; ++pass) {
        padded = pad_reflect(cur, w / 2);
        cur.resize(padded.size() - w + 1);
        const double* pp = padded.data();
        for (std::size_t i = 0; i < cur.size(); ++i) {
            double acc = 0.0;
            for (std::size_t k = 0; k < w; ++k) acc += pp[i + k] * weight;
            cur[i] = acc;
        }
    }
    return cur;
}

}  // namespace vantrel::signal

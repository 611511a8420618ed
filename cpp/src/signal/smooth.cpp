/*
 * Smooths a signal with a centred moving average, repeated for a number of passes, where samples
 * beyond either end are mirrored without repeating the edge sample. Window 3 goes to the shared
 * three-point kernel, which reads its input through a loader and writes through a sink. Other
 * widths pad the data afresh on each pass and sum every window directly.
 */
#include "vantrel/signal/smooth.hpp"

#include "average3_chain.hpp"
#include "lane_pack.hpp"
#include "pair_sink.hpp"
#include "vantrel/common/errors.hpp"

namespace vantrel::signal {

std::vector<double> pad_reflect(std::span<const double> x, std::size_t pad) {
    const std::size_t n = x.size();
    // Returning before the empty check means an empty input with zero pad gives an empty result,
    // not an error.
    if (pad == 0) return std::vector<double>(x.begin(), x.end());
    if (n == 0) throw ValueError("can't extend empty axis 0 using modes other than 'constant' or 'empty'");
    std::vector<double> out;
    out.reserve(n + 2 * pad);
    // A single sample has to be handled here, since the period below would be 0 and the modulo
    // would divide by it.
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
    // With n = 3 and pad = 4 the period is 4: i = -3 has remainder -3, becomes 1 and reads x[1],
    // while i = 3 folds back to 4 - 3 = 1.
    for (long long i = lo; i < hi; ++i) {
        long long j = i % period;
        if (j < 0) j += period;
        if (j >= static_cast<long long>(n)) j = period - j;
        out.push_back(x[static_cast<std::size_t>(j)]);
    }
    return out;
}

using detail::average3_alone;
using detail::average3_passes;
#if defined(__SSE2__)
using detail::Lanes;
#endif

void moving_average3_into(const double* x, std::size_t stride, std::size_t n, int passes, double* out) {
    if (n == 0) return;
    if (n == 1) {
        out[0] = average3_alone(x[0], passes);
        return;
    }
    average3_passes<double>([x, stride](std::size_t j) { return x[j * stride]; }, n, passes,
                            [out](std::size_t j, double v) { out[j] = v; });
}

void moving_average3_pair_into(const double* xy, std::size_t n, int passes, double* out0, double* out1) {
#if defined(__SSE2__)
    // Samples are interleaved, so pair j starts at xy[2 * j] and both channels are smoothed
    // together.
    const auto load = [xy](std::size_t j) { return Lanes::load(xy + 2 * j); };
    const auto store = [sink = detail::PairSink(out0, out1, nullptr)](std::size_t j, Lanes v) { sink(j, v.v); };
    if (n == 0) return;
    if (n == 1) return store(0, average3_alone(load(0), passes));
    average3_passes<Lanes>(load, n, passes, store);
#else
    moving_average3_into(xy, 2, n, passes, out0);
    moving_average3_into(xy + 1, 2, n, passes, out1);
#endif
}

std::vector<double> moving_average_reflect(std::span<const double> x, int window, int passes) {
    if (window < 1) throw ValueError("smooth_window must be at least 1");
    // Checked here because neither a window of 1, which pads by 0, nor the three-point path would
    // reject empty input.
    if (x.empty()) throw ValueError("can't extend empty axis 0 using modes other than 'constant' or 'empty'");
    const std::size_t w = static_cast<std::size_t>(window);
    const double weight = 1.0 / static_cast<double>(window);
    const std::size_t n = x.size();
    if (w == 3 && passes >= 0) {
        std::vector<double> out(n);
        moving_average3_into(x.data(), 1, n, passes, out.data());
        return out;
    }
    std::vector<double> cur(x.begin(), x.end()), padded;
    for (int pass = 0; pass < passes; ++pass) {
        padded = pad_reflect(cur, w / 2);
        // For odd w the length is kept: 10 samples with w = 5 pad to 14, and 14 - 5 + 1 = 10.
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

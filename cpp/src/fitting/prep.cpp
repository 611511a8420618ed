/*
 * Prepares traces for fitting: smoothing, envelopes, spline resampling, a guarded log and a
 * Fourier transform that reports its strongest frequency. The functions keep no state and mostly
 * wrap the signal library, adding argument checks and NumPy's treatment of NaN. The fits use their
 * results as start values or as the denser trace to fit.
 */
#include "vantrel/fitting/prep.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "vantrel/common/errors.hpp"
#include "vantrel/signal/filter.hpp"
#include "vantrel/signal/hilbert.hpp"
#include "vantrel/signal/interp.hpp"
#include "vantrel/signal/stats.hpp"
#include "vantrel/signal/window.hpp"

namespace vantrel::fitting {
long space(std::span<const double> y, std::size_t len) {
    const double ymax = nan_max(y);
    const double ymin = nan_min(y);
    const double ymean = mean(y);
    const double thr = 0.05 * (ymax - ymin);
    long count = 0;
    for (double v : y)
        if (std::abs(v - ymean) > thr) ++count;
    const double n = static_cast<double>(len);
    // count is the number of points further from the mean than 5 percent of the range. With len =
    // 100, a count of 60 gives 60 + 10 = 70, while 95 gives 100; the result cannot exceed len.
    if (n * 0.9 > static_cast<double>(count)) return count + static_cast<long>(0.1 * n);
    return static_cast<long>(len);
}

std::vector<double> smooth(std::span<const double> y, double f0) {
    const auto tf = signal::butter(3, f0);
    return signal::filtfilt(tf.b, tf.a, y);
}

double sample_interval(std::span<const double> x) {
    const double hi = nan_max(x);
    const double lo = nan_min(x);
    // Mean spacing, so 11 points from 0 to 10 give 1. A single point gives 0/0, which is NaN.
    return (hi - lo) / (static_cast<double>(x.size()) - 1.0);
}

Fourier fourier(double sample, std::span<const double> y, const FourierOptions& options) {
    if (options.cycle_extension <= 0) throw ValueError("need at least one array to concatenate");
    if (options.zero_padding < 0) throw ValueError("negative dimensions are not allowed");
    const std::size_t n0 = y.size();
    const auto window = signal::get_window(options.window, options.window_params, n0, true);
    std::vector<double> prepared(y.begin(), y.end());
    // The mean must go before the window is applied; otherwise a constant offset would put its
    // weight into bin 0 and could win the peak search.
    if (options.detrend) {
        const double m = mean(y);
        for (auto& v : prepared) v -= m;
    }
    for (std::size_t i = 0; i < n0; ++i) prepared[i] *= window[i];
    const auto reps = static_cast<std::size_t>(options.cycle_extension);
    // 100 samples, 2 repeats and 50 zeros make n = 250, so the bins lie 1/(250 sample) apart.
    const std::size_t n = reps * n0 + static_cast<std::size_t>(options.zero_padding);
    std::vector<double> ext;
    ext.reserve(n);
    for (std::size_t r = 0; r < reps; ++r) ext.insert(ext.end(), prepared.begin(), prepared.end());
    ext.resize(n, 0.0);
    Fourier out;
    out.freq = signal::rfftfreq(n, sample);
    out.spectrum = signal::rfft(ext);
    if (out.spectrum.empty()) throw ValueError("attempt to get argmax of an empty sequence");
    std::size_t best = 0;
    double best_mag = std::abs(out.spectrum[0]);
    // Picks the index as NumPy's argmax does: the first NaN wins, and equal magnitudes keep the
    // lower bin.
    if (!std::isnan(best_mag)) {
        for (std::size_t k = 1; k < out.spectrum.size(); ++k) {
            const double mag = std::abs(out.spectrum[k]);
            if (std::isnan(mag)) {
                best = k;
                break;
            }
            if (mag > best_mag) {
                best = k;
                best_mag = mag;
            }
        }
    }
    out.peak = std::abs(out.freq[best]);
    return out;
}

std::vector<double> envelope(std::span<const double> y, double responsetime) {
    return signal::envelope_follow(y, responsetime);
}

std::vector<double> envelope_hilbert(std::span<const double> y) { return signal::envelope_hilbert(y); }

Resampled interpolate(std::span<const double> x, std::span<const double> y, long num_points) {
    // Must precede the cast to size_t below, which would turn a negative factor into a huge
    // length. num_points multiplies the sample count: 50 points and a factor of 2 give 100.
    if (num_points < 0) throw ValueError("Number of samples, " + std::to_string(static_cast<long>(x.size()) * num_points) + ", must be non-negative.");
    const signal::CubicSpline spline(x, y);
    Resampled out;
    out.x = signal::linspace(nan_min(x), nan_max(x), x.size() * static_cast<std::size_t>(num_points));
    out.y = spline(out.x);
    return out;
}

std::vector<double> safe_log(std::span<const double> y, double epsilon) {
    std::vector<double> out(y.size());
    // NaN fails the comparison and stays NaN; only values below epsilon are raised.
    for (std::size_t i = 0; i < y.size(); ++i) out[i] = std::log(y[i] < epsilon ? epsilon : y[i]);
    return out;
}

}  // namespace vantrel::fitting

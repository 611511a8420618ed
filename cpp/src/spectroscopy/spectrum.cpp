/*
 * Gives each candidate peak of a trace two widths' worth of measurement and a confidence from 0 to
 * 1. width_confidence first estimates the noise from samples away from the candidates, then
 * measures each peak against it and blends width, height and signal-to-noise ratio into a base
 * score. With two or more candidates, a chain of factors follows that compares them with each
 * other, so a score depends on which other peaks are passed in. The order of the steps matters,
 * because scores are capped along the way.
 */
#include "vantrel/spectroscopy/spectrum.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>

#include "vantrel/common/errors.hpp"
#include "vantrel/signal/stats.hpp"

namespace vantrel::spectroscopy {

namespace {

// Python's min and max: the first operand wins unless the second compares
// strictly smaller (greater), so NaN passes through as Python lets it.
double py_min(double a, double b) { return b < a ? b : a; }
double py_max(double a, double b) { return b > a ? b : a; }

// NumPy's max/min of a non-empty list: NaN wins.
double np_max(const std::vector<double>& v) {
    double m = v.front();
    for (double e : v) {
        if (std::isnan(e)) return e;
        if (e > m) m = e;
    }
    return m;
}
double np_min(const std::vector<double>& v) {
    double m = v.front();
    for (double e : v) {
        if (std::isnan(e)) return e;
        if (e < m) m = e;
    }
    return m;
}

// The signed index lets a negative position be reported as such instead of turning into a huge
// unsigned one.
double at(std::span<const double> v, long long i, const char* name) {
    if (i < 0 || static_cast<std::size_t>(i) >= v.size())
        throw IndexError("index " + std::to_string(i) + " is out of bounds for axis 0 with size " +
                         std::to_string(v.size()) + " (" + name + ")");
    return v[static_cast<std::size_t>(i)];
}

struct SnrClass {
    // Enters the weighted blend, while penalty multiplies the blended score afterwards.
    double conf;
    double penalty;  // 1 when the ratio needs none
};

// Lower edges belong to the higher band: a ratio of exactly 1 gives 0.5 and exactly 3 gives full
// confidence.
SnrClass classify_snr(double snr) {
    if (snr <= 0) return {0.1, 0.4};
    if (snr < 1) return {0.3, 0.4};
    if (snr < 2) return {0.5, 0.55};
    if (snr < 3) return {0.8, 0.7};
    return {1.0, 1.0};
}

}  // namespace

PeakScores width_confidence(std::span<const double> x, std::span<const double> amp,
                            std::span<const long long> peaks) {
    PeakScores out;
    const std::size_t k = peaks.size();
    if (k == 0) return out;
    const auto n = static_cast<long long>(amp.size());
    // Checks all indices up front, because the loops below read amp[idx] unchecked.
    for (long long idx : peaks) at(amp, idx, "amp");

    // Noise: the samples outside every candidate's window. A missing (NaN)
    // sample says nothing about the noise; left in, it would turn the mean and
    // spread, and with them every height, width and score, into NaN.
    std::vector<char> in_window(amp.size(), 0);
    // The window runs from idx - 5 to idx + 4, cut at the ends of the trace: index 20 masks 15 to
    // 24, index 3 masks 0 to 7.
    for (long long idx : peaks)
        for (long long i = std::max(0LL, idx - 5); i < std::min(n, idx + 5); ++i) in_window[i] = 1;
    std::vector<double> noise;
    for (std::size_t i = 0; i < amp.size(); ++i)
        if (!in_window[i] && !std::isnan(amp[i])) noise.push_back(amp[i]);
    // With no noise sample left, the mean becomes 0 and the spread falls back to 1, so the ratio
    // equals the raw amplitude.
    if (noise.empty()) noise.push_back(0.0);
    const double noise_95 = signal::percentile(noise, 95.0);
    // Dropping what lies above the 95th percentile keeps a few high outliers from raising the
    // noise level.
    std::vector<double> filtered;
    for (double v : noise)
        if (v <= noise_95) filtered.push_back(v);
    // Infinite noise can make the percentile NaN and leave nothing at or below
    // it; the statistics are then NaN, as the scores built on them.
    double noise_mean = std::numeric_limits<double>::quiet_NaN(), iqr = std::numeric_limits<double>::quiet_NaN();
    if (!filtered.empty()) {
        noise_mean = signal::mean(filtered);
        iqr = signal::percentile(filtered, 75.0) - signal::percentile(filtered, 25.0);
    }
    // Flat noise has no interquartile range; the fallback of 1 avoids dividing by zero.
    const double noise_std = iqr > 0 ? iqr / 1.5 : 1.0;

    std::vector<double> widths, heights, snrs, height_conf;
    std::vector<SnrClass> classes;
    for (long long idx : peaks) {
        const double top = amp[idx];
        // The half level refers to the raw amplitude, not the height above the noise. For
        // amplitudes 0, 1, 4, 3, 1 with the peak at index 2, the walk ends at 1 and 4, and the
        // width is |x[4] - x[1]|.
        long long left = idx, right = idx;
        while (left > 0 && amp[left] >= 0.5 * top) --left;
        while (right < n - 1 && amp[right] >= 0.5 * top) ++right;
        widths.push_back(std::abs(at(x, right, "x") - at(x, left, "x")));

        long long lm = idx, rm = idx;
        while (lm > 0 && amp[lm] >= noise_mean) --lm;
        // A walk that stopped below the noise mean steps back by one sample; one that reached the
        // end of the trace stays there.
        if (lm > 0 && amp[lm] < noise_mean && lm + 1 < n) ++lm;
        while (rm < n - 1 && amp[rm] >= noise_mean) ++rm;
        if (rm < n - 1 && amp[rm] < noise_mean && rm > 0) --rm;
        out.mean_cut_width.push_back(std::abs(at(x, rm, "x") - at(x, lm, "x")));

        const double h = top - noise_mean;
        const double snr = noise_std != 0 ? h / noise_std : 0.0;
        heights.push_back(h);
        snrs.push_back(snr);
        classes.push_back(classify_snr(snr));
        height_conf.push_back(py_max(0.0, h));
    }

    std::vector<double> width_norm(k), height_norm(k, 0.0);
    {
        const double mx = np_max(widths), mn = np_min(widths);
        // Widths 2, 3 and 6 become 0, 0.25 and 1. Equal widths, a lone peak included, get 0.5
        // instead of 0 / 0.
        for (std::size_t i = 0; i < k; ++i) width_norm[i] = mx == mn ? 0.5 : (widths[i] - mn) / (mx - mn);
        const double mh = np_max(height_conf);
        if (mh != 0)
            for (std::size_t i = 0; i < k; ++i) height_norm[i] = height_conf[i] / mh;
    }

    std::vector<double>& conf = out.confidence;
    for (std::size_t i = 0; i < k; ++i) {
        const double s = classes[i].conf;
        // The weights add up to 1. A lone peak with a ratio of 3 or more ends at 0.15 + 0.2 + 0.5
        // = 0.85.
        double c = 0.3 * width_norm[i] + 0.2 * height_norm[i] + 0.5 * s;
        if (s < 0.5) c *= 0.8;
        conf.push_back(py_max(0.0, py_min(1.0, c)));
    }
    for (std::size_t i = 0; i < k; ++i)
        if (snrs[i] < 3) conf[i] = py_max(0.0, conf[i] * classes[i].penalty);
    // The comparisons below need a second candidate; the dominance step reads order[1].
    if (k == 1) return out;

    // Relative size: all but the tallest and the widest shrink towards their share.
    {
        double max_h = heights[0], max_w = widths[0];
        for (std::size_t i = 1; i < k; ++i) {
            if (heights[i] > max_h) max_h = heights[i];
            if (widths[i] > max_w) max_w = widths[i];
        }
        for (std::size_t i = 0; i < k; ++i) {
            // Exact equality works because the maxima are copies of list entries; tied maxima are
            // all exempt.
            if (heights[i] == max_h || widths[i] == max_w) continue;
            const double hr = max_h > 0 ? heights[i] / max_h : 0.0;
            const double wr = max_w > 0 ? widths[i] / max_w : 0.0;
            const double avg = (hr + wr) / 2;
            // An average share of 0.5 multiplies the score by 0.75.
            conf[i] = py_max(0.0, conf[i] * (1 - 0.5 * (1 - avg)));
        }
    }
    // Crowding: candidates of similar height make each other less certain.
    for (std::size_t i = 0; i < k; ++i) {
        // Similarity is measured against the candidate's own height, so it need not be mutual: 10
        // counts 7.5 as similar (2.5 <= 3), but 7.5 does not count 10 (2.5 > 2.25).
        const double cur = heights[i];
        if (cur <= 0) continue;
        int similar = 0;
        for (std::size_t j = 0; j < k; ++j)
            if (j != i && std::abs(heights[j] - cur) <= 0.3 * cur) ++similar;
        if (similar >= 1) conf[i] = py_max(0.0, conf[i] * (1 - py_min(0.15 * similar, 1.0)));
    }
    if (k >= 4) {
        for (std::size_t i = 0; i < k; ++i) {
            const double cur = heights[i];
            if (cur <= 0) continue;
            int similar = 0;
            // Much taller peaks count too, so small ones lose most: among heights 10, 5, 5, 1 the
            // last is multiplied by 0.7 and the first is untouched.
            for (std::size_t j = 0; j < k; ++j)
                if (j != i && heights[j] >= 0.8 * cur) ++similar;
            if (similar >= 1) conf[i] = py_max(0.0, conf[i] * (1 - py_min(0.1 * similar, 1.0)));
        }
    }
    // Dominance: a clear tallest peak is rewarded, near-equal tallest ones penalised.
    {
        std::vector<std::size_t> order(k);
        std::iota(order.begin(), order.end(), std::size_t{0});
        // Stability makes the earliest of equally tall candidates the one that can be rewarded.
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return heights[a] > heights[b]; });
        const double first = heights[order[0]], second = heights[order[1]];
        double reward = 1.0;
        if (second <= 0) {
            reward = 1.3;
        } else {
            const double ratio = first / second;
            bool third_close = false;
            double third = 0.0;
            if (k >= 3) {
                third = heights[order[2]];
                third_close = third >= 0.75 * second;
            }
            if (ratio > 3.0) {
                // A ratio of 5 gives 1.15, and the reward stops growing at 1.5, from a ratio of 12
                // on. Ratios from 2 to 3 change nothing.
                reward = 1.05 + py_min(0.1 * (ratio - 3.0) / 2.0, 0.45);
            } else if (ratio < 2.0) {
                // Runs from 0.5 for equal heights to 1 at a ratio of 2, and scales every
                // candidate. A ratio of 1.2 with a third peak at 0.9 of the second gives 0.6 * 0.8
                // = 0.48.
                const double base = 0.5 + (ratio - 1.0) * 0.5;
                const double third_penalty = third_close ? py_max(0.0, py_min(1.0, 1.7 - third / second)) : 1.0;
                const double factor = base * third_penalty;
                for (double& c : conf) c = py_max(0.0, c * factor);
            }
        }
        if (reward > 1.0) conf[order[0]] = py_min(1.0, conf[order[0]] * reward);
    }
    // Height scaling against the tallest candidate.
    {
        double max_h = heights[0];
        for (double h : heights)
            if (h > max_h) max_h = h;
        // Skipped if no candidate rises above the noise mean. Otherwise the tallest keeps its
        // score and one half as tall keeps 65 percent.
        if (max_h > 0)
            for (std::size_t i = 0; i < k; ++i)
                conf[i] = py_max(0.0, py_min(1.0, conf[i] * (0.3 + 0.7 * (heights[i] / max_h))));
    }
    return out;
}

}  // namespace vantrel::spectroscopy

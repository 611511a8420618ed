/*
 * Cuts constant runs off both ends of a sweep, cleans up its phase, and finds or counts the
 * prominent extrema of a trace. The cut is decided on the amplitude alone and applied to x and
 * phase as well, so index i means the same sample in all three. Extrema are chosen by prominence
 * relative to the trace's own spread, then optionally counted by curvature. Those counts set the
 * smoothing cutoffs in single.cpp.
 */
#include "vantrel/s21/prepare.hpp"

#include <algorithm>
#include <cmath>

#include "vantrel/common/errors.hpp"
#include "vantrel/signal/detrend.hpp"
#include "vantrel/signal/filter.hpp"
#include "vantrel/signal/gradient.hpp"
#include "vantrel/signal/peaks.hpp"
#include "vantrel/signal/stats.hpp"
#include "vantrel/signal/unwrap.hpp"

namespace vantrel::s21 {

// Returns a half-open range. With n = 100 and a ratio of 0.25 the threshold is 25: a leading run
// of 30 gives start 31, while a trailing run of 10 is too short and leaves stop at 100.
EdgeTrim trim_flat_edges(std::span<const double> y, double threshold_ratio) {
    const std::size_t n = y.size();
    EdgeTrim whole{0, n};
    if (n == 0) return whole;
    // Truncated toward zero as int() would, kept as a double: a huge ratio
    // exceeds every integer type (then no run is long enough to cut).
    const double scaled = static_cast<double>(n) * threshold_ratio;
    // NaN has to be rejected here, since every later comparison with it would be false and the
    // trim would be skipped silently.
    if (std::isnan(scaled)) throw ValueError("cannot convert float NaN to integer");
    if (std::isinf(scaled)) throw ValueError("cannot convert float infinity to integer");
    const double threshold_len = std::trunc(scaled);
    long long start = 0;
    long long end = static_cast<long long>(n) - 1;  // inclusive
    if (n > 1) {
        const signal::FlatEdges runs = signal::flat_edge_runs(y);
        const auto first_false = static_cast<long long>(runs.leading);
        const auto from_end = static_cast<long long>(runs.trailing);
        // When n * threshold_ratio is below 1 the threshold is 0, so even a run of length 0 passes
        // and one sample goes from each end.
        if (static_cast<double>(first_false) >= threshold_len) start = first_false + 1;
        if (static_cast<double>(from_end) >= threshold_len) end = static_cast<long long>(n) - from_end - 2;
    }
    const long long last = static_cast<long long>(n) - 1;
    // A flat trace can push the bounds past each other. With n = 4 and both runs 3, start 4 clamps
    // to 3 and end -1 to 0; they cross, so the whole range is returned.
    start = std::max(0LL, std::min(start, last));
    end = std::max(0LL, std::min(end, last));
    if (start <= end) return EdgeTrim{static_cast<std::size_t>(start), static_cast<std::size_t>(end) + 1};
    return whole;
}

// The result holds views into the caller's arrays, which must outlive it.
TrimmedSweep trim_sweep(std::span<const double> x, std::span<const double> amp,
                        std::span<const double> phi, double threshold_ratio) {
    // Must precede the subspan calls, whose bounds come from amp's length.
    if (x.size() != amp.size() || x.size() != phi.size())
        throw ValueError("x, amp and phi must have the same length");
    const EdgeTrim t = trim_flat_edges(amp, threshold_ratio);
    const std::size_t len = t.stop - t.start;
    return {t, x.subspan(t.start, len), amp.subspan(t.start, len), phi.subspan(t.start, len)};
}

bool side_by_side(const TrimmedSweep (&out)[2]) {
    return signal::lowpass_two_sweeps_available() && out[0].amp.size() == out[1].amp.size() && out[0].amp.size() >= 2;
}

void prepare_phase_into(std::span<const double> phi, std::vector<double>& out) {
    out.resize(phi.size());
    // Zeroing comes first because a NaN would spread through the unwrapping and the line fit;
    // unwrapping precedes detrending so that phase jumps don't tilt the fitted line.
    for (std::size_t i = 0; i < phi.size(); ++i) out[i] = std::isfinite(phi[i]) ? phi[i] : 0.0;
    signal::unwrap_in_place(out);
    signal::detrend_in_place(out, signal::DetrendType::linear);
}

std::vector<double> prepare_phase(std::span<const double> phi) {
    std::vector<double> out;
    prepare_phase_into(phi, out);
    return out;
}

std::vector<std::size_t> prominent_extrema(std::span<const double> v, bool maxima, signal::PeakScratch& scratch) {
    if (v.size() < 2) signal::gradient(v);  // throws the usual too-short error
    // The deviation of -v is that of v, bit for bit (every rounding is symmetric).
    const double threshold = signal::population_std(v) / 10.0;
    return maxima ? signal::find_peaks_prominence(v, threshold, scratch)
                  : signal::find_valleys_prominence(v, threshold, scratch);
}

// Both lengths are checked before either search starts, and each trace gets its own scratch.
signal::ProminentPair prominent_extrema_pair(std::span<const double> v0, std::span<const double> v1, bool maxima,
                                             Workspace& work) {
    for (const auto v : {v0, v1})
        if (v.size() < 2) signal::gradient(v);  // throws the usual too-short error
    const double t0 = signal::population_std(v0) / 10.0, t1 = signal::population_std(v1) / 10.0;
    return maxima ? signal::find_peaks_prominence_pair(v0, t0, v1, t1, work.peaks, work.peaks_second)
                  : signal::find_valleys_prominence_pair(v0, t0, v1, t1, work.peaks, work.peaks_second);
}

std::vector<std::size_t> prominent_extrema(std::span<const double> v, bool maxima) {
    signal::PeakScratch scratch;
    return prominent_extrema(v, maxima, scratch);
}

// Takes the extrema as an argument so that a caller already holding them, as adaptive_smooth does,
// needn't search again.
std::size_t sharp_count_of(std::span<const double> v, std::span<const std::size_t> extrema, double min_sharpness) {
    std::size_t count = 0;
    for (std::size_t i : extrema)
        if (signal::curvature_exceeds(v, i, min_sharpness)) ++count;
    return count;
}

std::size_t sharp_extrema_count(std::span<const double> v, bool maxima, double min_sharpness,
                                signal::PeakScratch& scratch) {
    return sharp_count_of(v, prominent_extrema(v, maxima, scratch), min_sharpness);
}

std::size_t sharp_extrema_count(std::span<const double> v, bool maxima, double min_sharpness) {
    return sharp_count_of(v, prominent_extrema(v, maxima), min_sharpness);
}

}  // namespace vantrel::s21

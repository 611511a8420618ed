/*
 * Looks in each power row of an amplitude and phase map for a dip that comes with a phase change,
 * and gives it a confidence. detect_dips() drives the chain: prepare_phase() treats the whole
 * phase map along the power axis first, then each row is trimmed, smoothed, searched by
 * dip_candidate() and rated by score_dip(). A row that fails a step adds nothing, so a row yields
 * at most one dip. Indices inside a row count from the trimmed start, and the trim offset has to
 * be added before they refer to the full frequency axis.
 */
#include "vantrel/powershift/shift.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "vantrel/common/errors.hpp"
#include "vantrel/signal/detrend.hpp"
#include "vantrel/signal/filter.hpp"
#include "vantrel/signal/peaks.hpp"
#include "vantrel/signal/stats.hpp"
#include "vantrel/signal/unwrap.hpp"

namespace vantrel::powershift {

namespace {

constexpr double kSlopeSigma = 50.0;
constexpr double kRatioMin = 0.5;
constexpr double kAmpRangeMin = 10.0;
constexpr double kConfSteepness = 10.0;
constexpr double kConfMidpoint = 0.3;

// max() as Python's builtin gives it: the first argument unless the second
// is strictly greater (so NaN in the second place never wins).
double py_max(double a, double b) { return b > a ? b : a; }

// Rates how close the slope is to vertical in either direction: 90 or -90 degrees scores 1, 45
// scores exp(-2025 / 5000), about 0.67, and 0 scores about 0.20.
double slope_score(std::span<const double> x_cut, std::span<const double> phi_cut) {
    double angle = signal::slope_angle_deg(signal::line_slope(x_cut, phi_cut));
    // Equal phases (or equal frequencies) leave the slope undefined; such a
    // window is flat, and scores as a flat one rather than failing the sweep.
    if (std::isnan(angle)) angle = 0.0;
    const double d = angle >= 0.0 ? angle - 90.0 : angle + 90.0;
    return std::exp(-(d * d) / (2.0 * kSlopeSigma * kSlopeSigma));
}

// Equal neighbours or a NaN make this false, while fewer than two values pass in both directions.
bool strictly(std::span<const double> v, bool increasing) {
    for (std::size_t i = 0; i + 1 < v.size(); ++i)
        if (!(increasing ? v[i] < v[i + 1] : v[i] > v[i + 1])) return false;
    return true;
}

// Depth of the amplitude dip: the longer of the two non-decreasing climbs
// out of idx (equal neighbours continue a climb).
double amplitude_depth(std::span<const double> a, std::size_t idx) {
    // For 5, 2, 1, 4, 4, 6 and idx 2, the left climb is 1 + 3 = 4 and the right one 3 + 0 + 2 = 5,
    // so the depth is 5.
    double left = 0.0, right = 0.0;
    for (std::size_t l = idx; l >= 1; --l) {
        const double d = a[l - 1] - a[l];
        if (!(d >= 0.0)) break;
        left += d;
    }
    for (std::size_t r = idx; r + 1 < a.size(); ++r) {
        if (!(a[r] - a[r + 1] <= 0.0)) break;
        right += a[r + 1] - a[r];
    }
    return py_max(left, right);
}

// Runs over the phase: the left run walks l = idx .. 1, the right one
// r = idx .. n - 2; each adds while its step keeps the wanted sign.
double left_run(std::span<const double> p, std::size_t idx, bool rising_to_left, double sum = 0.0) {
    // Stopping at l = 1 keeps p[l - 1] in range. The tests are negated so that a NaN step ends the
    // run instead of entering the sum.
    for (std::size_t l = idx; l >= 1; --l) {
        const double d = p[l - 1] - p[l];
        if (rising_to_left ? !(d >= 0.0) : !(d <= 0.0)) break;
        sum += rising_to_left ? d : p[l] - p[l - 1];
    }
    return sum;
}

double right_run(std::span<const double> p, std::size_t idx, bool rising_to_right, double sum = 0.0) {
    for (std::size_t r = idx; r + 1 < p.size(); ++r) {
        const double d = p[r + 1] - p[r];
        if (rising_to_right ? !(d >= 0.0) : !(p[r] - p[r + 1] >= 0.0)) break;
        sum += rising_to_right ? d : p[r] - p[r + 1];
    }
    return sum;
}

// On a strictly monotonic window the two runs belong to one slope and are added; at a turning
// point only the larger side counts. idx needs a neighbour on each side, which score_dip() checks
// beforehand.
double phase_height(std::span<const double> p, std::size_t idx, bool decreasing, bool increasing) {
    if (decreasing) return left_run(p, idx, true) + right_run(p, idx, false);
    if (increasing) return left_run(p, idx, false) + right_run(p, idx, true);
    double left = 0.0, right = 0.0, height = 0.0;
    const double dl = p[idx - 1] - p[idx], dr = p[idx + 1] - p[idx];
    if (dl >= 0.0 && dr >= 0.0) {  // valley: phase climbs away on both sides
        left = left_run(p, idx, true, left);
        right = right_run(p, idx, true, right);
        height = py_max(left, right);
    }
    if (dl <= 0.0 && dr <= 0.0) {  // crest; also taken after a flat valley window
        // When both steps are 0 the valley block has run as well, and its sums are passed in as
        // starting values. Without them, a climb found beyond the flat stretch would be lost when
        // height is overwritten.
        left = left_run(p, idx, false, left);
        right = right_run(p, idx, false, right);
        height = py_max(left, right);
    }
    return height;
}

}  // namespace

// Cuts a flat run off either end once it reaches n * threshold_ratio in length. For n > 1 at least
// one sample is left.
Trim trim_edges(std::span<const double> y, double threshold_ratio) {
    const std::size_t n = y.size();
    if (n <= 1) return {0, n};
    // The run length needed, truncated toward zero; kept as a double because
    // a large ratio gives more than any integer type holds (no run is then cut).
    const double scaled = static_cast<double>(n) * threshold_ratio;
    if (std::isnan(scaled)) throw ValueError("cannot convert float NaN to integer");
    if (std::isinf(scaled)) throw ValueError("cannot convert float infinity to integer");
    const double threshold_len = std::trunc(scaled);
    // Flat means a zero step, so two equal infinite samples (step NaN) stay.
    const signal::FlatEdges runs = signal::flat_edge_runs(y, true);
    const auto lead = static_cast<long long>(runs.leading);
    const auto trail = static_cast<long long>(runs.trailing);
    const auto last = static_cast<long long>(n) - 1;
    long long start = 0, end = last;
    // A cut drops one sample more than the run's length: lead 4 starts at index 5, and trail 3
    // with n = 20 ends at 15. A run of 0 cuts nothing, even when threshold_len is 0.
    if (static_cast<double>(lead) >= threshold_len) start = lead == 0 ? 0 : lead + 1;
    if (static_cast<double>(trail) >= threshold_len) end = trail == 0 ? last : last - trail - 1;
    // Clamping covers runs that meet: with n = 10 and both runs 9, start and end both become 9 and
    // one sample remains, a row that detect_dips() then skips.
    start = std::max(0LL, std::min(start, last));
    end = std::max(start, std::min(end, last));
    return {static_cast<std::size_t>(start), static_cast<std::size_t>(end - start + 1)};
}

std::vector<double> smooth(std::span<const double> y) { return signal::lowpass_padded(y, 0.5); }

std::vector<double> prepare_phase(std::span<const double> phi, std::size_t powers, std::size_t freqs) {
    if (phi.size() != powers * freqs) throw ValueError("phase map size does not match its shape");
    std::vector<double> out(phi.size());
    std::vector<double> series(powers);
    std::vector<std::vector<double>> unwrapped(freqs);
    bool any_bad = false;
    for (std::size_t f = 0; f < freqs; ++f) {
        // The map is stored row by row with one row per power, so a frequency's series is gathered
        // with a stride of freqs.
        for (std::size_t p = 0; p < powers; ++p) series[p] = phi[p * freqs + f];
        unwrapped[f] = signal::unwrap(series);
        for (double v : unwrapped[f]) any_bad = any_bad || !std::isfinite(v);
    }
    for (std::size_t f = 0; f < freqs; ++f) {
        std::vector<double>& u = unwrapped[f];
        // Non-finite values have to become 0 before the linear fit, where a single NaN would
        // spread over the frequency's whole series.
        if (any_bad)
            for (double& v : u)
                if (!std::isfinite(v)) v = 0.0;
        const std::vector<double> d = signal::detrend(u, signal::DetrendType::linear);
        for (std::size_t p = 0; p < powers; ++p) out[p * freqs + f] = d[p];
    }
    return out;
}

// Negates the row so that dips become peaks, then takes the first one returned, not the deepest.
// It must also lie at least one standard deviation from the mean: a value of 2 with mean 10 and
// deviation 4 gives z = 2 and passes. -1 means no dip.
long long dip_candidate(std::span<const double> amp_smooth) {
    std::vector<double> neg(amp_smooth.size());
    for (std::size_t i = 0; i < neg.size(); ++i) neg[i] = -amp_smooth[i];
    const double min_prominence = signal::population_std(neg) / 10.0;
    const std::vector<std::size_t> dips = signal::find_peaks_prominence(neg, min_prominence);
    if (dips.empty()) return -1;
    const std::size_t idx = dips.front();
    const double z = std::abs((amp_smooth[idx] - signal::mean(amp_smooth)) / signal::population_std(amp_smooth));
    if (z < 1.0) return -1;
    return static_cast<long long>(idx);
}

std::optional<double> score_dip(std::span<const double> amp_smooth, std::span<const double> phase,
                                std::size_t idx, std::span<const double> phi_cut,
                                std::span<const double> x_cut) {
    const std::size_t n = amp_smooth.size();
    if (phase.size() != n) throw ValueError("amplitude and phase rows must have the same length");
    // Adding 2 to idx avoids n - 2, which would wrap round for an unsigned n below 2.
    if (idx < 1 || idx + 2 > n) throw ValueError("the dip must have a neighbour on each side");
    const double slope_norm = slope_score(x_cut, phi_cut);
    const bool increasing = strictly(phi_cut, true);
    const bool decreasing = strictly(phi_cut, false);
    const double height = phase_height(phase, idx, decreasing, increasing);
    const double depth = amplitude_depth(amp_smooth, idx);
    const double amp_range = signal::max_value(amp_smooth) - signal::min_value(amp_smooth);
    const double phy_ratio = height / (signal::max_value(phase) - signal::min_value(phase));
    const double amp_ratio = depth / amp_range;
    // Both ratios are shares of the row's full range and must exceed one half. A constant phase
    // gives 0 / 0, and since the test is negated, that NaN is rejected too.
    if (!(phy_ratio > kRatioMin && amp_ratio > kRatioMin && amp_range > kAmpRangeMin)) return std::nullopt;
    return signal::logistic(phy_ratio, kConfSteepness, kConfMidpoint) *
           signal::logistic(amp_ratio, kConfSteepness, kConfMidpoint) * slope_norm;
}

Dips detect_dips(std::span<const double> freq, std::span<const double> amp, std::span<const double> phase,
                 std::size_t powers) {
    const std::size_t nf = freq.size();
    if (amp.size() != powers * nf || phase.size() != powers * nf)
        throw ValueError("magnitude and phase maps must hold one row of " + std::to_string(nf) +
                         " frequencies per power value");
    Dips out;
    if (powers == 0) return out;
    // Runs on the full map before the rows are cut, because it works along power and each row may
    // be trimmed differently.
    const std::vector<double> phi = prepare_phase(phase, powers, nf);
    for (std::size_t j = 0; j < powers; ++j) {
        const std::span<const double> row_amp = amp.subspan(j * nf, nf);
        const Trim t = trim_edges(row_amp);
        const std::vector<double> s21_amp = smooth(row_amp.subspan(t.offset, t.count));
        // Three samples are the fewest that leave a dip with a neighbour on each side, as the
        // windows below need.
        if (t.count < 3) continue;
        const std::span<const double> s21_phy(phi.data() + j * nf + t.offset, t.count);
        const long long idx = dip_candidate(s21_amp);
        if (idx < 0) continue;
        const auto i = static_cast<std::size_t>(idx);
        // Phase and frequency windows are each normalized on their own, so the slope angle doesn't
        // depend on the units of either.
        const std::vector<double> phi_cut = signal::minmax_normalize(s21_phy.subspan(i - 1, 3));
        const std::vector<double> x_cut = signal::minmax_normalize(freq.subspan(t.offset + i - 1, 3));
        const std::optional<double> conf = score_dip(s21_amp, s21_phy, i, phi_cut, x_cut);
        if (!conf) continue;
        // The three lists grow together, so equal positions describe the same dip; skipped rows
        // leave no gap, and rows tells which power an entry belongs to.
        out.rows.push_back(static_cast<long long>(j));
        out.cols.push_back(idx + static_cast<long long>(t.offset));
        out.confidence.push_back(*conf);
    }
    return out;
}

}  // namespace vantrel::powershift

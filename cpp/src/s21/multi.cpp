#include "vantrel/s21/multi.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <string>

#include "vantrel/common/errors.hpp"
#include "vantrel/signal/filter.hpp"
#include "vantrel/signal/gradient.hpp"
#include "vantrel/signal/peaks.hpp"
#include "vantrel/signal/stats.hpp"

namespace vantrel::s21::multi {

namespace {

constexpr double kSharpCount = 0.0001;

// Phase steps of |slope| below kFlatSlope score under 0.1; between it and
// kOrderedSlope, steps kSlopeMargin apart in relative |slope| score in that
// order whatever the rounding (see score).
constexpr double kFlatSlope = 10.0, kOrderedSlope = 1e6, kSlopeMargin = 1e-6;

// Logistic score of an angle; a line that could not be fitted scores 0.
double angle_score(double angle, double k, double t) {
    return std::isnan(angle) ? 0.0 : signal::logistic(angle, k, t);
}

// Falling logistic from 0.4 to 0.02 in the share of sharp maxima per n_x samples.
double sharp_cutoff(std::size_t count, std::size_t n_x) {
    const double ratio = static_cast<double>(count) / static_cast<double>(n_x);
    return 0.4 - 0.38 * (1.0 / (1.0 + std::exp(60.0 * ((1.0 - ratio) - 0.8))));
}

}  // namespace

AdaptiveSmooth adaptive_smooth(std::span<const double> y, std::span<const double> s_norm,
                               std::size_t n_x) {
    AdaptiveSmooth out;
    out.count = sharp_extrema_count(s_norm, true, kSharpCount);
    out.cutoff = sharp_cutoff(out.count, n_x);
    out.y = signal::lowpass_padded(y, out.cutoff);
    return out;
}

std::vector<double> fixed_lowpass(std::span<const double> y) { return signal::lowpass_padded(y, 0.02); }

namespace {

// A sweep's construction up to its smoothing, whose job (no average: the
// two channels' low-pass written straight to p's buffers) it returns.
signal::PairJob before_smoothing(const TrimmedSweep& sweep, Workspace& work, Prepared& p) {
    p.trim = sweep.trim;
    const auto xt = sweep.x, at = sweep.amp, pt = sweep.phi;
    signal::normalize_between(xt, signal::min_max(xt), p.x_norm);
    signal::normalize_between(at, signal::min_max(at), p.amp_norm);
    signal::normalize_between(pt, signal::min_max(pt), p.phi_norm);
    const signal::ProminentPair maxima = prominent_extrema_pair(p.amp_norm, p.phi_norm, true, work);
    const double amp_cutoff = sharp_cutoff(sharp_count_of(p.amp_norm, maxima.first, kSharpCount), xt.size());
    const double phi_cutoff = sharp_cutoff(sharp_count_of(p.phi_norm, maxima.second, kSharpCount), xt.size());
    const std::size_t n = at.size();
    p.amp_smooth.resize(n);
    p.phi_smooth.resize(n);
    return {amp_cutoff, phi_cutoff, p.amp_smooth.data(), p.phi_smooth.data()};
}

void after_smoothing(Prepared& p) {
    signal::normalize_between(p.amp_smooth, signal::min_max(p.amp_smooth), p.amp_smooth_norm);
    signal::normalize_between(p.phi_smooth, signal::min_max(p.phi_smooth), p.phi_smooth_norm);
}

}  // namespace

// adaptive_smooth of both channels, their filters run side by side.
void prepare(const TrimmedSweep& sweep, Workspace& work, Prepared& p) {
    const signal::PairJob job = before_smoothing(sweep, work, p);
    // The pair call with no average (0 passes) serves as the two channels'
    // low-pass, de-interleaved as it runs.
    signal::lowpass_average3_pair_into(sweep.amp, job.cutoff0, sweep.phi, job.cutoff1, 0, work.filtered, job.out0,
                                       job.out1);
    after_smoothing(p);
}

void prepare(std::span<const double> x, std::span<const double> amp, std::span<const double> phi,
             Workspace& work, Prepared& p) {
    prepare(trim_sweep(x, amp, phi, Prepared::trim_ratio), work, p);
}

bool prepare_two(const TrimmedSweep (&sweeps)[2], Workspace& work, Prepared (&out)[2]) {
    if (!side_by_side(sweeps)) return false;
    const signal::PairJob job0 = before_smoothing(sweeps[0], work, out[0]);
    const signal::PairJob job1 = before_smoothing(sweeps[1], work, out[1]);
    if (!signal::lowpass_average3_two_pairs_into(sweeps[0].amp, sweeps[0].phi, sweeps[1].amp, sweeps[1].phi, 0, job0,
                                                 job1, work.filtered))
        return false;
    for (Prepared& p : out) after_smoothing(p);
    return true;
}

Prepared prepare(std::span<const double> x, std::span<const double> amp, std::span<const double> phi) {
    Workspace work;
    Prepared p;
    prepare(x, amp, phi, work, p);
    return p;
}

Dips score(const View& v, double min_sharpness, const MinimaFinder& minima) {
    Workspace work;
    return score(v, min_sharpness, minima, work);
}

Dips score(const View& v, double min_sharpness, const MinimaFinder& minima, Workspace& work) {
    Dips result;
    const std::size_t n = v.amp_norm.size();
    const auto& xn = v.x_norm;
    const auto& an = v.amp_norm;
    const auto& s = v.amp_smooth;

    if (v.amp_smooth_norm.size() < 2) signal::gradient(v.amp_smooth_norm);  // the usual too-short error
    const std::vector<std::size_t> candidates =
        signal::find_valleys_prominence(an, signal::population_std(an) / 10.0, work.peaks);
    if (candidates.empty()) return result;

    const double smooth_range = value_range(s);
    const double raw_range = value_range(v.amp);
    const double range_ratio = raw_range > smooth_range ? smooth_range / raw_range : raw_range / smooth_range;

    struct Record {
        std::size_t idx, n_left, n_right;
        double step_score, yvalue;
        std::size_t phase_left;  // the step's right sample is always the next one
        std::size_t anchor;
    };
    std::vector<Record> records;

    // How far the smoothed amplitude keeps rising (or stays level) going left
    // from a minimum, and going right (see run_left), and whether a phase
    // step was scored: three tables that start at 0.
    std::uint32_t* const rise_l = work.zeroed_counts(n, 3);
    std::uint32_t* const rise_r = rise_l + n;
    const auto rises_left = [&](std::size_t j) { return s[j - 1] - s[j] >= 0.0; };
    const auto rises_right = [&](std::size_t j) { return s[j + 1] - s[j] >= 0.0; };

    // Angle and score of the raw two-sample phase step from each start, worked
    // out once: neighbouring candidates share most of their seven starts.
    if (work.steps.size() < 2 * n) work.steps.resize(2 * n);  // read only where step_done is set
    double* const step_theta = work.steps.data();
    double* const step_score = step_theta + n;
    std::uint32_t* const step_done = rise_r + n;

    for (const std::size_t idx : candidates) {
        if (!(signal::curvature_exceeds(v.amp_smooth_norm, idx, min_sharpness))) continue;

        const std::size_t ts = idx >= 5 ? idx - 5 : 0;
        const std::size_t te = std::min(n, idx + 6);
        std::size_t m0 = 0;
        if (minima) {
            const std::vector<long long> found = minima(s.subspan(ts, te - ts));
            if (found.empty()) continue;
            const long long at = static_cast<long long>(ts) + found.back();
            if (at < 0 || at >= static_cast<long long>(n))
                throw IndexError("local minimum index " + std::to_string(found.back()) + " lies outside the sweep");
            m0 = static_cast<std::size_t>(at);
        } else {
            // The last strict minimum inside [ts + 1, te - 2].
            if (te < ts + 3) continue;
            m0 = te - 2;
            while (m0 > ts && !(s[m0] < s[m0 - 1] && s[m0] < s[m0 + 1])) --m0;
            if (m0 == ts) continue;
        }

        const std::size_t left_sum = run_left(rise_l, m0, rises_left);
        const std::size_t right_sum = run_right(rise_r, m0, n, rises_right);
        std::size_t n_left = std::min(left_sum + 1, idx);
        std::size_t n_right = std::min(right_sum + 1, n - 1 - idx);
        if (n_left == 0 || n_right == 0 || !(range_ratio >= 0.4)) continue;

        // Steepest two-sample phase step within three samples of the candidate
        // (the first on equal scores). A step's score rises with its |slope|,
        // so where the steepest |slope| lies below 10 no score reaches 0.1
        // (at most 0.0017) and nothing is scored; otherwise only the steps
        // within a millionth of the steepest |slope| are. Every other step
        // scores below those, and not by rounding: between 10 and 1e6 a
        // millionth apart in slope is thousands of ulps apart in angle and in
        // score. Steeper than 1e6 (or infinite), every step is scored.
        const std::size_t lo = idx >= 3 ? idx - 3 : 0;
        // A step takes samples start and start + 1, yet needs start + 2.
        const std::size_t hi = std::min(n - 1, idx + 3);
        double slopes[7];
        double steepest = 0.0;
        for (std::size_t start = lo; start <= hi && start + 2 <= n - 1; ++start) {
            const double slope = signal::line_slope(xn.subspan(start, 2), v.phi_norm.subspan(start, 2));
            slopes[start - lo] = slope;
            if (std::fabs(slope) > steepest) steepest = std::fabs(slope);  // NaN scores 0: left out
        }
        const bool wild = !(steepest <= kOrderedSlope);
        if (!wild && steepest < kFlatSlope) continue;
        const double contender = wild ? 0.0 : steepest * (1.0 - kSlopeMargin);
        double max_slope_norm = -1.0, max_deg = -1.0;
        std::size_t step_left = 0;
        for (std::size_t start = lo; start <= hi && start + 2 <= n - 1; ++start) {
            if (!wild && !(std::fabs(slopes[start - lo]) >= contender)) continue;
            if (!step_done[start]) {
                step_theta[start] = signal::slope_angle_deg(slopes[start - lo]);
                step_score[start] = angle_score(std::fabs(step_theta[start]), 2.0, 87.5);
                step_done[start] = 1;
            }
            if (step_score[start] > max_slope_norm) {
                max_slope_norm = step_score[start];
                step_left = start;
                max_deg = step_theta[start];
            }
        }
        if (!(max_slope_norm > 0.1)) continue;
        // The smoothed phase has to agree with the raw step, within 10
        // degrees. The raw step, scoring above 0.1, is steeper than 86.4
        // degrees, so a smoothed slope the same way of at least 5.68 (80.01
        // degrees) agrees and one of at most 4.1 (76.3 degrees) does not;
        // only one in between needs its angle.
        const double slope_s =
            signal::line_slope(xn.subspan(step_left, 2), v.phi_smooth_norm.subspan(step_left, 2));
        const double same_way = max_deg > 0.0 ? slope_s : -slope_s;
        if (!(same_way >= 5.68) &&
            (same_way <= 4.1 || !(std::fabs(signal::slope_angle_deg(slope_s) - max_deg) <= 10.0)))
            continue;

        if (n_left > 5) n_left = static_cast<std::size_t>(std::ceil(static_cast<double>(n_left) / 2.0));
        if (n_right > 5) n_right = static_cast<std::size_t>(std::ceil(static_cast<double>(n_right) / 2.0));
        if (n_left < 2 || n_right < 2) continue;

        // The flanks' fits wait for the records that are kept.
        records.push_back(Record{idx, n_left, n_right, max_slope_norm, v.amp[idx], step_left, m0});
    }
    if (records.empty()) return result;

    // Keep, per phase step and then per minimum, the record with the lowest
    // raw amplitude (the earliest on ties), ordered by that key.
    const auto lowest_by = [](const std::vector<Record>& in, auto key) {
        std::vector<Record> out;
        for (const std::size_t i : lowest_per_key(
                 in.size(), [&](std::size_t k) { return key(in[k]); }, [&](std::size_t k) { return in[k].yvalue; }))
            out.push_back(in[i]);
        return out;
    };
    const std::vector<Record> per_step = lowest_by(records, [](const Record& r) { return r.phase_left; });
    const std::vector<Record> per_min = lowest_by(per_step, [](const Record& r) { return r.anchor; });

    std::vector<double> lx, ly;  // reused across records
    for (const Record& r : per_min) {
        const std::size_t idx = r.idx;
        lx.clear();
        ly.clear();
        for (std::size_t k = 0; k < r.n_left; ++k) {
            lx.push_back(xn[idx - k]);
            ly.push_back(an[idx - k]);
        }
        const double slope_l = signal::line_slope(lx, ly);
        const double slope_r = signal::line_slope(xn.subspan(idx, r.n_right), an.subspan(idx, r.n_right));
        // The larger of the flanks' scores, which rise with the right slope
        // and with minus the left one. Where neither is steeper than 1e4 and
        // they lie a millionth apart (of the larger, at least 1), the steeper
        // way's score is the larger by some 90 ulps or more, whatever the
        // rounding: only that one is worked out.
        const double rise_r = slope_r, rise_l = -slope_l;
        const double scale = std::max(1.0, std::max(std::fabs(rise_r), std::fabs(rise_l)));  // NaN: 1
        double sharpness_norm;
        if (scale <= 1e4 && std::fabs(rise_r - rise_l) >= 1e-6 * scale) {
            sharpness_norm = rise_r > rise_l ? angle_score(signal::slope_angle_deg(slope_r), 0.2, 35.0)
                                             : angle_score(-signal::slope_angle_deg(slope_l), 0.2, 35.0);
        } else {
            const double conf_right = angle_score(signal::slope_angle_deg(slope_r), 0.2, 35.0);
            const double conf_left = angle_score(-signal::slope_angle_deg(slope_l), 0.2, 35.0);
            sharpness_norm = conf_right > conf_left ? conf_right : conf_left;
        }
        result.index.push_back(static_cast<long long>(idx) + v.offset);
        result.confidence.push_back(sharpness_norm * r.step_score);
        result.frequency.push_back(v.x[idx]);
    }
    return result;
}

}  // namespace vantrel::s21::multi

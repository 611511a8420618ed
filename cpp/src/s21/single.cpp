#include "vantrel/s21/single.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>

#include "vantrel/common/errors.hpp"
#include "vantrel/signal/filter.hpp"
#include "vantrel/signal/gradient.hpp"
#include "vantrel/signal/peaks.hpp"
#include "vantrel/signal/smooth.hpp"
#include "vantrel/signal/stats.hpp"

namespace vantrel::s21::single {

namespace {

constexpr double kSharpCount = 0.0001;  // curvature floor of the dip counts

double cutoff_law(Channel channel, std::size_t n, double sigma) {
    if (n < 50) return 0.4 - 0.38 * sigma;
    if (channel == Channel::amplitude) return 0.1 - 0.08 * sigma;
    return 0.2 - 0.18000000000000002 * sigma;
}

// Cutoff of the first pass from the sharp minima of the normalised trace
// (count per n_x samples), and of the second from those of the first
// pass's result.
double first_cutoff(Channel channel, std::size_t n, std::size_t count, std::size_t n_x) {
    const double ratio = static_cast<double>(count) / static_cast<double>(n_x);
    return cutoff_law(channel, n, 1.0 / (1.0 + std::exp(35.0 * ((1.0 - ratio) - 0.75))));
}

double second_cutoff(Channel channel, std::size_t n, std::size_t count) {
    return cutoff_law(channel, n, 1.0 / (1.0 + std::exp(-1.0 * (static_cast<double>(count) - 13.0))));
}

std::vector<double> average3(std::span<const double> y, const Averager& average) {
    return average ? average(y) : signal::moving_average_reflect(y, 3, 3);
}

}  // namespace

AdaptiveSmooth adaptive_smooth(std::span<const double> y, std::span<const double> s_norm,
                               std::size_t n_x, Channel channel, const Averager& average) {
    AdaptiveSmooth out;
    const std::size_t n = s_norm.size();
    out.s_minima = prominent_extrema(s_norm, false);
    out.count1 = sharp_count_of(s_norm, out.s_minima, kSharpCount);
    out.cutoff1 = first_cutoff(channel, n, out.count1, n_x);
    const std::vector<double> first = average3(signal::lowpass_padded(y, out.cutoff1), average);
    out.count2 = sharp_extrema_count(first, false, kSharpCount);
    out.cutoff2 = second_cutoff(channel, n, out.count2);
    out.y = average3(signal::lowpass_padded(y, out.cutoff2), average);
    return out;
}

std::vector<double> range_lowpass(std::span<const double> y) {
    if (y.empty()) throw ValueError("zero-size array to reduction operation maximum which has no identity");
    const double yrange = signal::max_value(y);
    const double cutoff =
        0.2 - 0.18000000000000002 * (1.0 / (1.0 + std::exp(0.05 * (yrange - 100.0))));
    return signal::lowpass_padded(y, cutoff);
}

namespace {

// A sweep's construction up to its first smoothing: the trimmed channels,
// the first smoothing's cutoffs and the rescaling of the smoothed traces on
// the raw extremes, with p's normalised arrays and prominent minima filled
// and its smoothed arrays sized.
struct FirstPass {
    std::span<const double> at, pt;  // as long as every array of p
    double amp_c1, phi_c1;
    signal::PairRescale rescale;  // into p's rescaled smoothed arrays
};

FirstPass first_pass(const TrimmedSweep& sweep, Workspace& work, Prepared& p) {
    p.trim = sweep.trim;
    const auto xt = sweep.x, at = sweep.amp, pt = sweep.phi;
    const signal::MinMax amp_range = signal::min_max(at);
    signal::normalize_between(at, amp_range, p.amp_norm);
    const signal::MinMax phi_range = signal::min_max(pt);
    signal::normalize_between(pt, phi_range, p.phi_norm);
    signal::normalize_between(xt, signal::min_max(xt), p.x_norm);
    const std::size_t n = p.amp_norm.size(), n_x = xt.size();
    signal::ProminentPair minima = prominent_extrema_pair(p.amp_norm, p.phi_norm, false, work);
    p.amp_minima = std::move(minima.first);
    const double amp_c1 =
        first_cutoff(Channel::amplitude, n, sharp_count_of(p.amp_norm, p.amp_minima, kSharpCount), n_x);
    const double phi_c1 =
        first_cutoff(Channel::phase, n, sharp_count_of(p.phi_norm, minima.second, kSharpCount), n_x);
    for (std::vector<double>* v : {&p.amp_smooth, &p.phi_smooth, &p.amp_smooth_norm, &p.phi_smooth_norm}) v->resize(n);
    const signal::PairRescale rescale{amp_range, phi_range, p.amp_smooth_norm.data(), p.phi_smooth_norm.data()};
    return {at, pt, amp_c1, phi_c1, rescale};
}

// The sharp-minimum counts of the first smoothing's results (n values at
// amp_first and phi_first), which set the second smoothing.
std::pair<std::size_t, std::size_t> second_counts(const double* amp_first, const double* phi_first, std::size_t n,
                                                  Workspace& work) {
    const std::span<const double> amp_once(amp_first, n), phi_once(phi_first, n);
    const signal::ProminentPair minima = prominent_extrema_pair(amp_once, phi_once, false, work);
    return {sharp_count_of(amp_once, minima.first, kSharpCount), sharp_count_of(phi_once, minima.second, kSharpCount)};
}

// The guess at the next sweep's second counts (see Workspace): the last
// sweep's, held when the sweep before gave the same.
void keep_guess(std::pair<std::size_t, std::size_t> counts, bool held, Workspace& work) {
    work.second_counts_held = held;
    work.second_counts[0] = counts.first;
    work.second_counts[1] = counts.second;
}

// The second smoothing's job: p's smoothed arrays, and rescaled.
signal::PairJob second_job(const FirstPass& f, std::pair<std::size_t, std::size_t> counts, Prepared& p) {
    const std::size_t n = f.at.size();
    return {second_cutoff(Channel::amplitude, n, counts.first), second_cutoff(Channel::phase, n, counts.second),
            p.amp_smooth.data(), p.phi_smooth.data(), &f.rescale};
}

}  // namespace

// adaptive_smooth of amplitude and phase, with the two channels' filters run
// side by side (the same numbers, about half the time), each result averaged
// as the filter produces it; the first pass's averages are only counted, the
// second's also rescaled on the raw extremes.
void prepare(const TrimmedSweep& sweep, Workspace& work, Prepared& p) {
    const FirstPass f = first_pass(sweep, work, p);
    const std::size_t n = f.at.size();
    work.averaged.resize(2 * n);
    double* const amp_first = work.averaged.data();
    double* const phi_first = amp_first + n;
    // The second pass's cutoffs follow from counts on the first pass's
    // result, yet each pass is bound by the latency of its recursion, not by
    // its width: where four lanes cost what two do, the second pass runs
    // beside the first on the cutoffs of guessed counts (the last sweep's,
    // when they held over the sweep before) and is kept when the counts give
    // those very cutoffs (the same filter, so the same bits).
    const signal::PairJob guess = second_job(f, {work.second_counts[0], work.second_counts[1]}, p);
    const bool guessed =
        work.second_counts_held &&
        signal::lowpass_average3_two_pairs_into(f.at, f.pt, 3, {f.amp_c1, f.phi_c1, amp_first, phi_first}, guess,
                                                work.filtered);
    if (!guessed)
        signal::lowpass_average3_pair_into(f.at, f.amp_c1, f.pt, f.phi_c1, 3, work.filtered, amp_first, phi_first);
    const auto counts = second_counts(amp_first, phi_first, n, work);
    keep_guess(counts, counts == std::pair{work.second_counts[0], work.second_counts[1]}, work);
    const signal::PairJob second = second_job(f, counts, p);
    if (guessed && second.cutoff0 == guess.cutoff0 && second.cutoff1 == guess.cutoff1) return;
    signal::lowpass_average3_pair_into(f.at, second.cutoff0, f.pt, second.cutoff1, 3, work.filtered, second.out0,
                                       second.out1, second.rescale);
}

void prepare(std::span<const double> x, std::span<const double> amp, std::span<const double> phi,
             Workspace& work, Prepared& p) {
    prepare(trim_sweep(x, amp, phi, Prepared::trim_ratio), work, p);
}

// Each smoothing of the two sweeps in one run over four lanes: the first
// smoothings together, then (their counts known) the second ones.
bool prepare_two(const TrimmedSweep (&sweeps)[2], Workspace& work, Prepared (&out)[2]) {
    if (!side_by_side(sweeps)) return false;
    const FirstPass f0 = first_pass(sweeps[0], work, out[0]);
    const FirstPass f1 = first_pass(sweeps[1], work, out[1]);
    const std::size_t n = f0.at.size();
    work.averaged.resize(4 * n);
    double* const first = work.averaged.data();  // amp0, phi0, amp1, phi1
    if (!signal::lowpass_average3_two_pairs_into(f0.at, f0.pt, f1.at, f1.pt, 3,
                                                 {f0.amp_c1, f0.phi_c1, first, first + n},
                                                 {f1.amp_c1, f1.phi_c1, first + 2 * n, first + 3 * n}, work.filtered))
        return false;
    const auto counts0 = second_counts(first, first + n, n, work);
    const auto counts1 = second_counts(first + 2 * n, first + 3 * n, n, work);
    if (!signal::lowpass_average3_two_pairs_into(f0.at, f0.pt, f1.at, f1.pt, 3, second_job(f0, counts0, out[0]),
                                                 second_job(f1, counts1, out[1]), work.filtered))
        return false;
    // The guess for the sweep after, as prepare leaves it.
    keep_guess(counts1, counts0 == counts1, work);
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
    const auto& as = v.amp_smooth_norm;
    const auto& p = v.phi_smooth_norm;

    if (n < 2) signal::gradient(an);  // throws the usual too-short error
    std::vector<std::size_t> searched;
    if (!v.amp_minima) searched = prominent_extrema(an, false, work.peaks);
    const std::vector<std::size_t>& candidates = v.amp_minima ? *v.amp_minima : searched;
    if (candidates.empty()) return result;
    for (const std::size_t idx : candidates)
        if (idx == 0 || idx + 1 >= n) throw IndexError("amplitude minimum " + std::to_string(idx) + " lies on the edge of the sweep");

    const long long half = std::max(static_cast<long long>(0.15 * static_cast<double>(n)), 5LL);
    const double amp_height = value_range(as);
    const double amp_height_ori = value_range(an);
    const double smooth_ratio =
        amp_height_ori > amp_height ? amp_height / amp_height_ori : amp_height_ori / amp_height;

    // A candidate that passed, with what its confidence is made of: that is
    // worked out only for the row that each anchor keeps.
    struct Record {
        std::size_t idx, anchor;
        std::size_t nl, nr, left_sum, right_sum;  // flank lengths; climbs on the smoothed trace
        double slope_norm;
        double lhr, rhr, lhor, rhor;  // flank heights, smoothed and raw, over the raw range
    };
    std::vector<Record> records;

    // Everything a candidate looks up in a monotonic run or a list of minima
    // is found once per sweep, so a candidate costs the same whatever the
    // sweep's length.
    //
    // Monotonic runs of the smoothed phase: how many steps in a row, going
    // left from i (right from i), keep falling or keep rising (see run_left).
    // A zero step counts for both; NaN stops every run.
    // Six tables of n counts that start at 0: four of runs, two of slots.
    std::uint32_t* const fall_l = work.zeroed_counts(n, 6);
    std::uint32_t* const rise_l = fall_l + n;
    std::uint32_t* const fall_r = rise_l + n;
    std::uint32_t* const rise_r = fall_r + n;
    const auto falls_left = [&](std::size_t i) { return p[i - 1] - p[i] >= 0.0; };
    const auto rises_left = [&](std::size_t i) { return p[i - 1] - p[i] <= 0.0; };
    const auto falls_right = [&](std::size_t i) { return p[i + 1] - p[i] <= 0.0; };
    const auto rises_right = [&](std::size_t i) { return p[i + 1] - p[i] >= 0.0; };
    // Neighbouring candidates often share their stretch; the last fit made
    // from each start is kept.
    struct StretchFit {
        std::size_t end;
        double slope;
    };
    std::vector<StretchFit> stretch_fits;
    std::uint32_t* const stretch_of = rise_r + n;  // 1 + position in stretch_fits; 0: none yet

    // Strict minima of the smoothed amplitude, ascending.
    std::vector<std::size_t> smooth_minima;
    if (!minima) smooth_minima = signal::strict_local_minima(v.amp_smooth);

    // The climb from an anchor to the top of each flank, once per anchor.
    struct Climb {
        double left_height = 0.0, right_height = 0.0;
        std::size_t left_sum = 0, right_sum = 0;
        bool has_left = false, has_right = false;
        std::size_t left_index = 0, right_index = 0;
    };
    std::vector<Climb> climbs;
    std::uint32_t* const climb_of = stretch_of + n;  // 1 + position in climbs; 0: not climbed yet
    const auto climb_from = [&](std::size_t anchor) -> const Climb& {
        if (climb_of[anchor]) return climbs[climb_of[anchor] - 1];
        Climb c;
        for (std::size_t l = anchor; l >= 1; --l) {
            const double d = as[l - 1] - as[l];
            if (!(d >= 0.0)) break;
            c.left_height += d;
            ++c.left_sum;
            c.left_index = l - 1;
            c.has_left = true;
        }
        for (std::size_t r = anchor; r + 2 <= n; ++r) {
            const double d = as[r + 1] - as[r];
            if (!(d >= 0.0)) break;
            c.right_height += d;
            c.right_index = r + 1;
            ++c.right_sum;
            c.has_right = true;
        }
        climbs.push_back(c);
        climb_of[anchor] = static_cast<std::uint32_t>(climbs.size());
        return climbs.back();
    };

    // How closely the stretch of monotonic smoothed phase through a
    // candidate (at least its two neighbours) stands at +-90 degrees.
    const auto phase_slope_norm = [&](std::size_t idx) {
        const std::size_t tl = idx - 1, tr = std::min(n - 1, idx + 1);
        const bool falling = p[tl] > p[tr];
        const std::size_t run_l =
            falling ? run_left(fall_l, idx, falls_left) : run_left(rise_l, idx, rises_left);
        const std::size_t run_r =
            falling ? run_right(fall_r, idx, n, falls_right) : run_right(rise_r, idx, n, rises_right);
        const std::size_t start = run_l > 0 ? idx - run_l : tl;
        const std::size_t end = run_r > 0 ? idx + run_r : tr;
        if (!stretch_of[start] || stretch_fits[stretch_of[start] - 1].end != end) {
            stretch_fits.push_back(
                {end, signal::line_slope(xn.subspan(start, end - start + 1), p.subspan(start, end - start + 1))});
            stretch_of[start] = static_cast<std::uint32_t>(stretch_fits.size());
        }
        const double angle_phase = signal::slope_angle_deg(stretch_fits[stretch_of[start] - 1].slope);
        double slope_norm = 0.0;  // also for a horizontal or non-finite line
        if (angle_phase > 0.0) {
            const double d = angle_phase - 90.0;
            slope_norm = std::exp(-(d * d) / 800.0);
        } else if (angle_phase < 0.0) {
            const double d = angle_phase + 90.0;
            slope_norm = std::exp(-(d * d) / 800.0);
        }
        return slope_norm;
    };

    for (const std::size_t idx : candidates) {
        if (!(signal::curvature_exceeds(an, idx, min_sharpness))) continue;

        // Anchor: the nearest strict minimum of the smoothed amplitude inside
        // the window (both neighbours inside too); the lower index on ties.
        const long long lidx = static_cast<long long>(idx);
        const long long ts = std::max(0LL, lidx - half);
        const long long te = std::min(static_cast<long long>(n), lidx + half + 1);
        const auto inside = [&](long long i) { return i >= ts + 1 && i <= te - 2; };
        long long found = -1;
        if (minima) {
            // Nearest of the supplied minima, the first listed on equal distance.
            long long best = -1;
            for (const long long k : minima(v.amp_smooth.subspan(static_cast<std::size_t>(ts),
                                                                 static_cast<std::size_t>(te - ts)))) {
                const long long at = ts + k;
                if (at < 0 || at >= static_cast<long long>(n))
                    throw IndexError("local minimum index " + std::to_string(k) + " lies outside the sweep");
                const long long d = std::llabs(at - lidx);
                if (best < 0 || d < best) {
                    best = d;
                    found = at;
                }
            }
        } else {
            const auto right = std::lower_bound(smooth_minima.begin(), smooth_minima.end(), idx);
            const auto at = [](auto it) { return static_cast<long long>(*it); };
            const long long r = right != smooth_minima.end() && inside(at(right)) ? at(right) : -1;
            const long long l =
                right != smooth_minima.begin() && inside(at(std::prev(right))) ? at(std::prev(right)) : -1;
            if (l >= 0 && (r < 0 || lidx - l <= r - lidx)) found = l;
            else found = r;
        }
        if (found < 0) continue;
        const std::size_t anchor = static_cast<std::size_t>(found);

        const Climb& climb = climb_from(anchor);

        // Flanks from the candidate outwards to the tops, on the raw trace.
        std::size_t nl = 0, nr = 0;
        double left_height_ori = 0.0, right_height_ori = 0.0;
        if (climb.has_left && climb.left_index < idx) {
            nl = idx - climb.left_index + 1;
            left_height_ori = an[climb.left_index] - an[idx];
        }
        if (climb.has_right && climb.right_index > idx) {
            nr = climb.right_index - idx + 1;
            right_height_ori = an[climb.right_index] - an[idx];
        }

        Record r{idx, anchor, nl, nr, climb.left_sum, climb.right_sum, 0.0,
                 climb.left_height / amp_height_ori, climb.right_height / amp_height_ori,
                 left_height_ori / amp_height_ori, right_height_ori / amp_height_ori};
        const double left_height = climb.left_height, right_height = climb.right_height;
        const double lhr = r.lhr, rhr = r.rhr, lhor = r.lhor, rhor = r.rhor;
        const double left_abs = left_height < left_height_ori ? left_height / left_height_ori
                                                              : left_height_ori / left_height;
        const double right_abs = right_height < right_height_ori ? right_height / right_height_ori
                                                                 : right_height_ori / right_height;

        const bool amp_condition = left_abs > 0.4 || right_abs > 0.4;
        const bool amp_condition2 = left_abs > 0.35 || right_abs > 0.35;
        const bool t1 = (lhr > 0.5 || lhor > 0.5) && (rhr >= 0.05 || rhor >= 0.05);
        const bool t2 = (rhr > 0.5 || rhor > 0.5) && (lhr >= 0.05 || lhor >= 0.05);
        const bool t3 = (lhr > 0.9 || lhor > 0.9) && (rhr >= 0.0 || rhor >= 0.0);
        const bool t4 = (rhr > 0.9 || rhor > 0.9) && (lhr >= 0.0 || lhor >= 0.0);
        const bool condition1 = nl > 0 && nr > 0 && (t1 || t2 || t3 || t4) && smooth_ratio > 0.45 &&
                                amp_condition;
        const bool u1 = (lhr >= 0.1 || lhor >= 0.1) && (rhr >= 0.0 || rhor >= 0.0);
        const bool u2 = (rhr >= 0.1 || rhor >= 0.1) && (lhr >= 0.0 || lhor >= 0.0);
        // The phase's slope is fitted only where it can matter: for the second
        // condition, and for the confidence of a kept row.
        const bool condition2_but_slope = nl > 0 && nr > 0 && (u1 || u2) && smooth_ratio > 0.35 && amp_condition2;
        if (!(condition1 || condition2_but_slope)) continue;
        r.slope_norm = phase_slope_norm(idx);
        if (!(condition1 || r.slope_norm >= 0.9)) continue;
        records.push_back(r);
    }
    if (records.empty()) return result;

    // Spacing: a record too close to the last one kept is dropped.
    const auto selected = [&](const Record& r) { return static_cast<long long>(r.idx) + v.offset; };
    const long long thred = static_cast<long long>(0.01 * static_cast<double>(n));
    std::vector<Record> spaced{records.front()};
    for (std::size_t i = 1; i < records.size(); ++i)
        if (std::llabs(selected(records[i]) - selected(spaced.back())) >= thred) spaced.push_back(records[i]);

    // One row per anchor (lowest raw amplitude, first on ties), by anchor.
    std::vector<Record> per_anchor;
    for (const std::size_t i : lowest_per_key(
             spaced.size(), [&](std::size_t k) { return spaced[k].anchor; },
             [&](std::size_t k) { return v.amp[spaced[k].idx]; }))
        per_anchor.push_back(spaced[i]);

    // A row's confidence: the steepness of its flanks' lines, the phase's
    // slope and the flanks' heights.
    std::vector<double> fl_x, fl_y;  // reused across rows
    const auto confidence = [&](const Record& r) {
        const std::size_t idx = r.idx;
        // Points of a flank counted from the candidate: the left one runs
        // backwards through the sweep.
        const auto left_x = [&](std::size_t k) { return xn[idx - k]; };
        const auto right_x = [&](std::size_t k) { return xn[idx + k]; };
        const auto fit_len = [](std::size_t count, double sum_ratio, auto fx) {
            if (count <= 5) return count;
            const double c = static_cast<double>(count);
            std::size_t l1, l2;
            if (sum_ratio >= 0.4) {
                l1 = std::max(static_cast<std::size_t>(std::ceil(c / 8.0)), std::size_t{5});
                l2 = std::max(static_cast<std::size_t>(std::ceil(c / 4.0)), std::size_t{5});
            } else {
                l1 = std::max(static_cast<std::size_t>(std::ceil(c / 2.0)), std::size_t{2});
                l2 = std::max(static_cast<std::size_t>(std::ceil(c / 4.0)), std::size_t{2});
            }
            return fx(l1 - 1) > fx(l2 - 1) ? l1 : l2;
        };
        const double left_sum_ratio = static_cast<double>(r.left_sum) / static_cast<double>(n);
        const double right_sum_ratio = static_cast<double>(r.right_sum) / static_cast<double>(n);
        const std::size_t len_l = fit_len(r.nl, left_sum_ratio, left_x);
        const std::size_t len_r = fit_len(r.nr, right_sum_ratio, right_x);
        fl_x.clear();
        fl_y.clear();
        for (std::size_t k = 0; k < len_l; ++k) {
            fl_x.push_back(xn[idx - k]);
            fl_y.push_back(an[idx - k]);
        }
        const double angle_left = signal::slope_angle_deg(signal::line_slope(fl_x, fl_y));
        const double angle_right =
            signal::slope_angle_deg(signal::line_slope(xn.subspan(idx, len_r), an.subspan(idx, len_r)));
        // A flank whose line cannot be fitted scores nothing.
        const double conf_right = std::isnan(angle_right) ? 0.0 : signal::logistic(angle_right, 0.2, 20.0);
        const double conf_left = std::isnan(angle_left) ? 0.0 : signal::logistic(-angle_left, 0.2, 20.0);
        const double sharpness_norm = (conf_left + conf_right) / 2.0;
        const double lhc = signal::logistic(r.lhr, 10.0, 0.3);
        const double rhc = signal::logistic(r.rhr, 10.0, 0.3);
        const double lhoc = signal::logistic(r.lhor, 10.0, 0.3);
        const double rhoc = signal::logistic(r.rhor, 10.0, 0.3);
        const double left_final = lhoc > lhc ? lhoc : lhc;
        const double right_final = rhoc > rhc ? rhoc : rhc;
        const double height_norm = (left_final + right_final) / 2.0;
        return sharpness_norm * r.slope_norm * height_norm;
    };

    // The most confident row; the smaller anchor on ties.
    std::size_t best = 0;
    double best_confidence = confidence(per_anchor[0]);
    bool have = !std::isnan(best_confidence);
    for (std::size_t i = 1; i < per_anchor.size(); ++i) {
        const double c = confidence(per_anchor[i]);
        if (!std::isnan(c) && (!have || c > best_confidence)) {
            best = i;
            best_confidence = c;
            have = true;
        }
    }
    result.index.push_back(selected(per_anchor[best]));
    result.confidence.push_back(best_confidence);
    result.frequency.push_back(v.x[per_anchor[best].idx]);
    return result;
}

}  // namespace vantrel::s21::single

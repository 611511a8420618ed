#pragma once
// Sweep preparation shared by the single- and multi-dip S21 detectors.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "vantrel/signal/peaks.hpp"
#include "vantrel/signal/stats.hpp"

namespace vantrel::s21 {

// Half-open sample range [start, stop) kept after trimming flat edges.
struct EdgeTrim {
    std::size_t start = 0;
    std::size_t stop = 0;
};

// Cuts a leading run of exactly equal values y[0..k] when k is at least
// int(n * threshold_ratio), and likewise a trailing run; when the two cuts
// meet or cross, nothing is cut. Only y decides.
EdgeTrim trim_flat_edges(std::span<const double> y, double threshold_ratio);

// The three arrays of a sweep cut to the range that trimming amp keeps.
// Throws ValueError unless x, amp and phi have one length.
struct TrimmedSweep {
    EdgeTrim trim;
    std::span<const double> x, amp, phi;
};
TrimmedSweep trim_sweep(std::span<const double> x, std::span<const double> amp,
                        std::span<const double> phi, double threshold_ratio);

// One sweep as a detector takes it: frequency axis, amplitude and phase.
struct Sweep {
    std::span<const double> x, amp, phi;
};

// Whether a detector can prepare two trimmed sweeps side by side: both keep
// the same number of samples (at least two) and this CPU runs four low-pass
// lanes at once (signal::lowpass_two_sweeps_available). Only the trims
// decide, so a caller asks before preparing either phase.
bool side_by_side(const TrimmedSweep (&t)[2]);

// Phase of one sweep made ready for detection: non-finite samples set to 0,
// then unwrapped (period 2 pi) and stripped of its least-squares line.
// Zeroing only the bad samples keeps one glitch from flattening the rest of
// the sweep.
std::vector<double> prepare_phase(std::span<const double> phi);
// The same, into out (resized to len(phi)), so a caller preparing many
// sweeps reuses one buffer.
void prepare_phase_into(std::span<const double> phi, std::vector<double>& out);

// Working memory of a detector's construction: kept across its stages, and
// across the sweeps of a record, so that only the first use of each long
// buffer touches fresh memory.
struct Workspace {
    signal::PeakScratch peaks, peaks_second;  // the second for the other channel of a pair
    // The pair low-pass's working memory (its forward run, interleaved): kept
    // so that run touches no fresh pages; nothing reads it afterwards.
    std::vector<double> filtered;
    // Smoothed traces that are only counted (two sweeps' when two are
    // prepared side by side).
    std::vector<double> averaged;
    // The single detector's sharp-minimum counts of its first smoothing
    // (amplitude, phase), which set its second smoothing, on the last sweep
    // prepared with this workspace, and whether the sweep before gave the
    // same (of two prepared side by side: the second's counts, held when the
    // first's were the same): only then are they taken as the guess for the
    // next sweep (a record's sweeps often agree; unrelated ones seldom do, and
    // a wrong guess costs time, never a different result).
    std::size_t second_counts[2] = {0, 0};
    bool second_counts_held = false;
    // Scoring's per-sample tables: run lengths and slots, and phase steps.
    std::vector<std::uint32_t> counts;
    std::vector<double> steps;

    // Scoring's per-sample count tables, in `counts`: `tables` tables of n
    // counts, all 0. Returns the first.
    std::uint32_t* zeroed_counts(std::size_t n, std::size_t tables) {
        if (counts.size() < tables * n) counts.resize(tables * n);
        std::fill(counts.begin(), counts.begin() + static_cast<std::ptrdiff_t>(tables * n), 0u);
        return counts.data();
    }

    // Bytes the buffers hold on to.
    std::size_t capacity_bytes() const {
        return peaks.capacity_bytes() + peaks_second.capacity_bytes() +
               (filtered.capacity() + averaged.capacity() + steps.capacity()) * sizeof(double) +
               counts.capacity() * sizeof(std::uint32_t);
    }
};

// max - min of x from one read of it, with max_value's error for an empty x.
inline double value_range(std::span<const double> x) {
    if (x.empty()) signal::max_value(x);  // throws
    const signal::MinMax r = signal::min_max(x);
    return r.hi - r.lo;
}

// Of the rows 0..count-1, per distinct key(i) in ascending order, the row
// with the lowest y(i) (NaN only where every row of the key has NaN; the
// first row on ties), as row numbers.
template <class Key, class Y>
std::vector<std::size_t> lowest_per_key(std::size_t count, Key key, Y y) {
    std::vector<std::size_t> order(count);
    for (std::size_t i = 0; i < count; ++i) order[i] = i;
    const auto by_key = [&](std::size_t a, std::size_t b) { return key(a) < key(b); };
    // Rows mostly come in key order already, which the stable sort would keep.
    if (!std::is_sorted(order.begin(), order.end(), by_key)) std::stable_sort(order.begin(), order.end(), by_key);
    std::vector<std::size_t> out;
    for (std::size_t k = 0; k < count;) {
        std::size_t j = k, pick = order[k];
        bool have = !std::isnan(y(pick));
        for (; j < count && key(order[j]) == key(order[k]); ++j) {
            const double yj = y(order[j]);
            if (!std::isnan(yj) && (!have || yj < y(pick))) {
                pick = order[j];
                have = true;
            }
        }
        out.push_back(pick);
        k = j;
    }
    return out;
}

// Run lengths looked up where scoring needs them, not swept over the whole
// sweep: how many steps in a row hold going left from i (holds(j) for the
// step from j - 1 to j, j >= 1) or going right from i (holds(j) for the step
// from j + 1 to j, j + 2 <= n). memo holds, per sample, its run + 1, or 0
// where not known yet: a walk stops at a known run and writes every sample
// it passed, so all lookups together walk each sample at most once.
template <class Holds>
std::uint32_t run_left(std::uint32_t* memo, std::size_t i, Holds holds) {
    std::size_t j = i;
    while (j >= 1 && memo[j] == 0 && holds(j)) --j;
    // The run at j: known, or 0 (at the start, or a step that fails).
    std::uint32_t run = memo[j] != 0 ? memo[j] - 1 : 0;
    memo[j] = run + 1;
    while (j < i) memo[++j] = ++run + 1;
    return run;
}

template <class Holds>
std::uint32_t run_right(std::uint32_t* memo, std::size_t i, std::size_t n, Holds holds) {
    std::size_t j = i;
    while (j + 2 <= n && memo[j] == 0 && holds(j)) ++j;
    std::uint32_t run = memo[j] != 0 ? memo[j] - 1 : 0;
    memo[j] = run + 1;
    while (j > i) memo[--j] = ++run + 1;
    return run;
}

// Number of local minima (peaks_max == false) or maxima (true) of v whose
// prominence is at least a tenth of the population standard deviation of v
// and whose curvature is strictly above min_sharpness. Throws ValueError for
// fewer than two samples.
std::size_t sharp_extrema_count(std::span<const double> v, bool maxima, double min_sharpness);
std::size_t sharp_extrema_count(std::span<const double> v, bool maxima, double min_sharpness,
                                signal::PeakScratch& scratch);

// The extrema that count starts from: local minima (maxima == false) or
// maxima of v whose prominence is at least a tenth of the population
// standard deviation of v, ascending. Scoring searches the same list.
std::vector<std::size_t> prominent_extrema(std::span<const double> v, bool maxima);
std::vector<std::size_t> prominent_extrema(std::span<const double> v, bool maxima, signal::PeakScratch& scratch);
std::size_t sharp_count_of(std::span<const double> v, std::span<const std::size_t> extrema, double min_sharpness);
// prominent_extrema of two sequences (the amplitude and phase of a sweep), the
// same lists, their searches run side by side in work's two peak scratches.
signal::ProminentPair prominent_extrema_pair(std::span<const double> v0, std::span<const double> v1, bool maxima,
                                             Workspace& work);

// Strict local minima of a window of the smoothed amplitude, as indices into
// the window. Scoring uses its own search unless a caller supplies one (a
// detector subclass that redefines the search).
using MinimaFinder = std::function<std::vector<long long>(std::span<const double>)>;

// Outcome of one detector run: indices into the untrimmed sweep, confidences
// and frequencies, in matching order.
struct Dips {
    std::vector<long long> index;
    std::vector<double> confidence;
    std::vector<double> frequency;
};

}  // namespace vantrel::s21

#pragma once
// Peak and minimum search in one-dimensional sequences.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "vantrel/common/vmath.hpp"

namespace vantrel::signal {

// Local maxima: a sample strictly above its left neighbour, followed by a run
// of exactly equal samples and then a strictly lower one. A flat top is
// reported once at its lower middle index; the end samples never qualify.
// Comparisons with NaN are false.
std::vector<std::size_t> local_maxima(std::span<const double> x);

// Prominence of each peak: its height minus the higher of the lowest values
// met walking left and right until a strictly higher sample or the end.
std::vector<double> peak_prominences(std::span<const double> x, std::span<const std::size_t> peaks);

// Local maxima whose prominence is at least min_prominence (a NaN threshold
// keeps none), in increasing index order.
std::vector<std::size_t> find_peaks_prominence(std::span<const double> x, double min_prominence);

// find_peaks_prominence of -x, without the negated copy: local minima of x.
std::vector<std::size_t> find_valleys_prominence(std::span<const double> x, double min_prominence);

// Working memory of the two searches above: a caller that searches several
// long sequences in a row keeps one and passes it each time, so the searches
// after the first touch no fresh memory.
struct PeakScratch {
    std::vector<std::size_t> peaks, stack_peak;
    std::vector<double> gap_min, height, side, stack_h, stack_gap, stack_left;

    // Bytes the buffers hold on to.
    std::size_t capacity_bytes() const {
        return (peaks.capacity() + stack_peak.capacity()) * sizeof(std::size_t) +
               (gap_min.capacity() + height.capacity() + side.capacity() + stack_h.capacity() + stack_gap.capacity() +
                stack_left.capacity()) *
                   sizeof(double);
    }
};
std::vector<std::size_t> find_peaks_prominence(std::span<const double> x, double min_prominence,
                                               PeakScratch& scratch);
std::vector<std::size_t> find_valleys_prominence(std::span<const double> x, double min_prominence,
                                                 PeakScratch& scratch);

// find_peaks_prominence (find_valleys_prominence) of two sequences, the same
// lists, with the prominence walks of both run in one loop (each sequence
// with its own scratch): the walks are chains of dependent steps, and two
// sequences' chains overlap. Passing one scratch for both is allowed and
// gives the same lists, the two searches then running one after the other.
struct ProminentPair {
    std::vector<std::size_t> first, second;
};
ProminentPair find_peaks_prominence_pair(std::span<const double> x0, double min0, std::span<const double> x1,
                                         double min1, PeakScratch& scratch0, PeakScratch& scratch1);
ProminentPair find_valleys_prominence_pair(std::span<const double> x0, double min0, std::span<const double> x1,
                                           double min1, PeakScratch& scratch0, PeakScratch& scratch1);

// Indices 1 <= i <= n-2 with x[i] strictly below both neighbours, increasing.
std::vector<std::size_t> strict_local_minima(std::span<const double> x);

// Prominences with the bases of SciPy's peak_prominences (no window): each
// side is walked from the peak while samples are not higher than the peak;
// the base is the first lowest sample met. A NaN stops the walk.
struct PeakProminences {
    std::vector<double> prominence;
    std::vector<std::size_t> left_base, right_base;
};
PeakProminences peak_prominences_with_bases(std::span<const double> x, std::span<const std::size_t> peaks);

// Widths in samples at prominence * rel_height below each peak, between
// linearly interpolated crossings bounded by the bases (SciPy's peak_widths).
// Throws ValueError for a negative rel_height; a NaN one gives widths of 0.
std::vector<double> peak_widths(std::span<const double> x, std::span<const std::size_t> peaks,
                                const PeakProminences& prom, double rel_height);

// A closed interval condition on a peak property; an absent bound is open.
struct Bounds {
    std::optional<double> min, max;
    bool admits(double v) const { return (!min || *min <= v) && (!max || v <= *max); }
};

// SciPy's find_peaks restricted to its prominence and width conditions:
// local maxima (plateaus at their lower middle), kept when their prominence
// lies in `prominence`, then when their width at rel_height lies in `width`.
// Bounds compare inclusively; a NaN property fails every bound.
std::vector<std::size_t> find_peaks(std::span<const double> x, std::optional<Bounds> prominence,
                                    std::optional<Bounds> width, double rel_height = 0.5);

// Automatic multiscale peak detection: samples that are strict local maxima
// (against the samples k away on both sides) at every scale k = 1..L, L being
// the scale with the most maxima (the smallest of equals). Ascending; the end
// samples never qualify; NaN compares false. Cost grows as n^2 / 4.
std::vector<std::size_t> ampd_peaks(std::span<const double> x);

// Which sample of a flat top a threshold search reports.
enum class PeakEdge { strict, rising, falling, both, none };

// Threshold peak search: samples where the signal rises then stops rising
// (`edge` picks flat-top handling), never the end samples nor a NaN sample or
// its neighbours; then filtered by height >= mph (when given), by the smaller
// drop to either neighbour >= threshold (when threshold > 0), and by a
// minimum distance: from the highest down, each kept peak removes the
// candidates within mpd samples (inclusive), only strictly lower ones when
// kpsh. `valley` searches the negated signal. Ascending indices.
std::vector<std::size_t> threshold_peaks(std::span<const double> x, std::optional<double> mph, double mpd,
                                         double threshold, PeakEdge edge, bool kpsh, bool valley);

// The rises and falls of 64 neighbour steps, as the peak searches scan them:
// bit j of `rise` is x[j] < x[j + 1], of `fall` x[j] > x[j + 1] (j < 64, so
// x[0..64] is read); a tie or a NaN sets neither. One copy per instruction
// set, chosen at load time; every copy sets the same bits.
namespace detail {
struct StepBits {
    std::uint64_t rise, fall;
};
using StepBitsFn = StepBits (*)(const double* x);
StepBitsFn step_bits();  // the copy this CPU runs
// A given copy; avx2 only where vmath::detail::has_avx2() holds.
StepBitsFn step_bits_for(vmath::detail::Isa isa);
}  // namespace detail

}  // namespace vantrel::signal

#pragma once
// Row-by-row resonance dip search of a power sweep: every power row is
// trimmed, smoothed and searched for its first clear dip, which is scored by
// the depth of the dip in amplitude and by the phase step through it.
//
// Maps are taken power row first (P x F, row-major): row j holds the
// frequency trace measured at power j.
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace vantrel::powershift {

// Kept stretch [offset, offset + count) of a row after its flat end runs are
// cut. A run of two or more samples with zero steps between them (equal
// infinities are not such a run) at an end is removed whole, including its
// last sample, when its pair count reaches int(n * threshold_ratio); the
// first differing sample stays. An all-equal
// row keeps only its last sample. Empty rows give {0, 0}; rows of one sample
// are kept as they are. Throws ValueError when n * threshold_ratio is not
// finite (for rows of two or more samples).
struct Trim {
    std::size_t offset = 0;
    std::size_t count = 0;
};
Trim trim_edges(std::span<const double> y, double threshold_ratio = 0.0);

// Fourth-order Butterworth low-pass at half the Nyquist frequency, run
// forward and backward; rows under 16 samples are lengthened with their last
// sample first. Throws IndexError for an empty row.
std::vector<double> smooth(std::span<const double> y);

// Phase map (P x F) made ready for scoring: each frequency's series over
// power is unwrapped (period 2 pi), NaN and infinities (which unwrapping
// spreads to every later power) become 0, and the least-squares line over
// the power index is removed. Returns a P x F row-major map.
std::vector<double> prepare_phase(std::span<const double> phi, std::size_t powers, std::size_t freqs);

// Index of the dip examined in a smoothed row: the first minimum whose
// prominence reaches a tenth of the row's population standard deviation
// (flat bottoms at their lower middle sample, end samples never), kept only
// when its absolute z-score is at least 1. -1 when there is none.
long long dip_candidate(std::span<const double> amp_smooth);

// Confidence of the dip at idx (1 <= idx <= n - 2) of a trimmed row, or
// nothing when the dip is refused. phi_cut and x_cut are the min-max
// normalised three-sample windows of the phase and frequency around idx.
// The dip is kept when its phase and amplitude steps each exceed half of
// their row's range and the amplitude range exceeds 10. A window whose slope
// is undefined (equal phases or equal frequencies) scores as a flat slope.
// Throws ValueError for rows of different lengths or idx out of range.
std::optional<double> score_dip(std::span<const double> amp_smooth, std::span<const double> phase,
                                std::size_t idx, std::span<const double> phi_cut,
                                std::span<const double> x_cut);

// Whole search over a sweep: freq has F values; amp and phase are P x F
// row-major maps (phase raw, in radians). Returns one (row, column, confidence)
// per accepted dip in row order, the column counted in the untrimmed axis.
// Throws ValueError when the map sizes do not match P x F, IndexError for an
// empty frequency axis with P >= 1.
struct Dips {
    std::vector<long long> rows;
    std::vector<long long> cols;
    std::vector<double> confidence;
};
Dips detect_dips(std::span<const double> freq, std::span<const double> amp, std::span<const double> phase,
                 std::size_t powers);

}  // namespace vantrel::powershift

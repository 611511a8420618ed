#pragma once
// Scoring of the candidate peaks of one spectroscopy sweep.
#include <cstddef>
#include <span>
#include <vector>

namespace vantrel::spectroscopy {

struct PeakScores {
    std::vector<double> confidence;      // in [0, 1], one per candidate
    std::vector<double> mean_cut_width;  // >= 0, in the unit of x
};

// Confidence of each candidate peak of `amp` (indices into amp, any order,
// usually interior samples) from its width, its height above the noise and
// its signal-to-noise ratio, and its width where its flanks cross the noise
// mean.
// Noise: the samples outside every candidate's window [idx - 5, idx + 5),
// cut at their 95th percentile; mean and interquartile range / 1.5 (1 when
// the range is 0). Widths are magnitudes, so a descending axis scores like
// the ascending one. A candidate at an end sample whose amplitude lies below
// the noise mean keeps its cut at that sample. The candidates are then
// weighed against each other (relative size, crowding, dominance, height).
// NaN samples take no part in the noise estimate (none left: as if every
// sample lay in a window); elsewhere they follow IEEE comparisons, so a walk
// stops at them. Throws IndexError when a candidate lies outside amp or a
// walk reads beyond the end of x.
PeakScores width_confidence(std::span<const double> x, std::span<const double> amp,
                            std::span<const long long> peaks);

}  // namespace vantrel::spectroscopy

#pragma once
// Peak and minimum search in one-dimensional sequences.
#include <cstddef>
#include <span>
#include <vector>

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

// Indices 1 <= i <= n-2 with x[i] strictly below both neighbours, increasing.
std::vector<std::size_t> strict_local_minima(std::span<const double> x);

}  // namespace vantrel::signal

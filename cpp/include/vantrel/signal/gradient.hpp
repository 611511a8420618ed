#pragma once
// Finite differences at unit sample spacing.
#include <span>
#include <vector>

namespace vantrel::signal {

// Central differences (v[i+1] - v[i-1]) / 2 inside, one-sided first
// differences at both ends. Throws ValueError for fewer than two samples.
std::vector<double> gradient(std::span<const double> v);

// Curvature magnitude |v''| / (1 + v'^2)^1.5 with both derivatives taken by
// gradient(). Throws ValueError for fewer than two samples.
std::vector<double> curvature(std::span<const double> v);

// curvature(v)[i] alone, computed with the same operations (so bit for bit
// equal) in constant time. Requires len(v) >= 2 and i < len(v).
double curvature_at(std::span<const double> v, std::size_t i);

// curvature_at(v, i) > threshold, with the power only evaluated when cheap
// bounds leave the answer open (the answer is always the same).
bool curvature_exceeds(std::span<const double> v, std::size_t i, double threshold);

}  // namespace vantrel::signal

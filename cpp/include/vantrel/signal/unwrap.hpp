#pragma once
// Phase unwrapping.
#include <numbers>
#include <span>
#include <vector>

namespace vantrel::signal {

// Removes jumps of at least discont between neighbouring samples by adding
// multiples of period to that sample and all later ones, so that every step
// lies within +-period/2. A discont below period/2 acts as period/2. A step
// of exactly -period/2 after correction becomes +period/2 when the raw step
// was positive. A non-finite sample turns it and every later sample NaN.
std::vector<double> unwrap(std::span<const double> p, double discont = std::numbers::pi,
                           double period = 2.0 * std::numbers::pi);
// unwrap of p, written over p.
void unwrap_in_place(std::span<double> p, double discont = std::numbers::pi, double period = 2.0 * std::numbers::pi);

}  // namespace vantrel::signal

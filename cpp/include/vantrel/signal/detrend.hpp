#pragma once
// Removal of a least-squares constant or straight line from a sequence.
#include <span>
#include <vector>

namespace vantrel::signal {

enum class DetrendType { linear, constant };

// x minus its least-squares straight line over the sample index (linear)
// or minus its mean (constant). Sequences of fewer than two samples have a
// zero residual under the linear fit. A non-finite sample makes every
// output sample NaN (linear) or follows IEEE arithmetic (constant).
std::vector<double> detrend(std::span<const double> x, DetrendType type = DetrendType::linear);
// detrend of x, written over x.
void detrend_in_place(std::span<double> x, DetrendType type = DetrendType::linear);

}  // namespace vantrel::signal

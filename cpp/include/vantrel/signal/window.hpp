#pragma once
// Named spectral windows, as scipy.signal.get_window builds them: `periodic`
// gives the DFT-even form (the window of n + 1 points without its last one).
#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace vantrel::signal {

// `params` holds the window's parameters (kaiser beta, gaussian std, ...).
// Throws ValueError for an unknown name or a missing parameter.
std::vector<double> get_window(std::string_view name, std::span<const double> params, std::size_t n,
                               bool periodic = true);

}  // namespace vantrel::signal

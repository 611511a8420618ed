#pragma once
// Gaussian smoothing with the boundary handling, kernel and rounding of
// SciPy's ndimage.gaussian_filter, so smoothed data agree with it to the last
// bits where the order of operations allows.
#include <cstddef>
#include <span>
#include <vector>

namespace vantrel::signal {

// How each pass's result is stored before the next axis reads it: the
// filtered array keeps the caller's element type, and for integer or float32
// data the intermediate rounding changes the final values.
enum class GaussianStore { float64, float32, truncate_to_integer };

// Kernel radius int(truncate * sigma + 0.5). Throws ValueError when sigma or
// truncate is not finite or the kernel would not fit in memory.
std::size_t gaussian_radius(double sigma, double truncate = 4.0);

// The normalised weights exp(-x^2 / (2 sigma^2)) for x = -radius..radius,
// divided by their (pairwise) sum.
std::vector<double> gaussian_kernel1d(double sigma, std::size_t radius);

// Row-major array of the given shape smoothed along every axis in turn
// (axis 0 first) with a Gaussian of standard deviation `sigma` samples.
// Boundary: mirrored about the half-sample edge (d c b a | a b c d | d c b a),
// repeating for lines shorter than the kernel. An axis is left alone when
// sigma <= 1e-15 (so 0, negative and NaN sigma return the data unchanged).
// NaN spreads over the kernel's reach. Throws ValueError when the data size
// does not match the shape.
std::vector<double> gaussian_filter(std::span<const double> data, std::span<const std::size_t> shape,
                                    double sigma, double truncate = 4.0,
                                    GaussianStore store = GaussianStore::float64);

}  // namespace vantrel::signal

#pragma once
// Cubic spline interpolation with not-a-knot ends (the interpolant of
// scipy.interpolate.interp1d with kind "cubic").
#include <cstddef>
#include <span>
#include <vector>

namespace vantrel::signal {

class CubicSpline {
public:
    // x need not be sorted; it must hold at least four distinct positions.
    CubicSpline(std::span<const double> x, std::span<const double> y);
    double operator()(double t) const;
    std::vector<double> operator()(std::span<const double> t) const;

private:
    std::vector<double> x_, y_, slope_;
};

// NumPy's linspace with both ends included.
std::vector<double> linspace(double start, double stop, std::size_t num);

}  // namespace vantrel::signal

#pragma once
// Separation and readout threshold of the two single-shot clouds of a qubit.
#include <array>
#include <complex>
#include <cstddef>
#include <span>
#include <vector>

namespace vantrel::spectroscopy {

// Shots as points of the IQ plane.
struct Cloud {
    std::span<const double> re, im;
};

// 1 - exp(-D / 5), D the Mahalanobis distance between the cloud means under
// the plain average of the two sample covariances (divisor n - 1), clamped to
// [0, 1] with NaN passed through. A cloud of fewer than two shots gives NaN.
// Throws ValueError "Singular matrix" when the pooled covariance is exactly
// singular, ValueError when re and im of a cloud differ in length.
double separation_score(Cloud s0, Cloud s1);

// Readout threshold of two clouds: both are rotated by -phi, phi the angle of
// the line from the state-0 mean to the state-1 mean, so the signal
// coordinate (real part after rotation) separates them and the idle
// coordinate (imaginary part) does not. The threshold lies where the
// empirical distribution of state 0 exceeds that of state 1 the most (the
// first such place, midway to the next shot).
struct ThresholdInfo {
    double threshold = 0.0, phi = 0.0;
    std::vector<double> signal0, signal1, idle0, idle1;
    std::complex<double> center0, center1;  // cloud means in the IQ plane
    // 2 x 7, row-major. Columns: centre 0 (signal, idle), centre 1 (signal,
    // idle), ellipse 0 semi-axes (major, minor), ellipse 1 semi-axes, spread
    // of state 0 (signal, idle), spread of state 1, ellipse angles relative to
    // phi (state 0, state 1). Semi-axes and spreads are standard deviations.
    std::array<double, 14> params{};
    std::array<double, 2> std{};  // signal-coordinate spread of each state
    // Cumulative curves on an even grid of the signal coordinate: state 0,
    // state 1 and their difference.
    std::vector<double> cdf_x, cdf0, cdf1, cdf_diff;
    double fidelity = 0.0;  // the greatest difference of the two curves
};

// Throws ValueError for an empty cloud, a non-finite shot or mismatched
// lengths. `grid` is the number of points of the cumulative curves (>= 2).
ThresholdInfo threshold_info(Cloud s0, Cloud s1, std::size_t grid = 201);

}  // namespace vantrel::spectroscopy

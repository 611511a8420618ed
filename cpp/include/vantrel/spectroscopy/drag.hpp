#pragma once
// Fit quality and crossing rules of a DRAG scan's two polynomial fits.
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

namespace vantrel::spectroscopy {

// Mean of (y - f)^2 over the samples (divisor n); NaN for no samples.
// Throws ValueError when the lengths differ.
double mean_squared_residual(std::span<const double> y, std::span<const double> f);

// Fit confidence of fitted values f against measured y, in [0, 1] rounded to
// 4 decimals (ties to even): 0.5 x the share of samples within 5 % of the
// range of y, 0.2 x exp(-50 mean((e / r)^2)), 0.2 x the rank agreement
// ((Pearson r of sorted y and sorted f) + 1) / 2 (0 when undefined) and
// 0.1 x exp(-15 max(e) / r). A constant y (range 0) follows IEEE division:
// NaN when some error is exactly 0, otherwise at most 0.2.
// Throws ValueError when the lengths differ or there are no samples.
double fit_confidence(std::span<const double> y, std::span<const double> f);

// The window [left, right) of consecutive samples around the sample nearest
// to xc (first on ties): floor(n / 4) samples each side, shifted inwards to
// floor(n / 2) samples where it meets an end. Empty for fewer than 4 samples.
std::pair<std::size_t, std::size_t> crossing_window(std::span<const double> x, double xc);

// exp(-(a0 + 45)^2 / 200) * exp(-(a1 - 45)^2 / 200), angles in degrees.
double angle_confidence(double a0, double a1);

// Confidence that curve 0 falls and curve 1 rises through a crossing at xc:
// over a window of about half the samples around the sample nearest to xc
// (consecutive in stored order, shifted inwards at the ends), x and each
// curve are min-max normalised, a straight line is fitted to each curve, and
// the slope angles a0, a1 (degrees) score
// exp(-(a0 + 45)^2 / 200) * exp(-(a1 - 45)^2 / 200).
// 0 when the window is empty (fewer than 4 samples) or its x values are all
// equal, where no slope exists.
double crossing_confidence(std::span<const double> x, std::span<const double> y0, std::span<const double> y1,
                           double xc);

struct Crossings {
    std::vector<double> x, y, confidence;
};

// Real roots of poly0 - poly1 (coefficients highest power first) within
// [min x, max x] inclusive, in the root finder's order, with poly0's value
// there (x, y filled; confidence left empty).
Crossings crossing_points(std::span<const double> x, std::span<const double> coef0, std::span<const double> coef1);

// Real roots of poly0 - poly1 (coefficients highest power first) within
// [min x, max x] inclusive, in the root finder's order, with poly0's value
// there and the crossing confidence. Throws ValueError for mismatched
// lengths or no samples.
Crossings crossings(std::span<const double> x, std::span<const double> y0, std::span<const double> y1,
                    std::span<const double> coef0, std::span<const double> coef1);

// Everything a DRAG scan yields for one qubit: a least-squares polynomial of
// `degree` per curve with its mean squared residual and fit confidence, both
// polynomials on `grid` evenly spaced points from min x to max x, and the
// crossings with their confidences.
struct DragFit {
    std::vector<double> coef0, coef1, grid, pred0, pred1;
    double loss0 = 0.0, loss1 = 0.0, conf0 = 0.0, conf1 = 0.0;
    Crossings crossings;
};
DragFit drag_fit(std::span<const double> x, std::span<const double> y0, std::span<const double> y1, int degree,
                 std::size_t grid);

}  // namespace vantrel::spectroscopy

#pragma once
// Least-squares polynomial fit with NumPy's polyfit conventions: columns of
// the Vandermonde matrix scaled to unit norm, SVD solve with the cut-off
// len(x) * eps, coefficients highest power first.
#include <complex>
#include <span>
#include <vector>

namespace vantrel::linalg {

struct PolyFit {
    std::vector<double> coef;  // deg + 1 values, highest power first
    int rank = 0;              // below deg + 1 when the fit is under-determined
};

// Throws TypeError for empty or mismatched data, ValueError for deg < 0 and
// for an x that is not finite or is all zeros (NumPy's "SVD did not
// converge"). NaN or infinite y give NaN coefficients, as in NumPy.
PolyFit polyfit(std::span<const double> x, std::span<const double> y, int deg);

// polyfit of several curves sampled at the same x: one decomposition serves
// them all, and each fit equals polyfit(x, y, deg) of that curve alone.
// Throws as polyfit, before any fit, when some curve's length differs.
std::vector<PolyFit> polyfit_many(std::span<const double> x, std::span<const std::span<const double>> ys, int deg);

// Horner evaluation of coefficients given highest power first.
double polyval(std::span<const double> coef, double x);

// polyval at every x, the same operations per point (so the same bits), run
// coefficient by coefficient over all points so the points go in parallel.
std::vector<double> polyval(std::span<const double> coef, std::span<const double> x);

// Roots of the polynomial with coefficients highest power first, as NumPy's
// roots finds them: leading zeros dropped, eigenvalues of the (balanced)
// companion matrix, one root 0 per trailing zero; none for an all-zero or
// constant polynomial. Real roots have an imaginary part of exactly 0.
// Throws ValueError when a coefficient is not finite.
std::vector<std::complex<double>> polyroots(std::span<const double> coef);

}  // namespace vantrel::linalg

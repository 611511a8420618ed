#pragma once
// Least-squares polynomial fit with NumPy's polyfit conventions: columns of
// the Vandermonde matrix scaled to unit norm, SVD solve with the cut-off
// len(x) * eps, coefficients highest power first.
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

// Horner evaluation of coefficients given highest power first.
double polyval(std::span<const double> coef, double x);

}  // namespace vantrel::linalg

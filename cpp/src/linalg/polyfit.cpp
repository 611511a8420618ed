#include "vantrel/linalg/polyfit.hpp"

#include <Eigen/Dense>
#include <cmath>
#include <limits>

#include "vantrel/common/errors.hpp"

namespace vantrel::linalg {

PolyFit polyfit(std::span<const double> x, std::span<const double> y, int deg) {
    if (deg < 0) throw ValueError("expected deg >= 0");
    if (x.empty()) throw TypeError("expected non-empty vector for x");
    if (x.size() != y.size()) throw TypeError("expected x and y to have same length");
    const auto m = static_cast<Eigen::Index>(x.size());
    const Eigen::Index order = deg + 1;
    Eigen::MatrixXd lhs(m, order);
    for (Eigen::Index i = 0; i < m; ++i) {
        double p = 1.0;
        for (Eigen::Index j = order - 1; j >= 0; --j) {
            lhs(i, j) = p;
            p *= x[static_cast<std::size_t>(i)];
        }
    }
    Eigen::VectorXd scale(order);
    for (Eigen::Index j = 0; j < order; ++j) {
        scale(j) = std::sqrt(lhs.col(j).squaredNorm());
        lhs.col(j) /= scale(j);
    }
    // A non-finite design matrix has no SVD (the decomposition would read
    // garbage); refuse it as LAPACK's least squares does. Checked after the
    // scaling, which turns a column of zeros (every x 0) into NaN.
    if (!lhs.allFinite()) throw ValueError("SVD did not converge in Linear Least Squares");
    Eigen::Map<const Eigen::VectorXd> rhs(y.data(), m);
    Eigen::JacobiSVD<Eigen::MatrixXd> svd(lhs, Eigen::ComputeThinU | Eigen::ComputeThinV);
    svd.setThreshold(static_cast<double>(m) * std::numeric_limits<double>::epsilon());
    Eigen::VectorXd c = svd.solve(rhs);
    PolyFit out;
    out.rank = static_cast<int>(svd.rank());
    out.coef.resize(static_cast<std::size_t>(order));
    for (Eigen::Index j = 0; j < order; ++j) out.coef[static_cast<std::size_t>(j)] = c(j) / scale(j);
    return out;
}

double polyval(std::span<const double> coef, double x) {
    double acc = 0.0;
    for (double c : coef) acc = acc * x + c;
    return acc;
}

}  // namespace vantrel::linalg

/*
 * Fits, evaluates and solves polynomials with Eigen, with coefficients ordered from the highest
 * power down. Fitting factors one scaled matrix of powers and reuses it for all curves that share
 * x. Root finding turns the polynomial into a companion matrix, balances it and takes its
 * eigenvalues.
 */
#include "vantrel/linalg/polyfit.hpp"

#include <Eigen/Dense>
#include <Eigen/Eigenvalues>
#include <cmath>
#include <limits>
#include <utility>

#include "vantrel/common/errors.hpp"

namespace vantrel::linalg {

// All lengths are checked before any work starts, so one mismatched curve fails the whole call. No
// curves gives an empty result.
std::vector<PolyFit> polyfit_many(std::span<const double> x, std::span<const std::span<const double>> ys, int deg) {
    if (deg < 0) throw ValueError("expected deg >= 0");
    if (x.empty()) throw TypeError("expected non-empty vector for x");
    for (const auto& y : ys)
        if (x.size() != y.size()) throw TypeError("expected x and y to have same length");
    const auto m = static_cast<Eigen::Index>(x.size());
    const Eigen::Index order = deg + 1;
    Eigen::MatrixXd lhs(m, order);
    for (Eigen::Index i = 0; i < m; ++i) {
        double p = 1.0;
        // Filled from right to left so each power builds on the last: x = 2 with degree 2 gives
        // the row 4, 2, 1.
        for (Eigen::Index j = order - 1; j >= 0; --j) {
            lhs(i, j) = p;
            p *= x[static_cast<std::size_t>(i)];
        }
    }
    Eigen::VectorXd scale(order);
    for (Eigen::Index j = 0; j < order; ++j) {
        // Brings columns to unit length. Otherwise, with x near 1e9, the squares near 1e18 would
        // dwarf the column of ones and the threshold below could discard it.
        scale(j) = std::sqrt(lhs.col(j).squaredNorm());
        lhs.col(j) /= scale(j);
    }
    // A NaN or infinite x, or an all-zero column (a constant zero x), leaves a
    // non-finite matrix that the SVD cannot take: fail as NumPy's solver does.
    if (!lhs.allFinite()) throw ValueError("SVD did not converge in Linear Least Squares");
    Eigen::JacobiSVD<Eigen::MatrixXd> svd(lhs, Eigen::ComputeThinU | Eigen::ComputeThinV);
    // Singular values below this fraction of the largest count as zero. Too few distinct x values
    // therefore lower the rank and give the smallest-norm solution in the scaled unknowns, not an
    // error.
    svd.setThreshold(static_cast<double>(m) * std::numeric_limits<double>::epsilon());
    std::vector<PolyFit> fits;
    fits.reserve(ys.size());
    for (const auto& y : ys) {
        // Each curve is solved on its own, so its coefficients carry the same
        // bits as a fit of that curve alone.
        Eigen::Map<const Eigen::VectorXd> rhs(y.data(), m);
        Eigen::VectorXd c = svd.solve(rhs);
        PolyFit& out = fits.emplace_back();
        out.rank = static_cast<int>(svd.rank());
        out.coef.resize(static_cast<std::size_t>(order));
        // The solution belongs to the scaled columns, so dividing by each scale restores the real
        // coefficients.
        for (Eigen::Index j = 0; j < order; ++j) out.coef[static_cast<std::size_t>(j)] = c(j) / scale(j);
    }
    return fits;
}

PolyFit polyfit(std::span<const double> x, std::span<const double> y, int deg) {
    const std::span<const double> one[] = {y};
    return std::move(polyfit_many(x, one, deg).front());
}

// Horner's scheme: {2, 3, 4} at x = 2 goes 2, 7, 18. No coefficients gives 0.
double polyval(std::span<const double> coef, double x) {
    double acc = 0.0;
    for (double c : coef) acc = acc * x + c;
    return acc;
}

std::vector<double> polyval(std::span<const double> coef, std::span<const double> x) {
    std::vector<double> acc(x.size(), 0.0);
    for (double c : coef)
        for (std::size_t i = 0; i < x.size(); ++i) acc[i] = acc[i] * x[i] + c;
    return acc;
}

namespace {

// Parlett-Reinsch balancing by powers of two: brings row and column norms
// together so the eigenvalues of a companion matrix with widely spread
// coefficients keep their accuracy. Exact in binary, so no rounding is added.
void balance(Eigen::MatrixXd& a) {
    const Eigen::Index n = a.rows();
    constexpr double radix = 2.0;
    bool done = false;
    while (!done) {
        done = true;
        for (Eigen::Index i = 0; i < n; ++i) {
            double c = 0.0, r = 0.0;
            for (Eigen::Index j = 0; j < n; ++j) {
                if (j == i) continue;
                c += std::abs(a(j, i));
                r += std::abs(a(i, j));
            }
            // A zero norm cannot be balanced, and with c at 0 the first loop below would never
            // end.
            if (c == 0.0 || r == 0.0) continue;
            double g = r / radix, f = 1.0;
            const double s = c + r;
            // c grows by radix squared because the final test divides the sum by f. With c = 1 and
            // r = 64, f reaches 8 and c 64, so (64 + 64) / 8 = 16 is well below 0.95 * 65 and the
            // scaling is applied.
            while (c < g) {
                f *= radix;
                c *= radix * radix;
            }
            g = r * radix;
            while (c > g) {
                f /= radix;
                c /= radix * radix;
            }
            if ((c + r) / f < 0.95 * s) {
                done = false;
                // Dividing the row and multiplying the column by the same f is a similarity
                // transform, so the eigenvalues do not change.
                a.row(i) /= f;
                a.col(i) *= f;
            }
        }
    }
}

}  // namespace

std::vector<std::complex<double>> polyroots(std::span<const double> coef) {
    for (double c : coef)
        if (!std::isfinite(c)) throw ValueError("polynomial coefficients must be finite");
    // Leading zeros only lower the degree, while each trailing zero is a root at 0. {0, 1, -3, 0}
    // leaves {1, -3} with one trailing zero, giving the roots 3 and 0. All zeros gives no roots.
    std::size_t first = 0, last = coef.size();
    while (first < last && coef[first] == 0.0) ++first;
    while (last > first && coef[last - 1] == 0.0) --last;
    std::vector<std::complex<double>> roots;
    if (first == last) return roots;
    const std::size_t trailing = coef.size() - last;
    const auto deg = static_cast<Eigen::Index>(last - first - 1);
    if (deg > 0) {
        // The companion matrix has the negated, normalised coefficients in its top row and ones
        // below the diagonal; its eigenvalues are the roots.
        Eigen::MatrixXd a = Eigen::MatrixXd::Zero(deg, deg);
        for (Eigen::Index j = 0; j < deg; ++j)
            a(0, j) = -coef[first + 1 + static_cast<std::size_t>(j)] / coef[first];
        for (Eigen::Index i = 1; i < deg; ++i) a(i, i - 1) = 1.0;
        balance(a);
        Eigen::EigenSolver<Eigen::MatrixXd> es(a, false);
        if (es.info() != Eigen::Success) throw ValueError("eigenvalues did not converge");
        const auto& ev = es.eigenvalues();
        for (Eigen::Index i = 0; i < ev.size(); ++i) roots.push_back(ev(i));
    }
    roots.insert(roots.end(), trailing, std::complex<double>(0.0, 0.0));
    return roots;
}

}  // namespace vantrel::linalg

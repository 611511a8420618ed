/*
 * Interpolates scattered points with a not-a-knot cubic spline and generates evenly spaced grids.
 * Construction sorts the points, sets up one linear equation per knot and solves for the slopes
 * there. Evaluation then needs just the sorted points and those slopes: it finds the interval
 * around t and rebuilds its cubic on the fly. Outside the knots the nearest end cubic is extended.
 */
#include "vantrel/signal/interp.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "vantrel/common/errors.hpp"

namespace vantrel::signal {
namespace {

// Tridiagonal solve with partial pivoting (the scheme of LAPACK's gtsv):
// the not-a-knot end rows are not diagonally dominant. dl: sub-diagonal,
// d: diagonal, du: super-diagonal, b: right-hand side, overwritten.
void solve_tridiagonal(std::vector<double> dl, std::vector<double> d, std::vector<double> du,
                       std::vector<double>& b) {
    const std::size_t n = d.size();
    std::vector<double> du2(n, 0.0);
    for (std::size_t i = 0; i + 1 < n; ++i) {
        // Dividing by the larger of the two candidates keeps the multiplier f at most 1 in
        // magnitude, which limits the growth of rounding errors.
        if (std::abs(d[i]) >= std::abs(dl[i])) {
            const double f = dl[i] / d[i];
            d[i + 1] -= f * du[i];
            b[i + 1] -= f * b[i];
            dl[i] = f;
        } else {
            // Swap rows i and i+1.
            const double f = d[i] / dl[i];
            d[i] = dl[i];
            const double tmp = d[i + 1];
            d[i + 1] = du[i] - f * tmp;
            du[i] = tmp;
            if (i + 2 < n) {
                // The row moved up reaches one column further right than row i did, so that entry
                // goes to du2. The old row i had a zero there, which leaves -f times the entry
                // after elimination. The last pair of rows has no such column.
                du2[i] = du[i + 1];
                du[i + 1] = -f * du2[i];
            }
            std::swap(b[i], b[i + 1]);
            b[i + 1] -= f * b[i];
        }
    }
    if (d[n - 1] == 0.0) throw ValueError("singular spline system");
    b[n - 1] /= d[n - 1];
    if (n > 1) b[n - 2] = (b[n - 2] - du[n - 2] * b[n - 1]) / d[n - 2];
    // Starts at n - 3, the first row that can have a du2 term. The constructor's minimum of four
    // points keeps n - 2 from wrapping.
    for (std::size_t i = n - 2; i-- > 0;) b[i] = (b[i] - du[i] * b[i + 1] - du2[i] * b[i + 2]) / d[i];
}

}  // namespace

CubicSpline::CubicSpline(std::span<const double> x, std::span<const double> y) {
    const std::size_t n = x.size();
    if (y.size() != n) throw ValueError("x and y arrays must be equal in length along interpolation axis.");
    if (n < 4) throw ValueError("cubic interpolation needs at least 4 points");
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return x[a] < x[b]; });
    x_.resize(n);
    y_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        x_[i] = x[order[i]];
        y_[i] = y[order[i]];
    }
    std::vector<double> dx(n - 1), sl(n - 1);
    for (std::size_t i = 0; i + 1 < n; ++i) {
        dx[i] = x_[i + 1] - x_[i];
        // The negated test also rejects a NaN difference.
        if (!(dx[i] > 0.0)) throw ValueError("Expect x to not have duplicates");
        sl[i] = (y_[i + 1] - y_[i]) / dx[i];
    }
    // Slopes at the knots: continuity of the second derivative inside, a
    // continuous third derivative across the second and the next-to-last knot.
    std::vector<double> lower(n - 1), diag(n), upper(n - 1), b(n);
    for (std::size_t i = 1; i + 1 < n; ++i) {
        lower[i - 1] = dx[i];
        diag[i] = 2.0 * (dx[i - 1] + dx[i]);
        upper[i] = dx[i - 1];
        b[i] = 3.0 * (dx[i] * sl[i - 1] + dx[i - 1] * sl[i]);
    }
    {
        // The end condition alone would involve three slopes; combining it with the next row
        // removes the third and keeps the system tridiagonal. For y = x^2 at 0, 1, 2, the row is 1
        // * s0 + 2 * s1 = 4, which the true slopes 0 and 2 satisfy.
        const double d = x_[2] - x_[0];
        diag[0] = dx[1];
        upper[0] = d;
        b[0] = ((dx[0] + 2.0 * d) * dx[1] * sl[0] + dx[0] * dx[0] * sl[1]) / d;
    }
    {
        const double d = x_[n - 1] - x_[n - 3];
        diag[n - 1] = dx[n - 3];
        lower[n - 2] = d;
        b[n - 1] = (dx[n - 2] * dx[n - 2] * sl[n - 3] + (2.0 * d + dx[n - 2]) * dx[n - 3] * sl[n - 2]) / d;
    }
    solve_tridiagonal(std::move(lower), std::move(diag), std::move(upper), b);
    slope_ = std::move(b);
}

double CubicSpline::operator()(double t) const {
    if (std::isnan(t)) return t;
    const std::size_t n = x_.size();
    auto it = std::upper_bound(x_.begin(), x_.end(), t);
    std::size_t i = (it == x_.begin()) ? 0 : static_cast<std::size_t>(it - x_.begin()) - 1;
    // With knots 0, 1, 2, 3, t = 1 selects interval 1, while t = 3 gives 3 and is clamped to 2,
    // the last interval.
    if (i > n - 2) i = n - 2;
    const double h = x_[i + 1] - x_[i];
    const double s = (y_[i + 1] - y_[i]) / h;
    const double c1 = slope_[i];
    // These coefficients make the cubic in u match the values and slopes at both ends of the
    // interval.
    const double c2 = (3.0 * s - 2.0 * slope_[i] - slope_[i + 1]) / h;
    const double c3 = (slope_[i] + slope_[i + 1] - 2.0 * s) / (h * h);
    const double u = t - x_[i];
    return ((c3 * u + c2) * u + c1) * u + y_[i];
}

std::vector<double> CubicSpline::operator()(std::span<const double> t) const {
    std::vector<double> out(t.size());
    for (std::size_t i = 0; i < t.size(); ++i) out[i] = (*this)(t[i]);
    return out;
}

std::vector<double> linspace(double start, double stop, std::size_t num) {
    std::vector<double> v(num);
    if (num == 0) return v;
    if (num == 1) {
        v[0] = start;
        return v;
    }
    const double step = (stop - start) / static_cast<double>(num - 1);
    for (std::size_t i = 0; i < num; ++i) v[i] = static_cast<double>(i) * step + start;
    // Rounding in i * step + start could miss stop slightly, so the endpoint is set exactly.
    v[num - 1] = stop;
    return v;
}

}  // namespace vantrel::signal

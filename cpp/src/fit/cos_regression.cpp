#include "vantrel/fit/cos_regression.hpp"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <limits>

namespace vantrel::fit {
namespace {

constexpr int kReseedEvery = 32;

// Minimum-norm least squares of [cos(wx), sin(wx), 1] (a, b, c) ~ y through an
// SVD, with the cut-off of numpy.linalg.lstsq(rcond=None). The RSS is the
// directly computed sum of squared residuals.
ScanRecord exact_solve(std::span<const double> cs, std::span<const double> sn,
                       std::span<const double> y) {
    const Eigen::Index n = static_cast<Eigen::Index>(y.size());
    Eigen::MatrixXd A(n, 3);
    Eigen::VectorXd b(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        A(i, 0) = cs[i];
        A(i, 1) = sn[i];
        A(i, 2) = 1.0;
        b(i) = y[i];
    }
    Eigen::JacobiSVD<Eigen::MatrixXd> svd(A, Eigen::ComputeThinU | Eigen::ComputeThinV);
    const auto& s = svd.singularValues();
    const double cutoff = std::numeric_limits<double>::epsilon() *
                          static_cast<double>(std::max<Eigen::Index>(n, 3)) * (s.size() ? s(0) : 0.0);
    Eigen::VectorXd utb = svd.matrixU().transpose() * b;
    for (Eigen::Index k = 0; k < s.size(); ++k) utb(k) = s(k) > cutoff ? utb(k) / s(k) : 0.0;
    Eigen::Vector3d coef = svd.matrixV() * utb;
    double rss = 0.0;
    for (Eigen::Index i = 0; i < n; ++i) {
        const double r = y[i] - (coef(0) * cs[i] + coef(1) * sn[i] + coef(2));
        rss += r * r;
    }
    return {rss, coef(0), coef(1), coef(2)};
}

// Normal equations for the well-conditioned case, which is nearly every grid
// value; anything close to rank deficiency goes through the SVD instead.
bool fast_solve(std::span<const double> cs, std::span<const double> sn,
                std::span<const double> y, ScanRecord& out) {
    const std::size_t n = y.size();
    if (n <= 3) return false;
    double sc = 0, ss = 0, scc = 0, sss = 0, scs = 0, sy = 0, syc = 0, sys = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double c = cs[i], s = sn[i], v = y[i];
        sc += c;
        ss += s;
        scc += c * c;
        sss += s * s;
        scs += c * s;
        sy += v;
        syc += v * c;
        sys += v * s;
    }
    Eigen::Matrix3d G;
    G << scc, scs, sc, scs, sss, ss, sc, ss, static_cast<double>(n);
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eig;
    eig.computeDirect(G, Eigen::EigenvaluesOnly);
    const auto& ev = eig.eigenvalues();
    if (!(ev(0) > 1e-6 * ev(2))) return false;
    Eigen::Vector3d coef = G.ldlt().solve(Eigen::Vector3d(syc, sys, sy));
    double rss = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double r = y[i] - (coef(0) * cs[i] + coef(1) * sn[i] + coef(2));
        rss += r * r;
    }
    out = {rss, coef(0), coef(1), coef(2)};
    return true;
}

// Walks cos(w_j x_i), sin(w_j x_i) along the grid. On an evenly spaced grid a
// rotation per step replaces the sine and cosine calls; it is re-seeded from
// exact values every few steps so rounding never accumulates beyond a few ulp.
class Phasors {
public:
    Phasors(std::span<const double> x, std::span<const double> grid)
        : x_(x), grid_(grid), cs_(x.size()), sn_(x.size()), rc_(x.size()), rs_(x.size()) {
        const std::size_t M = grid.size();
        if (M >= 3) {
            step_ = (grid[M - 1] - grid[0]) / static_cast<double>(M - 1);
            const double scale = std::max(std::abs(grid[0]), std::abs(grid[M - 1]));
            even_ = std::isfinite(step_);
            for (std::size_t j = 0; j < M && even_; ++j) {
                const double expect = grid[0] + static_cast<double>(j) * step_;
                even_ = std::abs(grid[j] - expect) <= 1e-12 * scale;
            }
            for (std::size_t i = 0; i < x.size() && even_; ++i) {
                rc_[i] = std::cos(step_ * x[i]);
                rs_[i] = std::sin(step_ * x[i]);
            }
        }
    }

    void move_to(std::size_t j) {
        if (!even_ || j % kReseedEvery == 0 || j != last_ + 1) {
            const double w = grid_[j];
            for (std::size_t i = 0; i < x_.size(); ++i) {
                cs_[i] = std::cos(w * x_[i]);
                sn_[i] = std::sin(w * x_[i]);
            }
        } else {
            for (std::size_t i = 0; i < x_.size(); ++i) {
                const double c = cs_[i] * rc_[i] - sn_[i] * rs_[i];
                const double s = sn_[i] * rc_[i] + cs_[i] * rs_[i];
                cs_[i] = c;
                sn_[i] = s;
            }
        }
        last_ = j;
    }

    std::span<const double> cos() const { return cs_; }
    std::span<const double> sin() const { return sn_; }

private:
    std::span<const double> x_, grid_;
    std::vector<double> cs_, sn_, rc_, rs_;
    double step_ = 0.0;
    bool even_ = false;
    std::size_t last_ = static_cast<std::size_t>(-2);
};

}  // namespace

ScanRecord solve_at(std::span<const double> x, std::span<const double> y, double w) {
    std::vector<double> cs(x.size()), sn(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        cs[i] = std::cos(w * x[i]);
        sn[i] = std::sin(w * x[i]);
    }
    return exact_solve(cs, sn, y);
}

ScanBest linear_scan(std::span<const double> x, std::span<const double> y,
                     std::span<const double> grid) {
    ScanBest best;
    double best_rss = std::numeric_limits<double>::infinity();
    std::size_t best_j = 0;
    Phasors ph(x, grid);
    for (std::size_t j = 0; j < grid.size(); ++j) {
        ph.move_to(j);
        ScanRecord rec;
        if (!fast_solve(ph.cos(), ph.sin(), y, rec)) rec = exact_solve(ph.cos(), ph.sin(), y);
        if (rec.rss < best_rss) {
            best_rss = rec.rss;
            best_j = j;
            best.found = true;
        }
    }
    if (!best.found) return best;
    // The winner is solved again exactly, so its coefficients and loss carry
    // no trace of the fast path.
    ScanRecord rec = solve_at(x, y, grid[best_j]);
    best.rss = rec.rss;
    best.a = rec.a;
    best.b = rec.b;
    best.c = rec.c;
    best.w = grid[best_j];
    return best;
}

}  // namespace vantrel::fit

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

GroupLassoResult group_lasso(std::span<const double> x, std::span<const double> y,
                             std::span<const double> grid, double lambda, int max_iter,
                             double tol) {
    const Eigen::Index n = static_cast<Eigen::Index>(y.size());
    const Eigen::Index M = static_cast<Eigen::Index>(grid.size());
    const Eigen::Index P = 2 * M;
    GroupLassoResult res;
    res.beta_cos.assign(M, 0.0);
    res.beta_sin.assign(M, 0.0);

    // The offset is unpenalised, so it drops out once y and every column are
    // centred; it is recovered from the means at the end.
    Eigen::MatrixXd X(n, P);
    Eigen::VectorXd colmean(P);
    for (Eigen::Index j = 0; j < M; ++j) {
        for (Eigen::Index i = 0; i < n; ++i) {
            X(i, 2 * j) = std::cos(grid[j] * x[i]);
            X(i, 2 * j + 1) = std::sin(grid[j] * x[i]);
        }
    }
    Eigen::VectorXd yv = Eigen::Map<const Eigen::VectorXd>(y.data(), n);
    const double ymean = n ? yv.mean() : 0.0;
    for (Eigen::Index k = 0; k < P; ++k) {
        colmean(k) = n ? X.col(k).mean() : 0.0;
        X.col(k).array() -= colmean(k);
    }
    Eigen::VectorXd yc = yv.array() - ymean;

    auto penalty = [&](const Eigen::VectorXd& b) {
        double s = 0.0;
        for (Eigen::Index j = 0; j < M; ++j) s += std::hypot(b(2 * j), b(2 * j + 1));
        return s;
    };
    auto primal = [&](const Eigen::VectorXd& b, const Eigen::VectorXd& r) {
        return r.squaredNorm() + lambda * penalty(b);
    };
    // Scaled residual as dual point: feasible once every group's correlation
    // is within lambda.
    auto dual = [&](const Eigen::VectorXd& r, const Eigen::VectorXd& xtr) {
        double worst = 0.0;
        for (Eigen::Index j = 0; j < M; ++j)
            worst = std::max(worst, 2.0 * std::hypot(xtr(2 * j), xtr(2 * j + 1)));
        const double scale = worst > lambda ? lambda / worst : 1.0;
        const Eigen::VectorXd theta = 2.0 * scale * r;
        return theta.dot(yc) - 0.25 * theta.squaredNorm();
    };

    // Lipschitz constant of the gradient of ||yc - X b||^2: 2 * sigma_max(X)^2.
    Eigen::VectorXd v = Eigen::VectorXd::Constant(P, 1.0);
    double sig2 = 0.0;
    for (int it = 0; it < 100 && P > 0; ++it) {
        Eigen::VectorXd w = X.transpose() * (X * v);
        const double nw = w.norm();
        if (nw == 0.0) break;
        sig2 = nw / v.norm();
        v = w / nw;
    }
    const double L = 2.0 * sig2 * 1.05 + 1e-300;

    Eigen::VectorXd beta = Eigen::VectorXd::Zero(P), prev = beta, z = beta;
    double t = 1.0;
    auto prox = [&](Eigen::VectorXd& b) {
        const double thr = lambda / L;
        for (Eigen::Index j = 0; j < M; ++j) {
            const double nrm = std::hypot(b(2 * j), b(2 * j + 1));
            const double f = nrm > thr ? 1.0 - thr / nrm : 0.0;
            b(2 * j) *= f;
            b(2 * j + 1) *= f;
        }
    };

    double P_val = 0.0, gap = std::numeric_limits<double>::infinity();
    int it = 0;
    const bool finite = yc.allFinite() && X.allFinite() && std::isfinite(lambda);
    for (; finite && it <= max_iter; ++it) {
        if (it % 10 == 0) {
            const Eigen::VectorXd r = yc - X * beta;
            const Eigen::VectorXd xtr = X.transpose() * r;
            P_val = primal(beta, r);
            gap = P_val - dual(r, xtr);
            if (gap <= tol * std::max(1.0, std::abs(P_val))) break;
        }
        if (it == max_iter) break;
        const Eigen::VectorXd r = yc - X * z;
        Eigen::VectorXd next = z + (2.0 / L) * (X.transpose() * r);
        prox(next);
        const double tn = 0.5 * (1.0 + std::sqrt(1.0 + 4.0 * t * t));
        // Adaptive restart keeps the accelerated method from oscillating.
        if ((z - next).dot(next - beta) > 0.0) {
            z = next;
            t = 1.0;
        } else {
            z = next + ((t - 1.0) / tn) * (next - beta);
            t = tn;
        }
        prev = beta;
        beta = next;
    }
    (void)prev;
    res.iterations = it;
    res.gap = gap;
    res.objective = P_val;
    const double scale = std::max(1.0, std::abs(P_val));
    if (finite && gap <= tol * scale)
        res.status = "optimal";
    else if (finite && gap <= 1e-5 * scale)
        res.status = "optimal_inaccurate";
    else {
        res.status = "solver_error";
        return res;
    }
    double off = ymean;
    for (Eigen::Index k = 0; k < P; ++k) off -= colmean(k) * beta(k);
    for (Eigen::Index j = 0; j < M; ++j) {
        res.beta_cos[j] = beta(2 * j);
        res.beta_sin[j] = beta(2 * j + 1);
    }
    res.offset = off;
    return res;
}

}  // namespace vantrel::fit

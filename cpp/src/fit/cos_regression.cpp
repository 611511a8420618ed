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

// Barrier method on the dual, whose variable has one entry per point rather
// than two per grid value:
//   max_theta  theta.y - |theta|^2 / 4   s.t.  |X_g^T theta| <= lambda  (every group g)
// with X and y centred (the offset is unpenalised). Each Newton system is
// n x n however long the grid, and the primal point on the central path,
// beta_g = 2 mu X_g^T theta / (lambda^2 - |X_g^T theta|^2), gives an exact
// duality gap to stop on, much as an interior-point conic solver would.
GroupLassoResult group_lasso(std::span<const double> x, std::span<const double> y,
                             std::span<const double> grid, double lambda, int max_iter,
                             double tol) {
    using Eigen::Index;
    const Index n = static_cast<Index>(y.size());
    const Index M = static_cast<Index>(grid.size());
    GroupLassoResult res;
    res.beta_cos.assign(M, 0.0);
    res.beta_sin.assign(M, 0.0);

    Eigen::MatrixXd X(n, 2 * M);
    for (Index j = 0; j < M; ++j)
        for (Index i = 0; i < n; ++i) {
            X(i, 2 * j) = std::cos(grid[j] * x[i]);
            X(i, 2 * j + 1) = std::sin(grid[j] * x[i]);
        }
    const Eigen::VectorXd yv = Eigen::Map<const Eigen::VectorXd>(y.data(), n);
    const double ymean = n ? yv.mean() : 0.0;
    Eigen::VectorXd colmean = Eigen::VectorXd::Zero(2 * M);
    for (Index k = 0; k < 2 * M && n; ++k) {
        colmean(k) = X.col(k).mean();
        X.col(k).array() -= colmean(k);
    }
    const Eigen::VectorXd yc = yv.array() - ymean;

    if (!(yc.allFinite() && X.allFinite() && std::isfinite(lambda))) {
        res.status = "solver_error";
        return res;
    }
    if (lambda < 0.0) {
        res.status = "unbounded";
        return res;
    }

    auto finish = [&](const Eigen::VectorXd& beta) {
        double off = ymean;
        for (Index k = 0; k < 2 * M; ++k) off -= colmean(k) * beta(k);
        for (Index j = 0; j < M; ++j) {
            res.beta_cos[j] = beta(2 * j);
            res.beta_sin[j] = beta(2 * j + 1);
        }
        res.offset = off;
    };
    auto primal = [&](const Eigen::VectorXd& beta) {
        double pen = 0.0;
        for (Index j = 0; j < M; ++j) pen += std::hypot(beta(2 * j), beta(2 * j + 1));
        return (yc - X * beta).squaredNorm() + lambda * pen;
    };

    const double lam2 = lambda * lambda;
    if (lambda == 0.0 || M == 0) {
        // No penalty: plain least squares, minimum-norm solution.
        Eigen::VectorXd beta = M ? Eigen::VectorXd(X.completeOrthogonalDecomposition().solve(yc))
                                 : Eigen::VectorXd::Zero(0);
        res.objective = primal(beta);
        res.gap = 0.0;
        res.status = "optimal";
        finish(beta);
        return res;
    }

    Eigen::VectorXd theta = Eigen::VectorXd::Zero(n);
    Eigen::VectorXd u(2 * M), s(M);
    auto slacks = [&](const Eigen::VectorXd& th, Eigen::VectorXd& uu, Eigen::VectorXd& ss) {
        uu.noalias() = X.transpose() * th;
        bool ok = true;
        for (Index j = 0; j < M; ++j) {
            ss(j) = lam2 - (uu(2 * j) * uu(2 * j) + uu(2 * j + 1) * uu(2 * j + 1));
            ok = ok && ss(j) > 0.0;
        }
        return ok;
    };
    auto barrier_obj = [&](const Eigen::VectorXd& th, const Eigen::VectorXd& ss, double mu) {
        double v = 0.25 * th.squaredNorm() - th.dot(yc);
        for (Index j = 0; j < M; ++j) v -= mu * std::log(ss(j));
        return v;
    };
    auto beta_of = [&](double mu) {
        Eigen::VectorXd beta(2 * M);
        for (Index j = 0; j < M; ++j) {
            const double f = 2.0 * mu / s(j);
            beta(2 * j) = f * u(2 * j);
            beta(2 * j + 1) = f * u(2 * j + 1);
        }
        return beta;
    };

    slacks(theta, u, s);
    double mu = std::max(yc.squaredNorm(), 1e-300) / (2.0 * static_cast<double>(M));
    int newton_steps = 0;
    double best_gap = std::numeric_limits<double>::infinity(), best_P = 0.0;
    Eigen::VectorXd best_beta = Eigen::VectorXd::Zero(2 * M);
    Eigen::MatrixXd H(n, n);
    Eigen::MatrixXd XD(n, 2 * M);
    Eigen::VectorXd g(n), au(2 * M), un(2 * M), sn(M);
    bool stalled = false;
    int stale = 0;

    while (newton_steps < max_iter && !stalled) {
        // Centre for this mu.
        for (int inner = 0; inner < 50 && newton_steps < max_iter; ++inner, ++newton_steps) {
            // H = I/2 + sum_g X_g D_g X_g^T with D_g = a_g I + b_g u_g u_g^T,
            // formed as one product (X D) X^T.
            for (Index j = 0; j < M; ++j) {
                const double a = 2.0 * mu / s(j);
                const double b = 4.0 * mu / (s(j) * s(j));
                Eigen::Matrix2d Dg;
                Dg << a + b * u(2 * j) * u(2 * j), b * u(2 * j) * u(2 * j + 1),
                    b * u(2 * j) * u(2 * j + 1), a + b * u(2 * j + 1) * u(2 * j + 1);
                XD.middleCols(2 * j, 2).noalias() = X.middleCols(2 * j, 2) * Dg;
                au(2 * j) = a * u(2 * j);
                au(2 * j + 1) = a * u(2 * j + 1);
            }
            g = 0.5 * theta - yc;
            g.noalias() += X * au;
            H.setIdentity();
            H *= 0.5;
            H.noalias() += XD * X.transpose();
            const Eigen::VectorXd step = H.ldlt().solve(-g);
            const double decrement = -g.dot(step);
            if (!std::isfinite(decrement)) {
                stalled = true;
                break;
            }
            // f / mu is self-concordant: its squared Newton decrement is decrement / mu.
            if (decrement <= 1e-8 * mu) break;
            // Backtracking: stay strictly feasible, then sufficient decrease.
            double t = 1.0;
            const double f0 = barrier_obj(theta, s, mu);
            bool moved = false;
            for (int ls = 0; ls < 60; ++ls, t *= 0.5) {
                const Eigen::VectorXd cand = theta + t * step;
                if (!slacks(cand, un, sn)) continue;
                if (barrier_obj(cand, sn, mu) <= f0 - 0.25 * t * decrement) {
                    theta = cand;
                    u = un;
                    s = sn;
                    moved = true;
                    break;
                }
            }
            if (!moved) break;
        }
        const Eigen::VectorXd beta = beta_of(mu);
        const double P = primal(beta);
        const double D = theta.dot(yc) - 0.25 * theta.squaredNorm();
        const double gap = std::max(P - D, 0.0);
        // Once rounding dominates, smaller mu only makes the Hessian worse:
        // stop when two reductions in a row fail to halve the gap.
        stale = gap < 0.5 * best_gap ? 0 : stale + 1;
        if (gap < best_gap) {
            best_gap = gap;
            best_P = P;
            best_beta = beta;
        }
        if (gap <= tol * std::max(1.0, std::abs(P)) || stale >= 2) break;
        const double next = mu * 0.1;
        if (next == 0.0 || next < 1e-300) break;
        mu = next;
    }

    res.iterations = newton_steps;
    res.gap = best_gap;
    res.objective = best_P;
    const double scale = std::max(1.0, std::abs(best_P));
    if (best_gap <= tol * scale)
        res.status = "optimal";
    else if (best_gap <= 5e-5 * scale)
        res.status = "optimal_inaccurate";
    else {
        res.status = "solver_error";
        return res;
    }
    finish(best_beta);
    return res;
}

}  // namespace vantrel::fit

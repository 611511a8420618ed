#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <limits>

#include "vantrel/fit/cos_regression.hpp"

namespace vantrel::fit {
namespace {

using Eigen::Index;

// Relative duality gap below which a result still counts as found, with
// reduced accuracy; conic solvers use about the same.
constexpr double kInaccurateGap = 1e-5;
// Each outer stage divides the barrier weight by this.
constexpr double kMuShrink = 30.0;

// One group's cone (t, b) with b = (p, q): t > |b|. The slack t^2 - |b|^2 is
// formed as (t - |b|)(t + |b|), which keeps its relative accuracy when the
// group sits on the boundary of its cone, as every nonzero group does late on.
inline double cone_slack(double t, double p, double q) {
    const double r = std::hypot(p, q);
    return (t - r) * (t + r);
}

// A conic solver calls a point optimal when its duality gap is small and its
// dual point nearly feasible; this is the feasibility side of that test,
// relative to lambda.
constexpr double kDualFeasibility = 1e-6;

struct Certificate {
    double primal = 0.0;   // objective of the centred problem at beta
    double gap = 0.0;      // primal minus the value of a feasible dual point
    double raw_gap = 0.0;  // the same for the unscaled residual (2 r) ...
    double excess = 0.0;   // ... whose dual constraints hold within this factor of lambda
    // Exact gap small, or, as a conic solver judges: gap of the unscaled
    // dual point small and that point feasible to within kDualFeasibility.
    bool within(double rel) const {
        return gap <= rel * primal || (raw_gap <= rel * primal && excess <= kDualFeasibility);
    }
};

}  // namespace

// Primal barrier method on the cone form
//     min |yc - X beta|^2 + lambda sum_g t_g   s.t.  |beta_g| <= t_g,
// with X and y centred so that the unpenalised offset drops out. The Newton
// system in (beta, t) is reduced to beta alone (2M x 2M, whatever n is):
// each group's t couples only to its own pair of coefficients.
//
// Stopping is on an exact duality gap, not on the barrier weight: theta =
// 2 r s, the residual scaled just enough to satisfy every dual constraint
// |X_g' theta| <= lambda, is dual feasible at any beta, and on the central
// path it needs no scaling at all. So the gap reported bounds the distance
// to the true optimum whether or not the path was followed well.
GroupLassoResult group_lasso(std::span<const double> x, std::span<const double> y,
                             std::span<const double> grid, double lambda, int max_iter,
                             double tol) {
    const Index n = static_cast<Index>(y.size());
    const Index M = static_cast<Index>(grid.size());
    const Index K = 2 * M;
    GroupLassoResult res;
    res.beta_cos.assign(M, 0.0);
    res.beta_sin.assign(M, 0.0);

    Eigen::MatrixXd X(n, K);
    for (Index j = 0; j < M; ++j)
        for (Index i = 0; i < n; ++i) {
            X(i, 2 * j) = std::cos(grid[j] * x[i]);
            X(i, 2 * j + 1) = std::sin(grid[j] * x[i]);
        }
    const Eigen::VectorXd yv = Eigen::Map<const Eigen::VectorXd>(y.data(), n);
    const double ymean = n ? yv.mean() : 0.0;
    Eigen::VectorXd colmean = Eigen::VectorXd::Zero(K);
    for (Index k = 0; k < K && n; ++k) {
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
        for (Index k = 0; k < K; ++k) off -= colmean(k) * beta(k);
        for (Index j = 0; j < M; ++j) {
            res.beta_cos[j] = beta(2 * j);
            res.beta_sin[j] = beta(2 * j + 1);
        }
        res.offset = off;
    };
    auto penalty = [&](const Eigen::VectorXd& beta) {
        double pen = 0.0;
        for (Index j = 0; j < M; ++j) pen += std::hypot(beta(2 * j), beta(2 * j + 1));
        return pen;
    };

    if (lambda == 0.0 || M == 0) {
        // No penalty: plain least squares, minimum-norm solution.
        Eigen::VectorXd beta = M ? Eigen::VectorXd(X.completeOrthogonalDecomposition().solve(yc))
                                 : Eigen::VectorXd::Zero(0);
        res.objective = (yc - X * beta).squaredNorm();
        res.status = "optimal";
        finish(beta);
        return res;
    }

    // The residual gives both the primal value and, scaled, a dual point.
    Eigen::VectorXd r(n), z(K);
    auto certify = [&](const Eigen::VectorXd& beta) {
        r.noalias() = yc - X * beta;
        z.noalias() = 2.0 * (X.transpose() * r);
        double zmax = 0.0;
        for (Index j = 0; j < M; ++j) zmax = std::max(zmax, std::hypot(z(2 * j), z(2 * j + 1)));
        const double sc = zmax > lambda ? lambda / zmax : 1.0;
        const double rr = r.squaredNorm();
        Certificate c;
        c.primal = rr + lambda * penalty(beta);
        const double ry = r.dot(yc);
        c.gap = std::max(c.primal - (2.0 * sc * ry - sc * sc * rr), 0.0);
        c.raw_gap = std::max(c.primal - (2.0 * ry - rr), 0.0);
        c.excess = std::max(zmax / lambda - 1.0, 0.0);
        return c;
    };

    Eigen::VectorXd beta = Eigen::VectorXd::Zero(K);
    {
        // Every group is zero at the optimum when lambda bounds every
        // correlation with the data; nothing to iterate then.
        const Certificate c0 = certify(beta);
        if (c0.within(tol)) {
            res.objective = c0.primal;
            res.gap = c0.gap;
            res.status = "optimal";
            finish(beta);
            return res;
        }
    }

    Eigen::MatrixXd G(K, K);
    G.setZero();
    G.selfadjointView<Eigen::Lower>().rankUpdate(X.transpose(), 2.0);
    G.triangularView<Eigen::StrictlyUpper>() = G.transpose();
    const Eigen::VectorXd h = 2.0 * (X.transpose() * yc);

    // Start at beta = 0 on the central path for t alone: t = 2 mu / lambda,
    // with mu of the order of the objective per cone.
    double mu = std::max(yc.squaredNorm(), std::numeric_limits<double>::min()) / static_cast<double>(K);
    Eigen::VectorXd t = Eigen::VectorXd::Constant(M, 2.0 * mu / lambda);

    Eigen::MatrixXd H(K, K);
    Eigen::VectorXd gb(K), gt(M), rhs(K), db(K), dt(M), htt(M), Gd(K);
    Eigen::Matrix<double, Eigen::Dynamic, 2> htb(M, 2);
    Eigen::VectorXd s(M), s_new(M), beta_new(K), t_new(M), s_try(M), beta_try(K), t_try(M);
    Eigen::LLT<Eigen::MatrixXd> llt(K);
    Eigen::LDLT<Eigen::MatrixXd> ldlt(K);

    auto slacks = [&](const Eigen::VectorXd& b, const Eigen::VectorXd& tt, Eigen::VectorXd& out) {
        for (Index j = 0; j < M; ++j) {
            if (!(tt(j) > 0.0)) return false;
            out(j) = cone_slack(tt(j), b(2 * j), b(2 * j + 1));
            if (!(out(j) > 0.0)) return false;
        }
        return true;
    };
    slacks(beta, t, s);

    int newton = 0;
    Certificate best{};
    best.gap = best.raw_gap = std::numeric_limits<double>::infinity();
    Eigen::VectorXd best_beta = beta;
    int stale = 0;
    // Aim well below the acceptance gap, then keep the best point seen.
    const double stop_gap = tol * 1e-1;

    while (newton < max_iter) {
        // Centre for this mu with damped Newton steps.
        double prev_delta2 = std::numeric_limits<double>::infinity();
        for (int inner = 0; inner < 200 && newton < max_iter; ++inner, ++newton) {
            Gd.noalias() = G * beta;
            H = G;
            for (Index j = 0; j < M; ++j) {
                const double p = beta(2 * j), q = beta(2 * j + 1), tj = t(j), sj = s(j);
                const double bb = p * p + q * q;
                const double a = 2.0 * mu / sj;
                gb(2 * j) = Gd(2 * j) - h(2 * j) + a * p;
                gb(2 * j + 1) = Gd(2 * j + 1) - h(2 * j + 1) + a * q;
                gt(j) = lambda - a * tj;
                htt(j) = 2.0 * mu * (tj * tj + bb) / (sj * sj);
                htb(j, 0) = -4.0 * mu * tj * p / (sj * sj);
                htb(j, 1) = -4.0 * mu * tj * q / (sj * sj);
                // Barrier Hessian of the cone with t eliminated:
                // (2 mu / s) (I - 2 b b' / (t^2 + |b|^2)).
                const double c = 2.0 * a / (tj * tj + bb);
                H(2 * j, 2 * j) += a - c * p * p;
                H(2 * j + 1, 2 * j + 1) += a - c * q * q;
                H(2 * j, 2 * j + 1) -= c * p * q;
                H(2 * j + 1, 2 * j) -= c * p * q;
                const double f = gt(j) / htt(j);
                rhs(2 * j) = -gb(2 * j) + htb(j, 0) * f;
                rhs(2 * j + 1) = -gb(2 * j + 1) + htb(j, 1) * f;
            }
            llt.compute(H);
            if (llt.info() == Eigen::Success) {
                db = llt.solve(rhs);
            } else {
                ldlt.compute(H);
                db = ldlt.solve(rhs);
            }
            for (Index j = 0; j < M; ++j)
                dt(j) = -(gt(j) + htb(j, 0) * db(2 * j) + htb(j, 1) * db(2 * j + 1)) / htt(j);
            const double dec = -(gb.dot(db) + gt.dot(dt));
            if (!std::isfinite(dec) || !db.allFinite()) break;
            // F / mu is self-concordant; dec / mu is its squared Newton decrement.
            const double delta2 = dec / mu;
            if (delta2 <= 1e-10) break;
            // Newton converges quadratically near the centre; once it no
            // longer does, rounding is what is left.
            if (delta2 < 1e-6 && delta2 > 0.25 * prev_delta2) break;
            prev_delta2 = delta2;

            // Change of F along the step, formed without the large terms
            // that cancel: the quadratic part exactly, the barrier as log ratios.
            const double gd = (Gd - h).dot(db);
            const double dGd = db.dot(G * db);
            const double dsum = dt.sum();
            auto change = [&](double alpha, const Eigen::VectorXd& s_at) {
                double v = alpha * gd + 0.5 * alpha * alpha * dGd + lambda * alpha * dsum;
                for (Index j = 0; j < M; ++j) v -= mu * std::log(s_at(j) / s(j));
                return v;
            };
            bool moved = false;
            double alpha = 1.0;
            for (int ls = 0; ls < 60; ++ls, alpha *= 0.5) {
                beta_new = beta + alpha * db;
                t_new = t + alpha * dt;
                if (!slacks(beta_new, t_new, s_new)) continue;
                // Near the centre the full step is right and the change of F
                // is below rounding; take it without the sufficient-decrease test.
                if (delta2 < 1e-6 || change(alpha, s_new) <= -0.1 * alpha * dec) {
                    moved = true;
                    break;
                }
            }
            if (moved && alpha == 1.0 && delta2 >= 1e-6) {
                // A group switching on has to grow its cone by orders of
                // magnitude, and a full Newton step for a log barrier only
                // doubles it: go further along the step while F keeps falling.
                double best_change = change(1.0, s_new);
                for (int ex = 0; ex < 30; ++ex) {
                    const double a2 = 2.0 * alpha;
                    beta_try = beta + a2 * db;
                    t_try = t + a2 * dt;
                    if (!slacks(beta_try, t_try, s_try)) break;
                    const double c2 = change(a2, s_try);
                    if (!(c2 < best_change)) break;
                    best_change = c2;
                    alpha = a2;
                    beta_new.swap(beta_try);
                    t_new.swap(t_try);
                    s_new.swap(s_try);
                }
            }
            if (!moved) {
                // The damped step 1 / (1 + delta) always stays inside the
                // cones and lowers F; rounding is all that can stop it.
                alpha = 1.0 / (1.0 + std::sqrt(delta2));
                beta_new = beta + alpha * db;
                t_new = t + alpha * dt;
                if (!slacks(beta_new, t_new, s_new)) break;
            }
            beta.swap(beta_new);
            t.swap(t_new);
            s.swap(s_new);
        }

        const Certificate c = certify(beta);
        // On the central path the gap is 2 M mu; a gap far above that, and
        // not shrinking, means rounding has taken over.
        const bool behind = c.gap > 100.0 * static_cast<double>(K) * mu;
        stale = (behind && !(c.gap < 0.5 * best.gap)) ? stale + 1 : 0;
        if (c.gap < best.gap || (c.within(tol) && !best.within(tol))) {
            best = c;
            best_beta = beta;
        }
        // Past the point where rounding dominates, a smaller mu only makes
        // the Newton systems worse.
        if (best.gap <= stop_gap * best.primal || stale >= 3) break;
        // Already accepted: one stage without progress is enough.
        if (stale >= 1 && best.within(tol)) break;
        mu /= kMuShrink;
        if (!(mu > 0.0)) break;
    }

    res.iterations = newton;
    res.gap = best.gap;
    res.objective = best.primal;
    if (best.within(tol))
        res.status = "optimal";
    else if (best.within(std::max(kInaccurateGap, tol)))
        res.status = "optimal_inaccurate";
    else {
        res.status = "solver_error";
        return res;
    }
    finish(best_beta);
    return res;
}

}  // namespace vantrel::fit

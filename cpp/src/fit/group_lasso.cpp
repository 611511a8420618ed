#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "vantrel/fit/cos_regression.hpp"

namespace vantrel::fit {
namespace {

using Eigen::Index;

// Relative duality gap below which a result still counts as found, with
// reduced accuracy; conic solvers use about the same.
constexpr double kInaccurateGap = 1e-5;
// A conic solver calls a point optimal when its duality gap is small and its
// dual point nearly feasible; this is the feasibility side of that test,
// relative to lambda.
constexpr double kDualFeasibility = 1e-6;
// Iterations without a better certificate after which the method has
// nothing left to give (rounding dominates the Newton systems).
constexpr int kStallLimit = 6;
// On the few-points route, a cone whose scaled inverse D^-1 exceeds this is
// kept out of the n x n matrix (where it would swamp the rest) and solved
// for in a small system of its own.
constexpr double kSplit = 1e4;

struct Certificate {
    double primal = 0.0;   // objective of the centred problem at beta
    double gap = 0.0;      // primal minus the value of a feasible dual point
    double raw_gap = 0.0;  // the same for the unscaled residual (2 r) ...
    double excess = 0.0;   // ... whose dual constraints hold within this factor of lambda
    // Exact gap small, or, as a conic solver judges: gap of the unscaled
    // dual point small and that point feasible to within kDualFeasibility.
    bool within(double rel) const { return merit() <= rel * primal; }
    // The gap that within() judges by.
    double merit() const { return excess <= kDualFeasibility ? std::min(gap, raw_gap) : gap; }
};

// The nearest power of two, so that scaling the data by it is exact.
double pow2_near(double v) {
    int e = 0;
    std::frexp(v, &e);
    return std::ldexp(1.0, e - 1);
}

// Second-order cone of dimension 3, element (u0, u1, u2) with u0 >= |(u1, u2)|.
struct Cone3 {
    double u0, u1, u2;
};

// |(a, b)|: the plain root wherever the squares neither overflow nor fall
// into the subnormals, hypot (several times slower) only where they do.
inline double norm2(double a, double b) {
    const double s = a * a + b * b;
    if (s >= std::numeric_limits<double>::min() && s <= std::numeric_limits<double>::max()) return std::sqrt(s);
    return std::hypot(a, b);
}

// u0^2 - |u_rest|^2, as a product of sum and difference so that it keeps its
// relative accuracy on the boundary, where every solution component ends up.
inline double cone_det(double u0, double u1, double u2) {
    const double r = norm2(u1, u2);
    return (u0 - r) * (u0 + r);
}

// Largest alpha >= 0 with u + alpha d still in the cone (infinity when the
// ray never leaves it); u must be interior. Roots of the quadratic
// det(u + alpha d) are taken in the form that does not cancel.
double cone_step(const Cone3& u, const Cone3& d) {
    const double inf = std::numeric_limits<double>::infinity();
    const double c = cone_det(u.u0, u.u1, u.u2);
    if (!(c > 0.0)) return 0.0;
    const double a = cone_det(d.u0, d.u1, d.u2);
    const double b = 2.0 * (u.u0 * d.u0 - u.u1 * d.u1 - u.u2 * d.u2);
    if (a >= 0.0 && b >= 0.0) return inf;
    const double disc = b * b - 4.0 * a * c;
    if (disc < 0.0) return a > 0.0 ? inf : 0.0;
    const double den = -b + std::sqrt(disc);
    return den > 0.0 ? 2.0 * c / den : inf;
}

// Nesterov-Todd scaling of one cone: W = eta Wbar with Wbar the hyperbolic
// rotation given by (w0, w1, w2), w0^2 - |w|^2 = 1, such that
// W z = W^{-1} x = v.
struct NtScaling {
    double eta = 1.0, w0 = 1.0, w1 = 0.0, w2 = 0.0;
    double v0 = 0.0, v1 = 0.0, v2 = 0.0;  // the scaled point v

    // W u and W^{-1} u.
    Cone3 apply(const Cone3& u) const {
        const double dot = w1 * u.u1 + w2 * u.u2;
        const double k = u.u0 + dot / (1.0 + w0);
        return {eta * (w0 * u.u0 + dot), eta * (u.u1 + k * w1), eta * (u.u2 + k * w2)};
    }
    Cone3 apply_inv(const Cone3& u) const {
        const double dot = w1 * u.u1 + w2 * u.u2;
        const double k = -u.u0 + dot / (1.0 + w0);
        return {(w0 * u.u0 - dot) / eta, (u.u1 + k * w1) / eta, (u.u2 + k * w2) / eta};
    }
};

// False when either point has left the interior (rounding at the very end).
bool nt_scaling(const Cone3& x, const Cone3& z, NtScaling& s) {
    const double dx = cone_det(x.u0, x.u1, x.u2), dz = cone_det(z.u0, z.u1, z.u2);
    if (!(dx > 0.0 && dz > 0.0)) return false;
    const double sx = std::sqrt(dx), sz = std::sqrt(dz);
    const Cone3 xb{x.u0 / sx, x.u1 / sx, x.u2 / sx};
    const Cone3 zb{z.u0 / sz, z.u1 / sz, z.u2 / sz};
    const double g = std::sqrt(0.5 * (1.0 + xb.u0 * zb.u0 + xb.u1 * zb.u1 + xb.u2 * zb.u2));
    s.eta = std::sqrt(sx / sz);
    s.w0 = (xb.u0 + zb.u0) / (2.0 * g);
    s.w1 = (xb.u1 - zb.u1) / (2.0 * g);
    s.w2 = (xb.u2 - zb.u2) / (2.0 * g);
    const double r = std::sqrt(sx * sz), den = xb.u0 + zb.u0 + 2.0 * g;
    s.v0 = r * g;
    s.v1 = r * ((g + zb.u0) * xb.u1 + (g + xb.u0) * zb.u1) / den;
    s.v2 = r * ((g + zb.u0) * xb.u2 + (g + xb.u0) * zb.u2) / den;
    return std::isfinite(s.eta) && std::isfinite(s.w0) && std::isfinite(s.v0);
}

// Jordan product u o v and its inverse: the a with u o a = r.
Cone3 jordan(const Cone3& u, const Cone3& v) {
    return {u.u0 * v.u0 + u.u1 * v.u1 + u.u2 * v.u2, u.u0 * v.u1 + v.u0 * u.u1, u.u0 * v.u2 + v.u0 * u.u2};
}
Cone3 jordan_div(const Cone3& u, const Cone3& r) {
    const double a0 = (u.u0 * r.u0 - u.u1 * r.u1 - u.u2 * r.u2) / cone_det(u.u0, u.u1, u.u2);
    return {a0, (r.u1 - a0 * u.u1) / u.u0, (r.u2 - a0 * u.u2) / u.u0};
}

// Primal-dual interior point for
//     min |y - X b|^2 + lam sum_g t_g   s.t.  (t_g, b_g) in the cone,
// with Nesterov-Todd scaling and Mehrotra's predictor-corrector. The
// primal point is x = (t, b) itself and the dual z = (z0, z1) satisfies
// z0 = lam, z1 = -2 X' r at a solution. Each Newton system
//     (P + W^-2) dx = rhs,   P = 2 X'X on b,
// is reduced to b alone (each t_g couples only to its own pair), then solved
// as a K x K system (K = 2M) or, when the points are fewer, through an
// n x n matrix and a small system for the cones near their boundary (see
// factor_split), so wide grids on few points stay cheap. Iterative
// refinement against the full system recovers what the factorisation loses
// late on.
class ConeIpm {
public:
    ConeIpm(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, double lam)
        : X_(X), y_(y), lam_(lam), n_(X.rows()), K_(X.cols()), M_(X.cols() / 2), narrow_(X.rows() < X.cols()) {
        if (!narrow_) {
            G2_.setZero(K_, K_);
            G2_.selfadjointView<Eigen::Lower>().rankUpdate(X_.transpose(), 2.0);
            G2_.triangularView<Eigen::StrictlyUpper>() = G2_.transpose();
        }
        t_ = Eigen::VectorXd::Ones(M_);
        b_ = Eigen::VectorXd::Zero(K_);
        z0_ = Eigen::VectorXd::Ones(M_);
        z1_ = Eigen::VectorXd::Zero(K_);
        sc_.resize(static_cast<std::size_t>(M_));
        d_.resize(static_cast<std::size_t>(M_));
        act_.reserve(static_cast<std::size_t>(M_));
        ina_.reserve(static_cast<std::size_t>(M_));
        r_.resize(n_);
        nv_.resize(n_);
        for (Eigen::VectorXd* v : {&rd_t_, &dt_, &dz0_, &et_, &ot_, &ct_}) v->resize(M_);
        for (Eigen::VectorXd* v : {&rd_b_, &db_, &dz1_, &eb_, &ob_, &cb_, &rhs_})
            v->resize(K_);
    }

    const Eigen::VectorXd& beta() const { return b_; }

    // One predictor-corrector step; false when no step can be taken.
    bool step() {
        // Dual residual; its b rows use the gradient formed from the residual.
        r_.noalias() = y_ - X_ * b_;
        rd_b_.noalias() = -2.0 * (X_.transpose() * r_);
        rd_b_ -= z1_;
        rd_t_.array() = lam_ - z0_.array();
        double mu = (t_.dot(z0_) + b_.dot(z1_)) / static_cast<double>(M_);
        if (!(mu > 0.0) || !std::isfinite(mu)) return false;

        for (Index g = 0; g < M_; ++g)
            if (!nt_scaling(xg(g), zg(g), sc_[static_cast<std::size_t>(g)])) return false;
        if (!factor()) return false;

        // Predictor: the scaled complementarity rhs is -v o v, so d = -v.
        std::vector<Cone3>& d = d_;
        Eigen::VectorXd &dt = dt_, &db = db_, &dz0 = dz0_, &dz1 = dz1_;
        for (Index g = 0; g < M_; ++g) {
            const auto& s = sc_[static_cast<std::size_t>(g)];
            d[static_cast<std::size_t>(g)] = {-s.v0, -s.v1, -s.v2};
        }
        direction(rd_t_, rd_b_, d, dt, db, dz0, dz1);
        const double a_aff = std::min(1.0, max_step(dt, db, dz0, dz1));
        const double sigma = std::pow(1.0 - a_aff, 3);

        // Corrector: -v o v + sigma mu e - (W^-1 dx_a) o (W dz_a).
        for (Index g = 0; g < M_; ++g) {
            const auto& s = sc_[static_cast<std::size_t>(g)];
            const Cone3 v{s.v0, s.v1, s.v2};
            const Cone3 dxs = s.apply_inv({dt(g), db(2 * g), db(2 * g + 1)});
            const Cone3 dzs = s.apply({dz0(g), dz1(2 * g), dz1(2 * g + 1)});
            const Cone3 vv = jordan(v, v), cc = jordan(dxs, dzs);
            const Cone3 rc{-vv.u0 - cc.u0 + sigma * mu, -vv.u1 - cc.u1, -vv.u2 - cc.u2};
            d[static_cast<std::size_t>(g)] = jordan_div(v, rc);
        }
        direction(rd_t_, rd_b_, d, dt, db, dz0, dz1);
        const double amax = max_step(dt, db, dz0, dz1);
        const double alpha = std::min(1.0, 0.99 * amax);
        if (!(alpha > 0.0) || !dt.allFinite() || !db.allFinite() || !dz0.allFinite() || !dz1.allFinite())
            return false;
        t_ += alpha * dt;
        b_ += alpha * db;
        z0_ += alpha * dz0;
        z1_ += alpha * dz1;
        return true;
    }

private:
    Cone3 xg(Index g) const { return {t_(g), b_(2 * g), b_(2 * g + 1)}; }
    Cone3 zg(Index g) const { return {z0_(g), z1_(2 * g), z1_(2 * g + 1)}; }

    // W^-2 = eta^-2 [[1 + 2|w|^2, -2 w0 w'], [-2 w0 w, I + 2 w w']]: its t row
    // (a, c') per group, and the b block with t eliminated,
    // D = eta^-2 (I - 2 w w' / (1 + 2|w|^2)), whose inverse is
    // eta^2 (I + 2 w w'); both are formed without cancellation.
    bool factor() {
        if (narrow_) return factor_split();
        H_ = G2_;
        for (Index g = 0; g < M_; ++g) add_d_block(H_, g, sc_[static_cast<std::size_t>(g)]);
        return decompose(H_, llt_);
    }

    // D for one cone. Along u = w / |w| the factor is 1 / (1 + 2|w|^2),
    // across it 1.
    static void d_block(const NtScaling& s, double& d11, double& d22, double& d12) {
        const double e2 = 1.0 / (s.eta * s.eta), ww = s.w1 * s.w1 + s.w2 * s.w2;
        d11 = d22 = e2;
        d12 = 0.0;
        if (ww > 0.0) {
            const double q = 1.0 / (1.0 + 2.0 * ww), f = e2 / ww;
            const double p11 = s.w1 * s.w1, p22 = s.w2 * s.w2;
            d11 = f * (p22 + q * p11);
            d22 = f * (p11 + q * p22);
            d12 = f * (q - 1.0) * s.w1 * s.w2;
        }
    }

    // Adds one cone's D to the 2x2 diagonal block i of H.
    static void add_d_block(Eigen::MatrixXd& H, Index i, const NtScaling& s) {
        double d11, d22, d12;
        d_block(s, d11, d22, d12);
        H(2 * i, 2 * i) += d11;
        H(2 * i + 1, 2 * i + 1) += d22;
        H(2 * i, 2 * i + 1) += d12;
        H(2 * i + 1, 2 * i) += d12;
    }

    // Few points: H = D + 2 X'X split into the cones whose D^-1 is large (A,
    // late on the nonzero groups) and the rest (I). The I block is inverted
    // through the n x n matrix S = I/2 + X_I D_I^-1 X_I' (Woodbury), and A is
    // solved from its Schur complement C = D_A + X_A' S^-1 X_A, so no matrix
    // holds terms of order 1 and 1 / mu side by side.
    bool factor_split() {
        act_.clear();
        ina_.clear();
        for (Index g = 0; g < M_; ++g) {
            const auto& s = sc_[static_cast<std::size_t>(g)];
            const double dmax = s.eta * s.eta * (1.0 + 2.0 * (s.w1 * s.w1 + s.w2 * s.w2));
            (dmax > kSplit ? act_ : ina_).push_back(g);
        }
        const Index A = static_cast<Index>(act_.size()), I = static_cast<Index>(ina_.size());
        // Y = X_I D_I^-1/2 with D^-1/2 = eta (I + k w w'), k = 2 / (1 + sqrt(1 + 2|w|^2)).
        XI_.resize(n_, 2 * I);
        Y_.resize(n_, 2 * I);
        for (Index i = 0; i < I; ++i) {
            const Index g = ina_[static_cast<std::size_t>(i)];
            const auto& s = sc_[static_cast<std::size_t>(g)];
            const double ww = s.w1 * s.w1 + s.w2 * s.w2;
            const double k = 2.0 / (1.0 + std::sqrt(1.0 + 2.0 * ww));
            const double m11 = s.eta * (1.0 + k * s.w1 * s.w1), m22 = s.eta * (1.0 + k * s.w2 * s.w2);
            const double m12 = s.eta * k * s.w1 * s.w2;
            XI_.col(2 * i) = X_.col(2 * g);
            XI_.col(2 * i + 1) = X_.col(2 * g + 1);
            Y_.col(2 * i) = m11 * X_.col(2 * g) + m12 * X_.col(2 * g + 1);
            Y_.col(2 * i + 1) = m12 * X_.col(2 * g) + m22 * X_.col(2 * g + 1);
        }
        S_.setZero(n_, n_);
        S_.diagonal().setConstant(0.5);
        if (I) S_.selfadjointView<Eigen::Lower>().rankUpdate(Y_);
        if (!decompose(S_, llt_)) return false;
        if (A == 0) return true;
        XA_.resize(n_, 2 * A);
        for (Index a = 0; a < A; ++a) {
            const Index g = act_[static_cast<std::size_t>(a)];
            XA_.col(2 * a) = X_.col(2 * g);
            XA_.col(2 * a + 1) = X_.col(2 * g + 1);
        }
        LA_ = XA_;
        llt_.solveInPlace(LA_);
        H_.noalias() = XA_.transpose() * LA_;
        for (Index a = 0; a < A; ++a)
            add_d_block(H_, a, sc_[static_cast<std::size_t>(act_[static_cast<std::size_t>(a)])]);
        return decompose(H_, llt_a_);
    }

    // (D_I + 2 X_I' X_I)^-1 v = D_I^-1 v - D_I^-1 X_I' S^-1 X_I D_I^-1 v, on
    // vectors over the I cones.
    // The result goes to out (which may be v itself).
    void solve_i(const Eigen::VectorXd& v, Eigen::VectorXd& out) {
        dinv(ina_, v, si_u_);
        nv_.noalias() = XI_ * si_u_;
        llt_.solveInPlace(nv_);
        si_w_.noalias() = XI_.transpose() * nv_;
        dinv(ina_, si_w_, out);
        out = si_u_ - out;
    }

    // Cholesky, with a small diagonal shift when rounding has made the matrix
    // indefinite; refinement against the unshifted system corrects for it.
    static bool decompose(const Eigen::MatrixXd& A, Eigen::LLT<Eigen::MatrixXd>& llt) {
        llt.compute(A);
        if (llt.info() == Eigen::Success) return true;
        const double scale = std::max(A.diagonal().cwiseAbs().maxCoeff(), std::numeric_limits<double>::min());
        for (double shift = 1e-14; shift <= 1e-6; shift *= 100.0) {
            Eigen::MatrixXd B = A;
            B.diagonal().array() += shift * scale;
            llt.compute(B);
            if (llt.info() == Eigen::Success) return true;
        }
        return false;
    }

    // Solve (P + W^-2) (dt, db) = (et, eb) with the current factorisation.
    void solve_full(const Eigen::VectorXd& et, const Eigen::VectorXd& eb, Eigen::VectorXd& dt,
                    Eigen::VectorXd& db) {
        Eigen::VectorXd& rhs = rhs_;
        for (Index g = 0; g < M_; ++g) {
            const auto& s = sc_[static_cast<std::size_t>(g)];
            const double ww = s.w1 * s.w1 + s.w2 * s.w2;
            // t row: a dt + c' db_g = et with a = eta^-2 (1 + 2|w|^2), c = -2 eta^-2 w0 w.
            const double ratio = -2.0 * s.w0 / (1.0 + 2.0 * ww);  // c / a per unit w
            rhs(2 * g) = eb(2 * g) - ratio * s.w1 * et(g);
            rhs(2 * g + 1) = eb(2 * g + 1) - ratio * s.w2 * et(g);
        }
        if (narrow_) {
            // Block elimination over (A, I): b_A from the Schur complement,
            // then b_I from the I block.
            const Index A = static_cast<Index>(act_.size()), I = static_cast<Index>(ina_.size());
            Eigen::VectorXd &ri = ri_, &bi = bi_;
            ri.resize(2 * I);
            for (Index i = 0; i < I; ++i) ri.segment<2>(2 * i) = rhs.segment<2>(2 * ina_[static_cast<std::size_t>(i)]);
            solve_i(ri, bi);
            db.resize(K_);
            if (A) {
                Eigen::VectorXd& ba = ba_;
                ba.resize(2 * A);
                for (Index a = 0; a < A; ++a) ba.segment<2>(2 * a) = rhs.segment<2>(2 * act_[static_cast<std::size_t>(a)]);
                nv_.noalias() = XI_ * bi;
                ba.noalias() -= 2.0 * (XA_.transpose() * nv_);
                llt_a_.solveInPlace(ba);
                nv_.noalias() = XA_ * ba;
                ri.noalias() = 2.0 * (XI_.transpose() * nv_);
                solve_i(ri, ri);
                bi -= ri;
                for (Index a = 0; a < A; ++a) db.segment<2>(2 * act_[static_cast<std::size_t>(a)]) = ba.segment<2>(2 * a);
            }
            for (Index i = 0; i < I; ++i) db.segment<2>(2 * ina_[static_cast<std::size_t>(i)]) = bi.segment<2>(2 * i);
        } else {
            db = rhs;
            llt_.solveInPlace(db);
        }
        dt.resize(M_);
        for (Index g = 0; g < M_; ++g) {
            const auto& s = sc_[static_cast<std::size_t>(g)];
            const double ww = s.w1 * s.w1 + s.w2 * s.w2;
            const double a = (1.0 + 2.0 * ww) / (s.eta * s.eta);
            const double cdb = -2.0 * s.w0 * (s.w1 * db(2 * g) + s.w2 * db(2 * g + 1)) / (s.eta * s.eta);
            dt(g) = (et(g) - cdb) / a;
        }
    }

    // D^-1 = eta^2 (I + 2 w w') on a vector over the listed cones.
    // out must not be v.
    void dinv(const std::vector<Index>& cones, const Eigen::VectorXd& v, Eigen::VectorXd& out) const {
        out.resize(v.size());
        for (std::size_t i = 0; i < cones.size(); ++i) {
            const auto& s = sc_[static_cast<std::size_t>(cones[i])];
            const Index k = 2 * static_cast<Index>(i);
            const double e2 = s.eta * s.eta, dot = s.w1 * v(k) + s.w2 * v(k + 1);
            out(k) = e2 * (v(k) + 2.0 * s.w1 * dot);
            out(k + 1) = e2 * (v(k + 1) + 2.0 * s.w2 * dot);
        }
    }

    // (P + W^-2) applied to (dt, db), for the refinement residual.
    void apply_full(const Eigen::VectorXd& dt, const Eigen::VectorXd& db, Eigen::VectorXd& ot,
                    Eigen::VectorXd& ob) {
        if (narrow_) {
            nv_.noalias() = X_ * db;
            ob.noalias() = 2.0 * (X_.transpose() * nv_);
        } else
            ob.noalias() = G2_ * db;
        ot.resize(M_);
        for (Index g = 0; g < M_; ++g) {
            const auto& s = sc_[static_cast<std::size_t>(g)];
            const Cone3 u = s.apply_inv(s.apply_inv({dt(g), db(2 * g), db(2 * g + 1)}));
            ot(g) = u.u0;
            ob(2 * g) += u.u1;
            ob(2 * g + 1) += u.u2;
        }
    }

    // Newton direction for the scaled complementarity target d:
    //     W dz + W^-1 dx = d,   P dx - dz = -rd,
    // so (P + W^-2) dx = -rd + W^-1 d and dz = W^-1 (d - W^-1 dx).
    void direction(const Eigen::VectorXd& rd_t, const Eigen::VectorXd& rd_b, const std::vector<Cone3>& d,
                   Eigen::VectorXd& dt, Eigen::VectorXd& db, Eigen::VectorXd& dz0, Eigen::VectorXd& dz1) {
        Eigen::VectorXd &et = et_, &eb = eb_;
        for (Index g = 0; g < M_; ++g) {
            const Cone3 wd = sc_[static_cast<std::size_t>(g)].apply_inv(d[static_cast<std::size_t>(g)]);
            et(g) = -rd_t(g) + wd.u0;
            eb(2 * g) = -rd_b(2 * g) + wd.u1;
            eb(2 * g + 1) = -rd_b(2 * g + 1) + wd.u2;
        }
        solve_full(et, eb, dt, db);
        // Refine while it helps, keeping the best solution seen.
        Eigen::VectorXd &ot = ot_, &ob = ob_, &ct = ct_, &cb = cb_;
        ct = dt;
        cb = db;
        double best = std::numeric_limits<double>::infinity();
        const double scale = std::max(et.lpNorm<Eigen::Infinity>(), eb.lpNorm<Eigen::Infinity>());
        for (int it = 0; it < 5; ++it) {
            apply_full(ct, cb, ot, ob);
            ot = et - ot;
            ob = eb - ob;
            const double res = std::max(ot.lpNorm<Eigen::Infinity>(), ob.lpNorm<Eigen::Infinity>());
            if (!(res < best)) break;
            best = res;
            dt = ct;
            db = cb;
            if (!(res > 1e-15 * scale) || it == 4) break;
            solve_full(ot, ob, ct, cb);
            ct += dt;
            cb += db;
        }
        dz0.resize(M_);
        dz1.resize(K_);
        for (Index g = 0; g < M_; ++g) {
            const auto& s = sc_[static_cast<std::size_t>(g)];
            const Cone3 wdx = s.apply_inv({dt(g), db(2 * g), db(2 * g + 1)});
            const Cone3& dg = d[static_cast<std::size_t>(g)];
            const Cone3 dz = s.apply_inv({dg.u0 - wdx.u0, dg.u1 - wdx.u1, dg.u2 - wdx.u2});
            dz0(g) = dz.u0;
            dz1(2 * g) = dz.u1;
            dz1(2 * g + 1) = dz.u2;
        }
    }

    double max_step(const Eigen::VectorXd& dt, const Eigen::VectorXd& db, const Eigen::VectorXd& dz0,
                    const Eigen::VectorXd& dz1) const {
        double a = std::numeric_limits<double>::infinity();
        for (Index g = 0; g < M_; ++g) {
            a = std::min(a, cone_step(xg(g), {dt(g), db(2 * g), db(2 * g + 1)}));
            a = std::min(a, cone_step(zg(g), {dz0(g), dz1(2 * g), dz1(2 * g + 1)}));
        }
        return a;
    }

    const Eigen::MatrixXd& X_;
    const Eigen::VectorXd& y_;
    const double lam_;
    const Index n_, K_, M_;
    const bool narrow_;  // fewer points than coefficients: the split n x n route
    Eigen::MatrixXd G2_, H_, Y_, S_, XI_, XA_, LA_;
    Eigen::LLT<Eigen::MatrixXd> llt_, llt_a_;
    std::vector<Index> act_, ina_;  // the split: cones with large D^-1, the rest
    Eigen::VectorXd t_, b_, z0_, z1_, r_;
    std::vector<NtScaling> sc_;
    // Workspaces, sized once so that no step allocates.
    std::vector<Cone3> d_;
    Eigen::VectorXd rd_t_, rd_b_, dt_, db_, dz0_, dz1_, et_, eb_, ot_, ob_, ct_, cb_, rhs_;
    Eigen::VectorXd nv_, ri_, bi_, ba_, si_u_, si_w_;
};

}  // namespace

// The offset is unpenalised, so X and y are centred and it drops out. The
// data are scaled by powers of two (exactly) to unit size for the interior
// point; every iterate is judged by an exact duality gap in the original
// problem: theta = 2 r s, the residual scaled just enough to satisfy every
// dual constraint |X_g' theta| <= lambda, is dual feasible at any beta, so
// the gap reported bounds the distance to the true optimum whatever the
// method did to get there.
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
    Eigen::VectorXd yc = yv.array() - ymean;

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
        for (Index j = 0; j < M; ++j) pen += norm2(beta(2 * j), beta(2 * j + 1));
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
        for (Index j = 0; j < M; ++j) zmax = std::max(zmax, norm2(z(2 * j), z(2 * j + 1)));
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
    Certificate best = certify(beta);
    // Every group is zero at the optimum when lambda bounds every
    // correlation with the data; nothing to iterate then.
    if (!best.within(tol)) {
        // Unit scale: |y| about 1 and columns of norm at most about 1, so the
        // interior point's tolerances mean the same on any data.
        double colmax = 0.0;
        for (Index k = 0; k < K; ++k) colmax = std::max(colmax, X.col(k).norm());
        const double sy = pow2_near(yc.norm());
        const double sx = pow2_near(std::max(colmax, std::numeric_limits<double>::min()));
        const Eigen::MatrixXd Xs = X / sx;
        const Eigen::VectorXd ys = yc / sy;
        const double to_beta = sy / sx;
        ConeIpm ipm(Xs, ys, lambda / (sy * sx));

        Eigen::VectorXd best_beta = beta;
        // Stalling is judged among the iterates alone: early ones can be
        // worse than the zero start without anything being wrong.
        double ipm_best = std::numeric_limits<double>::infinity();
        int stale = 0;
        while (res.iterations < max_iter) {
            if (!ipm.step()) break;
            ++res.iterations;
            beta = to_beta * ipm.beta();
            const Certificate c = certify(beta);
            if (c.merit() < ipm_best) {
                stale = 0;
                ipm_best = c.merit();
            } else if (++stale >= kStallLimit) {
                break;
            }
            if (c.merit() < best.merit()) {
                best = c;
                best_beta = beta;
            }
            if (best.within(tol)) break;
        }
        beta = best_beta;
    }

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
    finish(beta);
    return res;
}

}  // namespace vantrel::fit

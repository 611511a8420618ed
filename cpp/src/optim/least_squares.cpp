// Trust-region reflective least squares (Branch, Coleman and Li) with a
// forward-difference Jacobian and an exact (SVD based) trust-region solve.
#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <limits>

#include "vantrel/common/errors.hpp"
#include "vantrel/common/timebound.hpp"
#include "vantrel/optim/optim.hpp"

namespace vantrel::optim {

namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;

constexpr double kEps = std::numeric_limits<double>::epsilon();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Holds the residual callable by reference, so that callable must outlive the object. Neither
// method counts evaluations: the solvers add one to nfev per trial point, and the evaluations
// spent on differences stay out of that figure.
struct Problem {
    const Residuals& fun;
    std::size_t m;
    VectorXd lb, ub;
    bool bounded;

    VectorXd eval(const VectorXd& x) {
        VectorXd out(static_cast<Eigen::Index>(m));
        fun(std::span<const double>(x.data(), static_cast<std::size_t>(x.size())),
            std::span<double>(out.data(), m));
        return out;
    }

    // Forward differences; near a bound the step turns inwards or shrinks to
    // the room that is left, so no evaluation leaves the box.
    MatrixXd jac(const VectorXd& x, const VectorXd& f0) {
        const Eigen::Index n = x.size();
        const double rstep = std::sqrt(kEps);
        VectorXd h(n);
        for (Eigen::Index i = 0; i < n; ++i) {
            // Zero counts as positive, so the step is nonzero even at x = 0, where max(1, |x|)
            // also sets its size.
            const double sign = x[i] >= 0 ? 1.0 : -1.0;
            h[i] = rstep * sign * std::max(1.0, std::abs(x[i]));
        }
        if (bounded) {
            for (Eigen::Index i = 0; i < n; ++i) {
                const double lower = x[i] - lb[i];
                const double upper = ub[i] - x[i];
                const double xt = x[i] + h[i];
                const bool violated = xt < lb[i] || xt > ub[i];
                // At x = ub = 1 with lb = 0, the step of about 1.5e-8 leaves the box but fits
                // below, so its sign flips. With lb = 0, ub = 1e-8 and x = 4e-9 it fits on neither
                // side, so it becomes the larger gap, 6e-9.
                const bool fitting = std::abs(h[i]) <= std::max(lower, upper);
                if (violated && fitting) h[i] = -h[i];
                if (!fitting) h[i] = upper >= lower ? upper : -lower;
            }
        }
        MatrixXd J(static_cast<Eigen::Index>(m), n);
        VectorXd x1 = x;
        for (Eigen::Index i = 0; i < n; ++i) {
            x1[i] = x[i] + h[i];
            const VectorXd f1 = eval(x1);
            // x + h is rounded, so the divisor is the step really taken and not h; otherwise the
            // rounding error would go straight into the slope.
            const double dx = (x[i] + h[i]) - x[i];
            J.col(i) = (f1 - f0) / dx;
            // Restores the coordinate so that the next column again differs from x in one place.
            x1[i] = x[i];
        }
        return J;
    }
};

bool all_finite(const VectorXd& v) { return v.allFinite(); }

// Thin SVD of A: A = U diag(s) V^T with s descending.
struct Svd {
    MatrixXd U, V;
    VectorXd s;
};
// Non-finite input throws here, which also ends a solve whose residuals were finite but whose
// Jacobian was not.
Svd svd(const MatrixXd& A) {
    if (!A.allFinite()) throw ValueError("array must not contain infs or NaNs");
    Eigen::JacobiSVD<MatrixXd> dec(A, Eigen::ComputeThinU | Eigen::ComputeThinV);
    return {dec.matrixU(), dec.matrixV(), dec.singularValues()};
}

// alpha = 0 marks an undamped Gauss-Newton step. Callers pass the returned alpha back as the
// starting guess for the next solve.
struct TrStep {
    VectorXd p;
    double alpha;
};

// Solves min ||J p + f|| subject to ||p|| <= Delta by a few Newton steps
// on the Levenberg-Marquardt parameter alpha (More's method).
TrStep solve_lsq_trust_region(Eigen::Index n, Eigen::Index m, const VectorXd& uf, const VectorXd& s,
                              const MatrixXd& V, double Delta, double initial_alpha) {
    constexpr double rtol = 0.01;
    constexpr int max_iter = 10;
    // Equals V^T J^T f, the gradient in the basis of right singular vectors; each damped step
    // below is built from it.
    const VectorXd suf = s.cwiseProduct(uf);
    bool full_rank = false;
    // Fewer rows than columns can never give full column rank. Otherwise the smallest singular
    // value must exceed a rounding threshold relative to the largest, such as 2.2e-14 for m = 100
    // and s[0] = 1.
    if (m >= n) {
        const double threshold = kEps * static_cast<double>(m) * s[0];
        full_rank = s[s.size() - 1] > threshold;
    }
    if (full_rank) {
        // The unconstrained minimizer needs no damping if it already lies within the radius.
        VectorXd p = -(V * uf.cwiseQuotient(s));
        if (p.norm() <= Delta) return {p, 0.0};
    }
    // phi is the damped step's length minus Delta and falls as alpha grows, so its root is the
    // alpha whose step ends on the sphere.
    auto phi_and_derivative = [&](double alpha, double& phi, double& phi_prime) {
        const VectorXd denom = s.array().square() + alpha;
        const double p_norm = suf.cwiseQuotient(denom).norm();
        phi = p_norm - Delta;
        phi_prime = -(suf.array().square() / denom.array().pow(3)).sum() / p_norm;
    };
    // Each denominator is at least alpha, so the step is no longer than ||suf|| / alpha. At this
    // alpha phi is therefore at most zero, which brackets the root from above.
    double alpha_upper = suf.norm() / Delta;
    double alpha_lower = 0.0;
    double phi = 0, phi_prime = 0;
    // phi is convex and decreasing, so a Newton step from alpha = 0 lands at or below the root and
    // gives a lower bracket. Without full rank the division by s^2 at alpha = 0 may fail, so the
    // bracket stays at 0.
    if (full_rank) {
        phi_and_derivative(0.0, phi, phi_prime);
        alpha_lower = -phi / phi_prime;
    }
    double alpha;
    if (!full_rank && initial_alpha == 0)
        alpha = std::max(0.001 * alpha_upper, std::sqrt(alpha_lower * alpha_upper));
    else
        alpha = initial_alpha;
    for (int it = 0; it < max_iter; ++it) {
        // Puts an estimate that left the bracket back inside it. This also covers a full-rank
        // solve started with alpha = 0, since alpha_lower is then positive.
        if (alpha < alpha_lower || alpha > alpha_upper)
            alpha = std::max(0.001 * alpha_upper, std::sqrt(alpha_lower * alpha_upper));
        phi_and_derivative(alpha, phi, phi_prime);
        if (phi < 0) alpha_upper = alpha;
        const double ratio = phi / phi_prime;
        alpha_lower = std::max(alpha_lower, alpha - ratio);
        // Newton's step is multiplied by ||p|| / Delta, because phi + Delta is the step length. A
        // step twice too long thus moves alpha twice as far as plain Newton would, which suits the
        // shape of phi better.
        alpha -= (phi + Delta) * ratio / Delta;
        if (std::abs(phi) < rtol * Delta) break;
    }
    VectorXd p = -(V * suf.cwiseQuotient((s.array().square() + alpha).matrix()));
    // The loop stops within about 1% of the radius or after ten rounds, so the length is set to
    // Delta here.
    p *= Delta / p.norm();
    return {p, alpha};
}

// 0.5 * ||J s||^2 + 0.5 * s^T diag(d) s + g^T s
double evaluate_quadratic(const MatrixXd& J, const VectorXd& g, const VectorXd& s, const VectorXd* diag = nullptr) {
    const VectorXd Js = J * s;
    double q = Js.dot(Js);
    // The unbounded solver passes no diagonal. Callers negate the result to get the predicted cost
    // reduction, so a useful step gives a negative value here.
    if (diag) q += s.cwiseProduct(*diag).dot(s);
    return 0.5 * q + s.dot(g);
}

struct Quad1d {
    double a, b, c;
};
// Coefficients of the quadratic along s0 + t * s.
Quad1d build_quadratic_1d(const MatrixXd& J, const VectorXd& g, const VectorXd& s, const VectorXd* diag,
                          const VectorXd* s0) {
    const VectorXd v = J * s;
    double a = v.dot(v);
    if (diag) a += s.cwiseProduct(*diag).dot(s);
    a *= 0.5;
    double b = g.dot(s);
    double c = 0;
    // Moving the origin to s0 adds cross terms to b and the model's value at s0 to c; a null s0
    // means the origin, where that value is 0.
    if (s0) {
        const VectorXd u = J * (*s0);
        b += u.dot(v);
        c = 0.5 * u.dot(u) + g.dot(*s0);
        if (diag) {
            b += s0->cwiseProduct(*diag).dot(s);
            c += 0.5 * s0->cwiseProduct(*diag).dot(*s0);
        }
    }
    return {a, b, c};
}

// Minimum of a t^2 + b t + c over [lb, ub]: (t, value).
std::pair<double, double> minimize_quadratic_1d(double a, double b, double lb, double ub, double c = 0) {
    // Both ends are candidates, and the stationary point joins them if strictly inside. For t^2 -
    // 4t on [0, 3] the values are 0, -3 and, at t = 2, -4, so 2 wins. With a < 0 the stationary
    // point is a maximum and loses to an end.
    double t[3] = {lb, ub, 0};
    int count = 2;
    if (a != 0) {
        const double extremum = -0.5 * b / a;
        if (lb < extremum && extremum < ub) t[count++] = extremum;
    }
    // First minimum wins; a NaN value counts as the minimum, like argmin.
    int best = 0;
    double best_y = t[0] * (a * t[0] + b) + c;
    for (int k = 1; k < count && !std::isnan(best_y); ++k) {
        const double y = t[k] * (a * t[k] + b) + c;
        if (std::isnan(y) || y < best_y) {
            best = k;
            best_y = y;
        }
    }
    return {t[best], best_y};
}

// Step lengths t where x + t s meets the trust-region sphere of radius Delta.
std::pair<double, double> intersect_trust_region(const VectorXd& x, const VectorXd& s, double Delta) {
    const double a = s.dot(s);
    if (a == 0) throw ValueError("`s` is zero.");
    const double b = x.dot(s);
    const double c = x.dot(x) - Delta * Delta;
    if (c > 0) throw ValueError("`x` is not within the trust region.");
    const double d = std::sqrt(b * b - a * c);
    // Adding d with the sign of b avoids subtracting nearly equal numbers; the second root then
    // follows from the product of the roots, c / a. For x = 3, s = 1 and Delta = 5, q is -8 and
    // the roots are -8 and 2. Since c <= 0, the larger root is the forward one.
    const double q = -(b + std::copysign(d, b));
    const double t1 = q / a;
    const double t2 = c / q;
    return t1 < t2 ? std::make_pair(t1, t2) : std::make_pair(t2, t1);
}

// Points on a bound count as inside, while a NaN in the point or in a bound counts as outside.
bool in_bounds(const VectorXd& x, const VectorXd& lb, const VectorXd& ub) {
    for (Eigen::Index i = 0; i < x.size(); ++i)
        if (!(x[i] >= lb[i] && x[i] <= ub[i])) return false;
    return true;
}

// Smallest step along s to any bound, and which bounds it hits (+-1).
std::pair<double, Eigen::VectorXi> step_size_to_bound(const VectorXd& x, const VectorXd& s, const VectorXd& lb,
                                                      const VectorXd& ub) {
    const Eigen::Index n = x.size();
    // Coordinates that do not move keep an infinite step and so never limit the result. For the
    // others, the larger quotient belongs to the bound ahead: x = 1 in [0, 4] with s = 2 gives
    // max(-0.5, 1.5) = 1.5.
    VectorXd steps = VectorXd::Constant(n, kInf);
    for (Eigen::Index i = 0; i < n; ++i)
        if (s[i] != 0) steps[i] = std::max((lb[i] - x[i]) / s[i], (ub[i] - x[i]) / s[i]);
    double min_step = steps[0];
    for (Eigen::Index i = 0; i < n; ++i) {
        // std::min would skip a NaN in its second argument, so it is passed on explicitly.
        if (std::isnan(steps[i])) {
            min_step = steps[i];
            break;
        }
        min_step = std::min(min_step, steps[i]);
    }
    Eigen::VectorXi hits(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        const int sign = s[i] > 0 ? 1 : (s[i] < 0 ? -1 : 0);
        // The comparison is exact because min_step is copied from one of these entries; equal
        // steps mark several bounds at once, as when a step runs into a corner.
        hits[i] = steps[i] == min_step ? sign : 0;
    }
    return {min_step, hits};
}

// Marks each coordinate -1 at its lower bound, 1 at its upper bound and 0 elsewhere. With rtol = 0
// the point must touch or pass the bound; otherwise being close is enough.
Eigen::VectorXi find_active_constraints(const VectorXd& x, const VectorXd& lb, const VectorXd& ub, double rtol) {
    const Eigen::Index n = x.size();
    Eigen::VectorXi active = Eigen::VectorXi::Zero(n);
    if (rtol == 0) {
        for (Eigen::Index i = 0; i < n; ++i) {
            if (x[i] <= lb[i]) active[i] = -1;
            if (x[i] >= ub[i]) active[i] = 1;
        }
        return active;
    }
    for (Eigen::Index i = 0; i < n; ++i) {
        const double lower_dist = x[i] - lb[i];
        const double upper_dist = ub[i] - x[i];
        // Tolerance is relative for large bounds and absolute for small ones: rtol = 1e-8 gives
        // 1e-5 at a bound of 1000 but 1e-8 at a bound of 0. The nearer bound wins, and in an exact
        // tie the later upper test overwrites the lower.
        const double lower_thr = rtol * std::max(1.0, std::abs(lb[i]));
        const double upper_thr = rtol * std::max(1.0, std::abs(ub[i]));
        if (std::isfinite(lb[i]) && lower_dist <= std::min(upper_dist, lower_thr)) active[i] = -1;
        if (std::isfinite(ub[i]) && upper_dist <= std::min(lower_dist, upper_thr)) active[i] = 1;
    }
    return active;
}

// Moves coordinates at a bound into the box. rstep = 0 moves to the next representable number,
// which barely changes a trial point; a positive rstep gives a visible margin and also moves
// points that are merely close.
VectorXd make_strictly_feasible(const VectorXd& x, const VectorXd& lb, const VectorXd& ub, double rstep) {
    VectorXd out = x;
    const Eigen::VectorXi active = find_active_constraints(x, lb, ub, rstep);
    for (Eigen::Index i = 0; i < x.size(); ++i) {
        if (active[i] == -1)
            out[i] = rstep == 0 ? std::nextafter(lb[i], ub[i]) : lb[i] + rstep * std::max(1.0, std::abs(lb[i]));
        else if (active[i] == 1)
            out[i] = rstep == 0 ? std::nextafter(ub[i], lb[i]) : ub[i] - rstep * std::max(1.0, std::abs(ub[i]));
        // In a very narrow box the margin can overshoot the other side. With bounds 0 and 1e-11
        // and rstep = 1e-10, a start at 0 would move to 1e-10, so the midpoint 5e-12 is used.
        if (out[i] < lb[i] || out[i] > ub[i]) out[i] = 0.5 * (lb[i] + ub[i]);
    }
    return out;
}

// Coleman-Li scaling: distance to the bound the negative gradient points at.
void cl_scaling_vector(const VectorXd& x, const VectorXd& g, const VectorXd& lb, const VectorXd& ub, VectorXd& v,
                       VectorXd& dv) {
    // Where descent heads towards an infinite bound, or g is zero, v stays 1 and dv stays 0. dv is
    // the derivative of v and takes the sign of g, so g * dv is never negative; trf_bounds relies
    // on this when it takes square roots.
    const Eigen::Index n = x.size();
    v = VectorXd::Ones(n);
    dv = VectorXd::Zero(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        // For x = 2, ub = 5 and g = -1, v is 3 and dv is -1: the distance shrinks as x grows.
        if (g[i] < 0 && std::isfinite(ub[i])) {
            v[i] = ub[i] - x[i];
            dv[i] = -1;
        }
        if (g[i] > 0 && std::isfinite(lb[i])) {
            v[i] = x[i] - lb[i];
            dv[i] = 1;
        }
    }
}

std::pair<double, double> update_tr_radius(double Delta, double actual, double predicted, double step_norm,
                                           bool bound_hit) {
    double ratio;
    // A model that predicts no gain scores 0 and shrinks the radius, except when prediction and
    // result are both exactly zero, which counts as perfect agreement.
    if (predicted > 0)
        ratio = actual / predicted;
    else if (predicted == actual && actual == 0)
        ratio = 1;
    else
        ratio = 0;
    // Shrinking starts from the step taken, not from the old radius: Delta = 4, a step of length 2
    // and a ratio of 0.1 give 0.5. Growth needs a step that reached the edge, since a shorter one
    // was not held back by Delta.
    if (ratio < 0.25)
        Delta = 0.25 * step_norm;
    else if (ratio > 0.75 && bound_hit)
        Delta *= 2.0;
    return {Delta, ratio};
}

int check_termination(double dF, double F, double dx_norm, double x_norm, double ratio, double ftol, double xtol) {
    // The ratio condition keeps a tiny or negative reduction from a poor model from passing as
    // convergence.
    const bool ftol_ok = dF < ftol * F && ratio > 0.25;
    const bool xtol_ok = dx_norm < xtol * (xtol + x_norm);
    if (ftol_ok && xtol_ok) return 4;
    if (ftol_ok) return 2;
    if (xtol_ok) return 3;
    return -1;
}

// NaN is returned explicitly because std::max would drop it. A NaN norm then fails the gtol
// comparison, so it cannot be reported as convergence.
double inf_norm(const VectorXd& v) {
    double r = 0;
    for (Eigen::Index i = 0; i < v.size(); ++i) {
        const double a = std::abs(v[i]);
        if (std::isnan(a)) return a;
        r = std::max(r, a);
    }
    return r;
}

// Robust loss: rho(z) and its first two derivatives for z = (f / f_scale)^2,
// with rho0 and rho2 rescaled so the cost is 0.5 * sum(rho0).
enum class Loss { linear, huber, soft_l1, cauchy, arctan };

Loss parse_loss(const std::string& name) {
    if (name == "linear") return Loss::linear;
    if (name == "huber") return Loss::huber;
    if (name == "soft_l1") return Loss::soft_l1;
    if (name == "cauchy") return Loss::cauchy;
    if (name == "arctan") return Loss::arctan;
    throw ValueError("`loss` must be one of ['linear', 'huber', 'soft_l1', 'cauchy', 'arctan'] or a callable.");
}

// Changes the cost and the linearized problem together, so that both describe the same loss. The
// linear kind leaves residuals untouched and ignores f_scale.
struct RobustLoss {
    Loss kind;
    double f_scale;

    void rho(double z, double& r0, double& r1, double& r2) const {
        switch (kind) {
            case Loss::linear: r0 = z; r1 = 1; r2 = 0; return;
            case Loss::huber:
                // Value and slope agree at z = 1, where both branches give 1 and 1. At z = 4 the
                // outer branch gives 3, 0.5 and -0.0625, so large residuals grow linearly in cost.
                if (z <= 1) { r0 = z; r1 = 1; r2 = 0; }
                else { const double s = std::sqrt(z); r0 = 2 * s - 1; r1 = 1 / s; r2 = -0.5 / (s * z); }
                return;
            case Loss::soft_l1: {
                const double t = 1 + z;
                const double s = std::sqrt(t);
                r0 = 2 * (s - 1); r1 = 1 / s; r2 = -0.5 / (s * t);
                return;
            }
            case Loss::cauchy: {
                const double t = 1 + z;
                r0 = std::log1p(z); r1 = 1 / t; r2 = -1 / (t * t);
                return;
            }
            case Loss::arctan: {
                const double t = 1 + z * z;
                r0 = std::atan(z); r1 = 1 / t; r2 = -2 * z / (t * t);
                return;
            }
        }
    }

    // Expects unscaled residuals. The factor f_scale^2 undoes the division inside z, so small
    // residuals cost about 0.5 * f^2 in each kind. With huber and f_scale = 1, a residual of 3
    // costs 2.5 instead of 4.5.
    double cost(const VectorXd& f) const {
        if (kind == Loss::linear) return 0.5 * f.dot(f);
        double sum = 0, r0 = 0, r1 = 0, r2 = 0;
        for (Eigen::Index i = 0; i < f.size(); ++i) {
            const double q = f[i] / f_scale;
            rho(q * q, r0, r1, r2);
            sum += r0;
        }
        return 0.5 * (f_scale * f_scale) * sum;
    }

    // Turns (J, f) into the Jacobian and residuals of the equivalent
    // least-squares problem at the current point.
    void scale(MatrixXd& J, VectorXd& f) const {
        if (kind == Loss::linear) return;
        const double fs2 = f_scale * f_scale;
        double r0 = 0, r1 = 0, r2 = 0;
        for (Eigen::Index i = 0; i < f.size(); ++i) {
            const double q = f[i] / f_scale;
            rho(q * q, r0, r1, r2);
            // The second derivative is taken with respect to z, so the chain rule leaves one
            // division by f_scale^2 for use with f^2.
            r2 /= fs2;
            double js = r1 + 2 * r2 * (f[i] * f[i]);
            // The curvature can vanish or turn negative for large residuals: huber at f = 2 with
            // f_scale = 1 gives 0.5 - 0.5 = 0. The floor keeps the square root real and the
            // division below finite.
            if (js < kEps) js = kEps;
            js = std::sqrt(js);
            // The two factors multiply to r1, so J^T f after scaling is the exact gradient of the
            // robust cost, even where the floor applied.
            f[i] *= r1 / js;
            J.row(i) *= js;
        }
    }
};

// step is in the original variables and step_h in the scaled ones, related by step = d * step_h.
// predicted is the model's decrease, positive for a useful step.
struct StepChoice {
    VectorXd step, step_h;
    double predicted;
};

// Picks the best of: the trust-region step (pulled back inside the box),
// its reflection off the bound it hits, and the scaled anti-gradient.
StepChoice select_step(const VectorXd& x, const MatrixXd& J_h, const VectorXd& diag_h, const VectorXd& g_h, VectorXd p,
                       VectorXd p_h, const VectorXd& d, double Delta, const VectorXd& lb, const VectorXd& ub,
                       double theta) {
    // A step that stays within the box is taken whole, without comparing the alternatives.
    if (in_bounds(x + p, lb, ub)) {
        const double p_value = evaluate_quadratic(J_h, g_h, p_h, &diag_h);
        return {p, p_h, -p_value};
    }
    auto [p_stride, hits] = step_size_to_bound(x, p, lb, ub);
    // Only the components that hit a bound change sign, as in a mirror; the result serves as a
    // direction starting from the point of contact.
    VectorXd r_h = p_h;
    for (Eigen::Index i = 0; i < r_h.size(); ++i)
        if (hits[i] != 0) r_h[i] = -r_h[i];
    VectorXd r = d.cwiseProduct(r_h);
    p *= p_stride;
    p_h *= p_stride;
    const VectorXd x_on_bound = x + p;

    // The second root is the forward distance from the contact point to the sphere.
    const double to_tr = intersect_trust_region(p_h, r_h, Delta).second;
    const double to_bound = step_size_to_bound(x_on_bound, r, lb, ub).first;
    double r_stride = std::min(to_bound, to_tr);
    double r_stride_l, r_stride_u;
    if (r_stride > 0) {
        // The lower limit keeps the path slightly off the bound just touched. The upper limit
        // stops at theta of the way to the next bound, or at the sphere if that comes first.
        r_stride_l = (1 - theta) * p_stride / r_stride;
        r_stride_u = r_stride == to_bound ? theta * to_bound : to_tr;
    } else {
        // An empty interval: no room is left for a reflection, so it gets an infinite value and
        // cannot win.
        r_stride_l = 0;
        r_stride_u = -1;
    }
    double r_value;
    if (r_stride_l <= r_stride_u) {
        const Quad1d q = build_quadratic_1d(J_h, g_h, r_h, &diag_h, &p_h);
        auto [t, val] = minimize_quadratic_1d(q.a, q.b, r_stride_l, r_stride_u, q.c);
        r_stride = t;
        r_value = val;
        // r_h turns from a direction into the whole step from x, contact point included, so that
        // it compares directly with the other candidates.
        r_h *= r_stride;
        r_h += p_h;
        r = r_h.cwiseProduct(d);
    } else {
        r_value = kInf;
    }

    // Must follow the reflection, which needs p to end exactly on the bound. Here the step is
    // pulled back so that this candidate ends strictly inside.
    p *= theta;
    p_h *= theta;
    const double p_value = evaluate_quadratic(J_h, g_h, p_h, &diag_h);

    VectorXd ag_h = -g_h;
    VectorXd ag = d.cwiseProduct(ag_h);
    const double ag_to_tr = Delta / ag_h.norm();
    const double ag_to_bound = step_size_to_bound(x, ag, lb, ub).first;
    // The limit is theta of the way to the nearest bound, or the sphere if that is no farther.
    double ag_stride = ag_to_bound < ag_to_tr ? theta * ag_to_bound : ag_to_tr;
    const Quad1d qa = build_quadratic_1d(J_h, g_h, ag_h, &diag_h, nullptr);
    auto [ag_t, ag_value] = minimize_quadratic_1d(qa.a, qa.b, 0, ag_stride);
    ag_h *= ag_t;
    ag *= ag_t;

    // Both comparisons are strict, so ties and NaN values fall through to the anti-gradient step.
    if (p_value < r_value && p_value < ag_value) return {p, p_h, -p_value};
    if (r_value < p_value && r_value < ag_value) return {r, r_h, -r_value};
    return {ag, ag_h, -ag_value};
}

// f holds residuals already rescaled by the loss, as do J and g, while f_true keeps the raw ones
// for the result. Both counters start at 1 for the evaluation and Jacobian at the start point. A
// status of -1 means still running.
struct State {
    VectorXd x, f, f_true, g;
    MatrixXd J;
    double cost = 0, g_norm = 0;
    int nfev = 1, njev = 1, status = -1;
};

// Each outer pass factors the Jacobian once; the inner loop reuses that factorization with smaller
// radii until the cost falls, a tolerance is met or the evaluation budget ends.
void trf_no_bounds(Problem& pr, State& st, double ftol, double xtol, double gtol, int max_nfev,
                   const RobustLoss& loss) {
    const Eigen::Index n = st.x.size();
    const Eigen::Index m = static_cast<Eigen::Index>(pr.m);
    double Delta = st.x.norm();
    if (Delta == 0) Delta = 1.0;
    double alpha = 0.0;
    while (true) {
        timebound::check();
        st.g_norm = inf_norm(st.g);
        if (st.g_norm < gtol) st.status = 1;
        if (st.status != -1 || st.nfev == max_nfev) break;

        // These references stay valid because st.J and st.g change only after the inner loop.
        const MatrixXd& J_h = st.J;
        const VectorXd& g_h = st.g;
        const Svd dec = svd(J_h);
        const VectorXd uf = dec.U.transpose() * st.f;

        double actual_reduction = -1;
        VectorXd x_new, f_new;
        double cost_new = 0;
        while (actual_reduction <= 0 && st.nfev < max_nfev) {
            const TrStep tr = solve_lsq_trust_region(n, m, uf, dec.s, dec.V, Delta, alpha);
            alpha = tr.alpha;
            const VectorXd& step = tr.p;
            const double predicted = -evaluate_quadratic(J_h, g_h, step);
            x_new = st.x + step;
            f_new = pr.eval(x_new);
            ++st.nfev;
            const double step_h_norm = step.norm();
            // actual_reduction is still not positive here, so the loop retries with a quarter of
            // the step until the residuals are finite or the budget runs out.
            if (!all_finite(f_new)) {
                Delta = 0.25 * step_h_norm;
                continue;
            }
            cost_new = loss.cost(f_new);
            actual_reduction = st.cost - cost_new;
            auto [Delta_new, ratio] = update_tr_radius(Delta, actual_reduction, predicted, step_h_norm,
                                                       step_h_norm > 0.95 * Delta);
            st.status = check_termination(actual_reduction, st.cost, step.norm(), st.x.norm(), ratio, ftol, xtol);
            // Leaves before the radius update, yet a step that lowered the cost is still accepted
            // below.
            if (st.status != -1) break;
            // A smaller radius needs more damping, so alpha grows by the same factor as Delta
            // shrinks and is a good first guess for the next solve.
            alpha *= Delta / Delta_new;
            Delta = Delta_new;
        }
        if (actual_reduction > 0) {
            st.x = x_new;
            st.f = f_new;
            st.cost = cost_new;
            // The raw residuals must be saved, and the Jacobian differenced against them, before
            // scale() overwrites st.f; the gradient needs the scaled pair and so comes last.
            st.f_true = st.f;
            st.J = pr.jac(st.x, st.f);
            ++st.njev;
            loss.scale(st.J, st.f);
            st.g = st.J.transpose() * st.f;
        }
    }
}

// Works in variables divided by sqrt(v), so steps shorten near a bound the descent heads for.
// Needs x strictly inside the box: at a bound v could be zero, and the initial radius divides by
// its root.
void trf_bounds(Problem& pr, State& st, double ftol, double xtol, double gtol, int max_nfev,
                const RobustLoss& loss) {
    const Eigen::Index n = st.x.size();
    const Eigen::Index m = static_cast<Eigen::Index>(pr.m);
    const VectorXd& lb = pr.lb;
    const VectorXd& ub = pr.ub;
    VectorXd v, dv;
    cl_scaling_vector(st.x, st.g, lb, ub, v, dv);
    double Delta = st.x.cwiseQuotient(v.cwiseSqrt()).norm();
    if (Delta == 0) Delta = 1.0;
    double alpha = 0.0;
    VectorXd f_aug = VectorXd::Zero(m + n);
    MatrixXd J_aug(m + n, n);
    while (true) {
        timebound::check();
        cl_scaling_vector(st.x, st.g, lb, ub, v, dv);
        // Weighting by v lets a solution at a bound converge: a gradient of 5 at a distance of
        // 1e-9 from the lower bound counts as 5e-9.
        st.g_norm = inf_norm(st.g.cwiseProduct(v));
        if (st.g_norm < gtol) st.status = 1;
        if (st.status != -1 || st.nfev == max_nfev) break;

        const VectorXd d = v.cwiseSqrt();
        const VectorXd diag_h = st.g.cwiseProduct(dv);
        const VectorXd g_h = d.cwiseProduct(st.g);
        f_aug.head(m) = st.f;
        J_aug.topRows(m) = st.J * d.asDiagonal();
        // The extra rows add p^T diag_h p to the squared norm, so the plain least-squares solver
        // also handles the curvature from the scaling. The matching entries of f_aug stay zero
        // from its construction.
        J_aug.bottomRows(n) = diag_h.cwiseSqrt().asDiagonal();
        // select_step adds diag_h itself, so it gets the rows without the extra block; otherwise
        // that term would count twice.
        const MatrixXd J_h = J_aug.topRows(m);
        const Svd dec = svd(J_aug);
        const VectorXd uf = dec.U.transpose() * f_aug;
        // Steps stop at least 0.5% short of a bound far from the solution and closer near it:
        // g_norm = 0.001 gives 0.999.
        const double theta = std::max(0.995, 1 - st.g_norm);

        double actual_reduction = -1;
        VectorXd x_new, f_new;
        double cost_new = 0;
        while (actual_reduction <= 0 && st.nfev < max_nfev) {
            const TrStep tr = solve_lsq_trust_region(n, m, uf, dec.s, dec.V, Delta, alpha);
            alpha = tr.alpha;
            const VectorXd p = d.cwiseProduct(tr.p);
            const StepChoice sc = select_step(st.x, J_h, diag_h, g_h, p, tr.p, d, Delta, lb, ub, theta);
            // Rounding can still put a coordinate on its bound; moving it by one representable
            // number keeps v positive in the next pass.
            x_new = make_strictly_feasible(st.x + sc.step, lb, ub, 0.0);
            f_new = pr.eval(x_new);
            ++st.nfev;
            const double step_h_norm = sc.step_h.norm();
            if (!all_finite(f_new)) {
                Delta = 0.25 * step_h_norm;
                continue;
            }
            cost_new = loss.cost(f_new);
            actual_reduction = st.cost - cost_new;
            auto [Delta_new, ratio] = update_tr_radius(Delta, actual_reduction, sc.predicted, step_h_norm,
                                                       step_h_norm > 0.95 * Delta);
            st.status =
                check_termination(actual_reduction, st.cost, sc.step.norm(), st.x.norm(), ratio, ftol, xtol);
            if (st.status != -1) break;
            alpha *= Delta / Delta_new;
            Delta = Delta_new;
        }
        if (actual_reduction > 0) {
            st.x = x_new;
            st.f = f_new;
            st.cost = cost_new;
            st.f_true = st.f;
            st.J = pr.jac(st.x, st.f);
            ++st.njev;
            loss.scale(st.J, st.f);
            st.g = st.J.transpose() * st.f;
        }
    }
}

const char* termination_message(int status) {
    switch (status) {
        case 0: return "The maximum number of function evaluations is exceeded.";
        case 1: return "`gtol` termination condition is satisfied.";
        case 2: return "`ftol` termination condition is satisfied.";
        case 3: return "`xtol` termination condition is satisfied.";
        case 4: return "Both `ftol` and `xtol` termination conditions are satisfied.";
        default: return "";
    }
}

// An empty list means unbounded, with fill as the infinity of the proper sign, and a single entry
// applies to all parameters.
VectorXd expand_bound(const std::vector<double>& b, Eigen::Index n, double fill) {
    if (b.empty()) return VectorXd::Constant(n, fill);
    if (b.size() == 1) return VectorXd::Constant(n, b[0]);
    if (static_cast<Eigen::Index>(b.size()) != n) throw ValueError("Inconsistent shapes between bounds and `x0`.");
    return Eigen::Map<const VectorXd>(b.data(), n);
}

}  // namespace

namespace {

struct Start {
    VectorXd x0, lb, ub;
    bool bounded;
};

Start prepare_start(std::span<const double> x0_in, const LeastSquaresOptions& opt) {
    const auto n = static_cast<Eigen::Index>(x0_in.size());
    if (n == 0) throw ValueError("`x0` must not be empty.");
    if (opt.max_nfev && *opt.max_nfev <= 0) throw ValueError("`max_nfev` must be None or positive integer.");
    Start s;
    s.lb = expand_bound(opt.lower, n, -kInf);
    s.ub = expand_bound(opt.upper, n, kInf);
    // The negated comparison also rejects NaN bounds, besides equal or reversed ones.
    for (Eigen::Index i = 0; i < n; ++i)
        if (!(s.lb[i] < s.ub[i])) throw ValueError("Each lower bound must be strictly less than each upper bound.");
    s.x0 = Eigen::Map<const VectorXd>(x0_in.data(), n);
    if (!in_bounds(s.x0, s.lb, s.ub)) throw ValueError("Initial guess is outside of provided bounds");
    // Tolerances below epsilon are accepted as long as one of the three is large enough to end the
    // run.
    if (opt.ftol < kEps && opt.xtol < kEps && opt.gtol < kEps)
        throw ValueError("At least one of the tolerances must be higher than machine epsilon (2.22e-16).");
    s.bounded = !((s.lb.array() == -kInf).all() && (s.ub.array() == kInf).all());
    // Reflective steps need a start strictly inside the box.
    s.x0 = make_strictly_feasible(s.x0, s.lb, s.ub, 1e-10);
    return s;
}

}  // namespace

// Gives the point where least_squares makes its first evaluation, which can differ slightly from
// x0 near a bound. Both share prepare_start, so the same options throw the same errors.
std::vector<double> least_squares_start(std::span<const double> x0, const LeastSquaresOptions& opt) {
    const Start s = prepare_start(x0, opt);
    return {s.x0.data(), s.x0.data() + s.x0.size()};
}

LeastSquaresResult least_squares(const Residuals& fun, std::span<const double> x0_in, std::size_t m,
                                 const LeastSquaresOptions& opt) {
    const auto n = static_cast<Eigen::Index>(x0_in.size());
    const Start start = prepare_start(x0_in, opt);
    const VectorXd& x0 = start.x0;
    const VectorXd& lb = start.lb;
    const VectorXd& ub = start.ub;
    const bool bounded = start.bounded;
    Problem pr{fun, m, lb, ub, bounded};

    const RobustLoss loss{parse_loss(opt.loss), opt.f_scale};
    State st;
    st.x = x0;
    st.f = pr.eval(x0);
    if (!all_finite(st.f)) throw ValueError("Residuals are not finite in the initial point.");
    st.f_true = st.f;
    st.J = pr.jac(st.x, st.f);
    // The cost needs raw residuals, so it is computed before scale() changes them.
    st.cost = loss.cost(st.f);
    loss.scale(st.J, st.f);
    st.g = st.J.transpose() * st.f;
    const int max_nfev = opt.max_nfev ? *opt.max_nfev : static_cast<int>(n) * 100;

    if (bounded)
        trf_bounds(pr, st, opt.ftol, opt.xtol, opt.gtol, max_nfev, loss);
    else
        trf_no_bounds(pr, st, opt.ftol, opt.xtol, opt.gtol, max_nfev, loss);
    // The solvers leave -1 when the evaluation budget ends the run; it becomes 0, which success
    // below treats as failure.
    if (st.status == -1) st.status = 0;

    LeastSquaresResult res;
    res.x.assign(st.x.data(), st.x.data() + n);
    res.cost = st.cost;
    res.fun.assign(st.f_true.data(), st.f_true.data() + st.f_true.size());
    // The result is row by row, whereas Eigen stores columns first, so entries are copied one at a
    // time: row 1, column 2 with n = 3 goes to index 5. With a robust loss these are the rescaled
    // values, unlike res.fun.
    res.jac.resize(m * static_cast<std::size_t>(n));
    for (std::size_t r = 0; r < m; ++r)
        for (Eigen::Index c = 0; c < n; ++c)
            res.jac[r * static_cast<std::size_t>(n) + static_cast<std::size_t>(c)] =
                st.J(static_cast<Eigen::Index>(r), c);
    res.grad.assign(st.g.data(), st.g.data() + n);
    res.optimality = st.g_norm;
    res.active_mask.assign(static_cast<std::size_t>(n), 0);
    if (bounded) {
        // Iterates are kept strictly inside the box, so an exact test would find no active bound;
        // xtol serves as the closeness tolerance.
        const Eigen::VectorXi active = find_active_constraints(st.x, lb, ub, opt.xtol);
        for (Eigen::Index i = 0; i < n; ++i) res.active_mask[static_cast<std::size_t>(i)] = active[i];
    }
    res.nfev = st.nfev;
    res.njev = st.njev;
    res.status = st.status;
    res.success = st.status > 0;
    res.message = termination_message(st.status);
    return res;
}

}  // namespace vantrel::optim

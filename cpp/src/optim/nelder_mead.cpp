/*
 * Minimises a function of n variables without derivatives by moving a simplex of n + 1 points
 * downhill. The setup picks the step coefficients, resolves bounds and budgets, builds the
 * starting simplex and evaluates it. Each pass of the main loop then tests convergence, replaces
 * the worst vertex or shrinks the simplex towards the best one, and sorts again. The step logic
 * relies on that sorted order, with the best vertex in row 0 and the worst in row n. Objective
 * calls go through one counting wrapper, whose exception ends a step when the evaluation budget is
 * spent.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include "vantrel/common/errors.hpp"
#include "vantrel/common/timebound.hpp"
#include "vantrel/optim/optim.hpp"

namespace vantrel::optim {

namespace {

// Thrown by the evaluation wrapper in place of a call beyond the budget, and caught inside
// nelder_mead, so running out is reported as a status rather than as an error.
struct MaxFevReached {};

// Orders simplex vertices by objective value, NaN last, ties kept in place
// (small-array argsort in the reference is an insertion sort, hence stable).
bool less_nan_last(double a, double b) {
    // Testing a first makes two NaNs count as equal, which keeps the order strict. A bare a < b is
    // false against NaN and would leave a finite value stuck behind one.
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
}

// Holds the vertices in one flat row-major array with their objective values alongside; sort moves
// both together. The arrays are never resized, so row pointers stay valid, but the vertex behind a
// pointer changes when sort runs.
class Simplex {
public:
    // Values start at infinity, so a vertex the budget never reached sorts behind those with
    // finite values.
    explicit Simplex(std::size_t n)
        : n_(n), pts_((n + 1) * n), f_(n + 1, std::numeric_limits<double>::infinity()), tmp_(n) {}
    double* row(std::size_t k) { return pts_.data() + k * n_; }
    const double* row(std::size_t k) const { return pts_.data() + k * n_; }
    double& f(std::size_t k) { return f_[k]; }
    const std::vector<double>& fvals() const { return f_; }
    const std::vector<double>& points() const { return pts_; }

    // Stable insertion sort of whole vertices: the simplex has a handful of
    // rows and is nearly sorted after each step, and this needs no allocation.
    void sort() {
        for (std::size_t k = 1; k <= n_; ++k) {
            std::size_t j = k;
            while (j > 0 && less_nan_last(f_[k], f_[j - 1])) --j;
            if (j == k) continue;
            std::copy_n(row(k), n_, tmp_.data());
            const double fk = f_[k];
            // Rows j to k - 1 move up one place to open a gap at j. Source and destination
            // overlap, so the copy runs from the back. With values 1, 3, 5, 2 and k = 3, j stops
            // at 1 and rows 1 and 2 become rows 2 and 3.
            std::copy_backward(pts_.begin() + static_cast<std::ptrdiff_t>(j * n_),
                               pts_.begin() + static_cast<std::ptrdiff_t>(k * n_),
                               pts_.begin() + static_cast<std::ptrdiff_t>((k + 1) * n_));
            std::copy_backward(f_.begin() + static_cast<std::ptrdiff_t>(j), f_.begin() + static_cast<std::ptrdiff_t>(k),
                               f_.begin() + static_cast<std::ptrdiff_t>(k + 1));
            std::copy_n(tmp_.data(), n_, row(j));
            f_[j] = fk;
        }
    }

private:
    std::size_t n_;
    std::vector<double> pts_;
    std::vector<double> f_;
    std::vector<double> tmp_;
};

}  // namespace

MinimizeResult nelder_mead(const Objective& fun, std::span<const double> x0_in, const NelderMeadOptions& opt) {
    const std::size_t n = x0_in.size();
    if (n == 0) throw ValueError("x0 must not be empty");
    std::vector<double> x0(x0_in.begin(), x0_in.end());

    double rho = 1, chi = 2, psi = 0.5, sigma = 0.5;
    // The adaptive coefficients soften expansion, contraction and shrinking as n grows: n = 2
    // gives the defaults, n = 10 gives chi 1.2, psi 0.7 and sigma 0.9.
    if (opt.adaptive) {
        const double dim = static_cast<double>(n);
        rho = 1;
        chi = 1 + 2 / dim;
        psi = 0.75 - 1 / (2 * dim);
        sigma = 1 - 1 / dim;
    }
    constexpr double nonzdelt = 0.05;
    constexpr double zdelt = 0.00025;

    const bool bounded = !opt.lower.empty() || !opt.upper.empty();
    std::vector<double> lb(n, -std::numeric_limits<double>::infinity());
    std::vector<double> ub(n, std::numeric_limits<double>::infinity());
    if (bounded) {
        // An empty list leaves that side unbounded, and a single value applies to every parameter.
        auto fill = [n](const std::vector<double>& src, std::vector<double>& dst) {
            if (src.empty()) return;
            if (src.size() == 1) {
                std::fill(dst.begin(), dst.end(), src[0]);
            } else if (src.size() == n) {
                dst = src;
            } else {
                throw ValueError("bounds must have one entry per parameter");
            }
        };
        fill(opt.lower, lb);
        fill(opt.upper, ub);
        // Must come before the clamp, which requires lower <= upper.
        for (std::size_t i = 0; i < n; ++i)
            if (lb[i] > ub[i]) throw ValueError("Nelder Mead - one of the lower bounds is greater than an upper bound.");
        for (std::size_t i = 0; i < n; ++i) x0[i] = std::clamp(x0[i], lb[i], ub[i]);
    }
    auto clip = [&](double* p) {
        if (!bounded) return;
        for (std::size_t i = 0; i < n; ++i) p[i] = std::min(std::max(p[i], lb[i]), ub[i]);
    };

    Simplex sim(n);
    if (opt.initial_simplex.empty()) {
        std::copy(x0.begin(), x0.end(), sim.row(0));
        for (std::size_t k = 0; k < n; ++k) {
            double* y = sim.row(k + 1);
            std::copy(x0.begin(), x0.end(), y);
            // Each further vertex shifts one coordinate by 5 %, so 2 becomes 2.1. A zero needs the
            // absolute step, since scaling it would just duplicate the first vertex.
            y[k] = (y[k] != 0) ? (1 + nonzdelt) * y[k] : zdelt;
        }
    } else {
        if (opt.initial_simplex.size() != (n + 1) * n)
            throw ValueError("`initial_simplex` should be an array of shape (N+1,N)");
        for (std::size_t k = 0; k <= n; ++k) std::copy_n(opt.initial_simplex.data() + k * n, n, sim.row(k));
    }

    constexpr long long kInf = std::numeric_limits<long long>::max();
    long long maxiter, maxfun;
    // With neither limit given both are 200 n; when only one is given, the other is unlimited.
    if (!opt.maxiter && !opt.maxfev) {
        maxiter = maxfun = static_cast<long long>(n) * 200;
    } else if (!opt.maxiter) {
        maxfun = *opt.maxfev;
        maxiter = kInf;
    } else if (!opt.maxfev) {
        maxiter = *opt.maxiter;
        maxfun = kInf;
    } else {
        maxiter = *opt.maxiter;
        maxfun = *opt.maxfev;
    }

    if (bounded) {
        for (std::size_t k = 0; k <= n; ++k) {
            // Coordinates above the upper bound are mirrored inside before clipping. With x0 and
            // the bound both at 1, the vertex at 1.05 becomes 0.95, whereas clipping alone would
            // put it back on x0 and flatten the simplex.
            double* p = sim.row(k);
            for (std::size_t i = 0; i < n; ++i)
                if (p[i] > ub[i]) p[i] = 2 * ub[i] - p[i];
            clip(p);
        }
    }

    long long fcalls = 0;
    std::vector<double> xcopy(n);
    auto f = [&](const double* p) -> double {
        // Checked before counting, so a refused call does not raise fcalls.
        if (fcalls >= maxfun) throw MaxFevReached{};
        ++fcalls;
        // The objective gets its own copy so it cannot disturb the simplex.
        std::copy_n(p, n, xcopy.data());
        return fun(std::span<const double>(xcopy));
    };

    try {
        for (std::size_t k = 0; k <= n; ++k) sim.f(k) = f(sim.row(k));
    } catch (const MaxFevReached&) {
    }
    sim.sort();

    std::vector<double> xbar(n), xr(n), xe(n), xc(n), xcc(n);
    const double dn = static_cast<double>(n);
    // Starts at 1, so maxiter = 5 allows four completed steps, and converging at the first test
    // reports nit = 1.
    long long iterations = 1;
    while (fcalls < maxfun && iterations < maxiter) {
        timebound::check();
        try {
            // Converged when both the simplex spread and the value spread are
            // within tolerance; NaN anywhere keeps the search going.
            double xspread = 0;
            bool xnan = false;
            for (std::size_t k = 1; k <= n && !xnan; ++k)
                for (std::size_t i = 0; i < n; ++i) {
                    const double d = std::abs(sim.row(k)[i] - sim.row(0)[i]);
                    // std::max would silently drop a NaN here, so it has to be caught explicitly.
                    if (std::isnan(d)) {
                        xnan = true;
                        break;
                    }
                    xspread = std::max(xspread, d);
                }
            if (!xnan && xspread <= opt.xatol) {
                double fspread = 0;
                bool fnan = false;
                for (std::size_t k = 1; k <= n; ++k) {
                    const double d = std::abs(sim.f(0) - sim.f(k));
                    // Two equal infinities also differ by NaN, so they don't count as converged.
                    if (std::isnan(d)) {
                        fnan = true;
                        break;
                    }
                    fspread = std::max(fspread, d);
                }
                if (!fnan && fspread <= opt.fatol) break;
            }

            // Centroid of all vertices except the worst, which is the one to be replaced.
            std::copy_n(sim.row(0), n, xbar.data());
            for (std::size_t k = 1; k < n; ++k)
                for (std::size_t i = 0; i < n; ++i) xbar[i] += sim.row(k)[i];
            for (auto& v : xbar) v /= dn;
            const double* worst = sim.row(n);

            // Trial points lie on the line through the worst vertex and the centroid. In one
            // dimension with centroid 2, worst 5 and default coefficients, reflection gives -1,
            // expansion -4, outside contraction 0.5 and inside contraction 3.5.
            for (std::size_t i = 0; i < n; ++i) xr[i] = (1 + rho) * xbar[i] - rho * worst[i];
            clip(xr.data());
            const double fxr = f(xr.data());
            bool doshrink = false;

            // A NaN fxr fails this and the next two comparisons, and so ends in the inside
            // contraction.
            if (fxr < sim.f(0)) {
                for (std::size_t i = 0; i < n; ++i) xe[i] = (1 + rho * chi) * xbar[i] - rho * chi * worst[i];
                clip(xe.data());
                const double fxe = f(xe.data());
                if (fxe < fxr) {
                    std::copy_n(xe.data(), n, sim.row(n));
                    sim.f(n) = fxe;
                } else {
                    std::copy_n(xr.data(), n, sim.row(n));
                    sim.f(n) = fxr;
                }
            } else if (fxr < sim.f(n - 1)) {
                std::copy_n(xr.data(), n, sim.row(n));
                sim.f(n) = fxr;
            } else {
                if (fxr < sim.f(n)) {
                    for (std::size_t i = 0; i < n; ++i) xc[i] = (1 + psi * rho) * xbar[i] - psi * rho * worst[i];
                    clip(xc.data());
                    const double fxc = f(xc.data());
                    if (fxc <= fxr) {
                        std::copy_n(xc.data(), n, sim.row(n));
                        sim.f(n) = fxc;
                    } else {
                        doshrink = true;
                    }
                } else {
                    for (std::size_t i = 0; i < n; ++i) xcc[i] = (1 - psi) * xbar[i] + psi * worst[i];
                    clip(xcc.data());
                    const double fxcc = f(xcc.data());
                    if (fxcc < sim.f(n)) {
                        std::copy_n(xcc.data(), n, sim.row(n));
                        sim.f(n) = fxcc;
                    } else {
                        doshrink = true;
                    }
                }
                if (doshrink) {
                    // Row 0 stays put and keeps its value, so a shrink costs n evaluations.
                    const double* best = sim.row(0);
                    for (std::size_t j = 1; j <= n; ++j) {
                        double* p = sim.row(j);
                        for (std::size_t i = 0; i < n; ++i) p[i] = best[i] + sigma * (p[i] - best[i]);
                        clip(p);
                        sim.f(j) = f(p);
                    }
                }
            }
            ++iterations;
        } catch (const MaxFevReached&) {
        }
        // Also runs after an interrupted step, so row 0 is the best vertex when the loop ends.
        sim.sort();
    }

    MinimizeResult res;
    res.x.assign(sim.row(0), sim.row(0) + n);
    const auto& fs = sim.fvals();
    double fval = fs[0];
    for (double v : fs) {
        // A NaN at any vertex becomes the reported value; std::min would have skipped it.
        if (std::isnan(v)) {
            fval = v;
            break;
        }
        fval = std::min(fval, v);
    }
    res.fun = fval;
    res.nit = static_cast<int>(iterations);
    res.nfev = static_cast<int>(fcalls);
    // The budget is tested first, so status 1 wins when both limits are reached. The loop
    // condition also precedes the convergence test, so a step that uses the last evaluation
    // reports status 1 even if the simplex is within tolerance.
    if (fcalls >= maxfun) {
        res.status = 1;
        res.message = "Maximum number of function evaluations has been exceeded.";
    } else if (iterations >= maxiter) {
        res.status = 2;
        res.message = "Maximum number of iterations has been exceeded.";
    } else {
        res.status = 0;
        res.message = "Optimization terminated successfully.";
    }
    res.success = res.status == 0;
    res.final_simplex = sim.points();
    res.final_simplex_fun = fs;
    return res;
}

}  // namespace vantrel::optim

#pragma once
// Local and global minimisers shared by every fitting model.
//
// The routines follow the semantics of the reference Python optimisers the
// fits were first written against (same defaults, same stopping rules, same
// order of random draws), so a run seeded identically can be compared step
// by step with the reference one.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vantrel::optim {

// Scalar objective f(x).
using Objective = std::function<double(std::span<const double> x)>;
// Residual vector r(x): writes out.size() (= m) residuals.
using Residuals = std::function<void(std::span<const double> x, std::span<double> out)>;

// ---------------------------------------------------------------- random

// MT19937 producing the same stream as NumPy's legacy RandomState.
class RandomState {
public:
    // Seeded like RandomState(seed) with an integer seed.
    explicit RandomState(std::uint32_t seed);
    // Seeded like RandomState(array) with a sequence of 32-bit words.
    explicit RandomState(std::span<const std::uint32_t> key);
    // Fresh seed from the operating system, as an unseeded search needs.
    static RandomState from_entropy();

    void seed(std::uint32_t seed);
    void seed(std::span<const std::uint32_t> key);

    std::uint32_t next_uint32();
    // Uniform double in [0, 1) with 53 random bits (random_sample).
    double random_sample();
    // low + (high - low) * random_sample()
    double uniform(double low = 0.0, double high = 1.0);
    // One uniform draw per element, in element order.
    void uniform(double low, double high, std::span<double> out);

    // State words and position, as RandomState.get_state() reports them.
    const std::array<std::uint32_t, 624>& key() const { return key_; }
    int pos() const { return pos_; }

private:
    void reload();
    std::array<std::uint32_t, 624> key_{};
    int pos_ = 624;
};

// ---------------------------------------------------------- Nelder-Mead

struct NelderMeadOptions {
    // Both unset: 200 * n each. Only one set: the other is unlimited.
    std::optional<int> maxiter;
    std::optional<int> maxfev;
    double xatol = 1e-4;
    double fatol = 1e-4;
    bool adaptive = false;
    // Optional box; empty means unbounded. Points are clipped into it.
    std::vector<double> lower;
    std::vector<double> upper;
    // Optional (n + 1) x n row-major start simplex; empty builds the
    // default one around x0 (5 % steps, 0.00025 for zero entries).
    std::vector<double> initial_simplex;
};

struct MinimizeResult {
    std::vector<double> x;
    double fun = 0.0;
    bool success = false;
    int status = 0;  // 0 converged, 1 maxfev reached, 2 maxiter reached
    std::string message;
    int nit = 0;
    int nfev = 0;
    // Final simplex, (n + 1) x n row-major, and its objective values.
    std::vector<double> final_simplex;
    std::vector<double> final_simplex_fun;
};

MinimizeResult nelder_mead(const Objective& f, std::span<const double> x0,
                           const NelderMeadOptions& options = {});

// ------------------------------------------------------- basin hopping

// Judges the minimum a hop reached: (x_new, f_new) -> accept?
using AcceptTest = std::function<bool(std::span<const double> x_new, double f_new)>;

// The same with the current point as well: (x_new, f_new, x_old, f_old).
using AcceptTestFull = std::function<bool(std::span<const double> x_new, double f_new,
                                          std::span<const double> x_old, double f_old)>;

// Closed box accept test: every x_new[i] within [xmin[i], xmax[i]].
// A bound of length 1 applies to every parameter; NaN never passes.
AcceptTest box_accept_test(std::vector<double> xmin, std::vector<double> xmax);

struct BasinhoppingOptions {
    int niter = 100;
    double T = 1.0;
    double stepsize = 0.5;
    int interval = 50;
    double target_accept_rate = 0.5;
    double stepwise_factor = 0.9;
    std::optional<int> niter_success;
    NelderMeadOptions minimizer;  // the local Nelder-Mead settings
};

struct BasinhoppingResult {
    std::vector<double> x;
    double fun = 0.0;
    bool success = false;
    std::string message;
    int nit = 0;
    int nfev = 0;
    int minimization_failures = 0;
    MinimizeResult lowest_optimization_result;
};

// Global search: random displacement, local Nelder-Mead, Metropolis test
// plus the optional accept test. The generator is passed in so that tests
// can seed it and production can seed it fresh per fit.
BasinhoppingResult basinhopping(const Objective& f, std::span<const double> x0, RandomState& rng,
                                const BasinhoppingOptions& options = {},
                                const AcceptTest& accept_test = {});
BasinhoppingResult basinhopping(const Objective& f, std::span<const double> x0, RandomState& rng,
                                const BasinhoppingOptions& options, const AcceptTestFull& accept_test);

// --------------------------------------------------------- least squares

struct LeastSquaresOptions {
    // Optional bounds; empty means unbounded. Length 1 applies to all.
    std::vector<double> lower;
    std::vector<double> upper;
    double ftol = 1e-8;
    double xtol = 1e-8;
    double gtol = 1e-8;
    std::optional<int> max_nfev;  // default 100 * n
    // Robust loss rho(z) of the squared scaled residual z = (f / f_scale)^2:
    // "linear", "huber", "soft_l1", "cauchy" or "arctan"; the cost becomes
    // 0.5 * f_scale^2 * sum(rho). Any other name throws ValueError.
    std::string loss = "linear";
    double f_scale = 1.0;
};

struct LeastSquaresResult {
    std::vector<double> x;
    double cost = 0.0;         // 0.5 * sum(fun^2), or the robust cost
    std::vector<double> fun;   // residuals at x (length m)
    std::vector<double> jac;   // m x n row-major, the last Jacobian estimate
    std::vector<double> grad;  // jac^T fun
    double optimality = 0.0;   // first-order optimality measure
    std::vector<int> active_mask;  // -1 lower, 0 free, 1 upper
    int nfev = 0;
    int njev = 0;
    int status = 0;  // 0 max_nfev, 1 gtol, 2 ftol, 3 xtol, 4 ftol and xtol
    bool success = false;
    std::string message;
};

// Checks x0 and the options as least_squares does and returns the point
// where it starts (x0 moved strictly inside the bounds); lets a caller learn
// m by evaluating its residuals there first.
std::vector<double> least_squares_start(std::span<const double> x0, const LeastSquaresOptions& options = {});

// Trust-region reflective least squares with a forward-difference Jacobian;
// m is the number of residuals the function writes.
LeastSquaresResult least_squares(const Residuals& f, std::span<const double> x0, std::size_t m,
                                 const LeastSquaresOptions& options = {});

// ---------------------------------------------- Levenberg-Marquardt (lmdif)

struct LevenbergMarquardtOptions {
    // Relative reduction of the sum of squares and relative step size at
    // which the search stops (the classic 1.49012e-8 of the unbounded fit).
    double ftol = 1.49012e-8;
    double xtol = 1.49012e-8;
    // Cosine between the residuals and any Jacobian column; 0 only stops
    // on an exactly zero gradient.
    double gtol = 0.0;
    // Cap on residual evaluations, Jacobian columns included; 0 means
    // 200 * (n + 1).
    int maxfev = 0;
    // Relative error of the residuals; sets the forward-difference step
    // sqrt(max(epsfcn, eps)) * |x_j| (or that root alone when x_j is 0).
    double epsfcn = 0.0;
    // Initial step bound factor * ||diag * x0|| (factor itself when zero).
    double factor = 100.0;
};

struct LevenbergMarquardtResult {
    std::vector<double> x;
    std::vector<double> fun;  // residuals at x
    int nfev = 0;
    // 1 ftol, 2 xtol, 3 both, 4 gtol: converged; 5 maxfev reached; 6, 7, 8:
    // ftol, xtol or gtol too small for any further progress.
    int info = 0;
    bool success = false;  // info in 1..4
    std::string message;
};

// Unbounded Levenberg-Marquardt least squares with a forward-difference
// Jacobian, Householder QR with column pivoting, the More trust-region
// parameter search, column scaling by the Jacobian's column norms (kept as
// the running maximum) and the classic stopping tests, step for step, so a
// fit lands where the classic routine lands from the same start. m is the
// number of residuals; throws TypeError when m < n and ValueError for an
// empty x0, ValueError when the residuals at x0 are not finite; a search
// whose residuals stop being finite later ends unsuccessful.
LevenbergMarquardtResult levenberg_marquardt(const Residuals& f, std::span<const double> x0, std::size_t m,
                                             const LevenbergMarquardtOptions& options = {});

}  // namespace vantrel::optim

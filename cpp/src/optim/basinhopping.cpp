/*
 * Looks for a global minimum by repeating a cycle: displace the current point at random, run
 * Nelder-Mead from there, then accept or reject the result. The bounds test or a caller's own test
 * can veto a result, and the Metropolis rule must also agree. The walk continues from the last
 * accepted result, which may be worse than earlier ones, while the best result is kept separately
 * and returned. All randomness comes from the caller's generator, so the order of draws is part of
 * the behaviour.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include "vantrel/common/errors.hpp"
#include "vantrel/common/timebound.hpp"
#include "vantrel/optim/optim.hpp"

namespace vantrel::optim {

AcceptTest box_accept_test(std::vector<double> xmin, std::vector<double> xmax) {
    if (xmin.empty() || xmax.empty()) throw ValueError("bounds must not be empty");
    return [xmin = std::move(xmin), xmax = std::move(xmax)](std::span<const double> x, double) {
        auto at = [](const std::vector<double>& b, std::size_t i) { return b.size() == 1 ? b[0] : b[i]; };
        // Sizes are checked on each call because the parameter count is unknown when the test is
        // built; a single entry serves all parameters.
        if ((xmin.size() != 1 && xmin.size() != x.size()) || (xmax.size() != 1 && xmax.size() != x.size()))
            throw ValueError("bounds must have one entry per parameter");
        // Written as "not (x <= hi)" so that NaN in x or in a bound rejects.
        for (std::size_t i = 0; i < x.size(); ++i) {
            if (!(x[i] <= at(xmax, i))) return false;
            if (!(x[i] >= at(xmin, i))) return false;
        }
        return true;
    };
}

namespace {

// Metropolis criterion: always accepts a lower value; a higher one with
// probability exp(-(f_new - f_old) / T). A draw is taken on every call.
bool metropolis(const MinimizeResult& next, const MinimizeResult& old, double beta, RandomState& rng) {
    // With T = 1 and a rise of 2, prod is -2 and w about 0.135. With T = 0, beta is infinite: a
    // rise gives w = 0, and equal values give 0 * inf = NaN, hence w = 1.
    const double prod = -(next.fun - old.fun) * beta;
    // min(0, prod) with NaN giving 0, as the reference's Python min() does.
    const double w = std::exp(prod < 0 ? prod : 0.0);
    const double r = rng.uniform();
    // A failed minimization cannot replace a successful one, however low its value.
    return w >= r && (next.success || !old.success);
}

}  // namespace

BasinhoppingResult basinhopping(const Objective& f, std::span<const double> x0, RandomState& rng,
                                const BasinhoppingOptions& opt, const AcceptTest& accept_test) {
    AcceptTestFull full;
    if (accept_test)
        full = [&accept_test](std::span<const double> x_new, double f_new, std::span<const double>, double) {
            return accept_test(x_new, f_new);
        };
    return basinhopping(f, x0, rng, opt, full);
}

BasinhoppingResult basinhopping(const Objective& f, std::span<const double> x0, RandomState& rng,
                                const BasinhoppingOptions& opt, const AcceptTestFull& accept_test) {
    const std::size_t n = x0.size();
    if (n == 0) throw ValueError("x0 must not be empty");
    const double beta = opt.T != 0 ? 1.0 / opt.T : std::numeric_limits<double>::infinity();
    // Since count cannot exceed niter, the default of niter + 2 turns early stopping off.
    const long long niter_success = opt.niter_success ? *opt.niter_success : static_cast<long long>(opt.niter) + 2;

    BasinhoppingResult out;
    MinimizeResult minres = nelder_mead(f, x0, opt.minimizer);
    if (!minres.success) ++out.minimization_failures;
    out.nfev = minres.nfev;
    std::vector<double> x = minres.x;
    MinimizeResult incumbent = minres;
    MinimizeResult lowest = minres;

    double stepsize = opt.stepsize;
    long long nstep = 0;
    long long naccept = 0;
    std::vector<double> trial(n), disp(n);

    std::string message = "requested number of basinhopping iterations completed successfully";
    long long count = 0;
    int i = 0;
    for (i = 0; i < opt.niter; ++i) {
        timebound::check();
        // Adaptive step: the acceptance rate is measured over the whole run.
        ++nstep;
        // The present step is in nstep but not yet in naccept. With a factor of 0.9, a rate above
        // target grows a step of 0.5 to about 0.556.
        if (opt.interval != 0 && nstep % opt.interval == 0) {
            const double rate = static_cast<double>(naccept) / static_cast<double>(nstep);
            if (rate > opt.target_accept_rate)
                stepsize /= opt.stepwise_factor;
            else
                stepsize *= opt.stepwise_factor;
        }
        rng.uniform(-stepsize, stepsize, disp);
        for (std::size_t k = 0; k < n; ++k) trial[k] = x[k] + disp[k];

        MinimizeResult next = nelder_mead(f, trial, opt.minimizer);
        if (!next.success) ++out.minimization_failures;
        out.nfev += next.nfev;

        bool accept = true;
        if (accept_test && !accept_test(std::span<const double>(next.x), next.fun, std::span<const double>(x),
                                        incumbent.fun))
            accept = false;
        // Runs even after a veto, so the random sequence does not depend on the test's answer.
        if (!metropolis(next, incumbent, beta, rng)) accept = false;
        if (accept) ++naccept;

        bool new_global_min = false;
        if (accept) {
            x = next.x;
            // A first successful result replaces a failed lowest even when its value is higher.
            if (next.success && (next.fun < lowest.fun || !lowest.success)) {
                lowest = next;
                new_global_min = true;
            }
            incumbent = std::move(next);
        }

        ++count;
        // With niter_success = 5, the sixth iteration in a row without a new minimum stops the
        // run.
        if (new_global_min) {
            count = 0;
        } else if (count > niter_success) {
            message = "success condition satisfied";
            break;
        }
    }

    // A break at i = 7 means 8 iterations ran; niter = 0 reports 1.
    out.nit = (opt.niter > 0 && i == opt.niter) ? i : i + 1;
    out.x = lowest.x;
    out.fun = lowest.fun;
    out.success = lowest.success;
    out.message = message;
    out.lowest_optimization_result = std::move(lowest);
    return out;
}

}  // namespace vantrel::optim

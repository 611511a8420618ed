/*
 * Runs the simplex, basin-hopping and least-squares minimizers on functions whose minima are known
 * by construction. The objectives are lambdas that also count calls, record the points they are
 * given or return NaN in places, so the tests can see how a search behaves and not just where it
 * ends. Basin hopping takes its randomness from a RandomState passed in by the caller, which each
 * run advances. Results carry status codes and counters that are compared with the limits set in
 * the options.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "vantrel/common/errors.hpp"
#include "vantrel/optim/optim.hpp"
#include "support/problems.hpp"

namespace opt = vantrel::optim;

namespace {
const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

double sphere(std::span<const double> x) {
    double s = 0;
    // The minimum sits at x[i] = i, so each coordinate has its own answer and swapped coordinates
    // would show.
    for (std::size_t i = 0; i < x.size(); ++i) s += (x[i] - static_cast<double>(i)) * (x[i] - static_cast<double>(i));
    return s;
}
}  // namespace

// ------------------------------------------------------------ Nelder-Mead

TEST(OptimNelderMead, ConvergesOnRosenbrockAndQuadratic) {
    const std::vector<double> x0{-1.2, 1.0};
    auto r = opt::nelder_mead(opt::problems::rosenbrock, x0);
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.message, "Optimization terminated successfully.");
    EXPECT_NEAR(r.x[0], 1.0, 1e-3);
    EXPECT_NEAR(r.x[1], 1.0, 1e-3);
    EXPECT_LT(r.fun, 1e-7);
    // A simplex in two dimensions has three vertices, stored flat with two coordinates each: 3 * 2
    // = 6.
    EXPECT_EQ(r.final_simplex.size(), 6u);

    auto q = opt::nelder_mead(sphere, std::vector<double>{5.0, 5.0, 5.0});
    EXPECT_TRUE(q.success);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(q.x[i], static_cast<double>(i), 1e-3);
}

TEST(OptimNelderMead, StopsOnEvaluationAndIterationLimits) {
    // Counted in the objective itself, so the nfev that the solver reports can be compared with
    // the calls really made.
    int calls = 0;
    auto counted = [&](std::span<const double> x) {
        ++calls;
        return opt::problems::rosenbrock(x);
    };
    opt::NelderMeadOptions o;
    o.maxfev = 10;
    auto r = opt::nelder_mead(counted, std::vector<double>{-1.2, 1.0}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.nfev, 10);
    EXPECT_EQ(calls, 10);  // never one call beyond the limit

    opt::NelderMeadOptions o2;
    o2.maxiter = 5;
    auto r2 = opt::nelder_mead(opt::problems::rosenbrock, std::vector<double>{-1.2, 1.0}, o2);
    // Status 2 marks the iteration limit, where status 1 marked the evaluation limit.
    EXPECT_EQ(r2.status, 2);
    EXPECT_EQ(r2.nit, 5);
    EXPECT_EQ(r2.message, "Maximum number of iterations has been exceeded.");
}

TEST(OptimNelderMead, NanValuesSortLastAndNeverWin) {
    // NaN outside the unit disc: the search must stay on the finite side.
    auto f = [](std::span<const double> x) {
        const double r2 = x[0] * x[0] + x[1] * x[1];
        // Comparisons with NaN are false, so an ordinary sort of the simplex could leave such a
        // vertex in front. The true minimum (0.5, 0) and the start both lie inside the disc.
        return r2 > 1.0 ? kNan : (x[0] - 0.5) * (x[0] - 0.5) + x[1] * x[1];
    };
    auto r = opt::nelder_mead(f, std::vector<double>{0.0, 0.0});
    EXPECT_FALSE(std::isnan(r.x[0]));
    EXPECT_NEAR(r.x[0], 0.5, 1e-3);
}

TEST(OptimNelderMead, BoundsClipEveryPoint) {
    opt::NelderMeadOptions o;
    // A single value serves as the bound of both coordinates. The start (0, 5) lies below the
    // lower bound in its first coordinate and is moved into the box rather than refused.
    o.lower = {2.0};
    o.upper = {10.0};
    std::vector<double> seen_min{kInf, kInf};
    auto f = [&](std::span<const double> x) {
        for (std::size_t i = 0; i < 2; ++i) seen_min[i] = std::min(seen_min[i], x[i]);
        return x[0] * x[0] + x[1] * x[1];
    };
    auto r = opt::nelder_mead(f, std::vector<double>{0.0, 5.0}, o);
    // The minimum over all evaluated points shows that clipping happens before the call, not just
    // on the final answer.
    EXPECT_GE(seen_min[0], 2.0);
    EXPECT_GE(seen_min[1], 2.0);
    // Without bounds the minimum would be the origin, so the box's nearest corner (2, 2) is the
    // answer.
    EXPECT_NEAR(r.x[0], 2.0, 1e-4);
    EXPECT_NEAR(r.x[1], 2.0, 1e-4);

    opt::NelderMeadOptions bad;
    // Only the first pair is inverted, 1 above 0; one such pair is enough to refuse the input.
    bad.lower = {1.0, 1.0};
    bad.upper = {0.0, 2.0};
    EXPECT_THROW(opt::nelder_mead(sphere, std::vector<double>{0.5, 1.5}, bad), vantrel::ValueError);
}

// ---------------------------------------------------------- basin hopping

TEST(OptimBasinhopping, EscapesLocalMinimumAndIsReproducible) {
    // Two wells; the start sits in the shallow one at x = -1.
    auto f = [](std::span<const double> x) {
        const double v = x[0];
        // The tilt -0.3 v gives 0.3 at v = -1 and -0.3 at v = 1, with a barrier of height 1 at 0
        // between them.
        return (v * v - 1) * (v * v - 1) - 0.3 * v;
    };
    opt::BasinhoppingOptions o;
    o.niter = 30;
    o.stepsize = 1.0;
    // Two generators with the same seed, because the first run advances its own; sharing one would
    // start the second run from another state.
    opt::RandomState a(3U), b(3U);
    auto r1 = opt::basinhopping(f, std::vector<double>{-1.0}, a, o);
    auto r2 = opt::basinhopping(f, std::vector<double>{-1.0}, b, o);
    EXPECT_GT(r1.x[0], 0.9);
    // Exact equality is meant: the same seed must repeat the whole run, evaluation count included.
    EXPECT_EQ(r1.x, r2.x);
    EXPECT_EQ(r1.nfev, r2.nfev);
    EXPECT_EQ(r1.nit, 30);
    EXPECT_TRUE(r1.success);
}

TEST(OptimBasinhopping, BoxTestRejectsHopsOutsideButNotTheStart) {
    auto f = [](std::span<const double> x) {
        const double v = x[0];
        return (v * v - 1) * (v * v - 1) - 0.3 * v;
    };
    opt::BasinhoppingOptions o;
    o.niter = 30;
    o.stepsize = 1.0;
    opt::RandomState rng(3U);
    // Only the left well is allowed: the deeper right one is never taken.
    auto r = opt::basinhopping(f, std::vector<double>{-1.0}, rng, o, opt::box_accept_test({-2.0}, {0.0}));
    EXPECT_LT(r.x[0], 0.0);

    // The first minimisation is not judged, even outside the box.
    opt::RandomState rng2(3U);
    o.niter = 3;
    // Neither well lies in [5, 6], so hops ending in them are turned down and the result near 1
    // comes from the first minimisation.
    auto r2 = opt::basinhopping(f, std::vector<double>{1.0}, rng2, o, opt::box_accept_test({5.0}, {6.0}));
    EXPECT_GT(r2.x[0], 0.9);
}

TEST(OptimBasinhopping, BoxAcceptTestEdges) {
    auto t = opt::box_accept_test({-1.1, -1.1}, {1.1, 1.1});
    // Both limits are inclusive: the point touches the upper one and the lower one.
    EXPECT_TRUE(t(std::vector<double>{1.1, -1.1}, 0));
    EXPECT_FALSE(t(std::vector<double>{1.1000001, 0}, 0));
    // NaN compares false with either limit, so a test that looked just for values beyond a limit
    // would let it pass.
    EXPECT_FALSE(t(std::vector<double>{kNan, 0}, 0));
    // One-element limits apply to every coordinate, here three of them; an infinite upper limit
    // leaves that side open.
    auto scalar = opt::box_accept_test({0.0}, {kInf});
    EXPECT_TRUE(scalar(std::vector<double>{0.0, 1e300, 3}, 0));
    // There is no tolerance at the limit, so even -1e-300 is below 0.
    EXPECT_FALSE(scalar(std::vector<double>{-1e-300, 1}, 0));
    auto nan_bound = opt::box_accept_test({kNan}, {1.0});
    EXPECT_FALSE(nan_bound(std::vector<double>{0.5}, 0));
}

// ---------------------------------------------------------- least squares

namespace {
struct ExpData {
    std::vector<double> t, y;
    ExpData() {
        // The 40 samples run from 0 to 9.75, a little over three decay times of 3.0, so both the
        // decay and the offset show in the data.
        for (int i = 0; i < 40; ++i) {
            const double ti = 0.25 * i;
            t.push_back(ti);
            y.push_back(2.5 * std::exp(-ti / 3.0) + 0.4);
        }
    }
    opt::Residuals residuals() const {
        // The callable captures this, not a copy of the data, so the ExpData object must outlive
        // it. The tests keep it in a local variable for the whole solve.
        return [this](std::span<const double> p, std::span<double> out) {
            // p holds amplitude, decay time and offset. The decay time is a divisor and must not
            // reach zero; the bounded run keeps it at 0.1 or more.
            for (std::size_t i = 0; i < t.size(); ++i) out[i] = p[0] * std::exp(-t[i] / p[1]) + p[2] - y[i];
        };
    }
};
}  // namespace

TEST(OptimLeastSquares, RecoversExponentialWithAndWithoutBounds) {
    ExpData d;
    auto r = opt::least_squares(d.residuals(), std::vector<double>{1.0, 1.0, 0.0}, d.t.size());
    ASSERT_TRUE(r.success);
    EXPECT_NEAR(r.x[0], 2.5, 1e-7);
    EXPECT_NEAR(r.x[1], 3.0, 1e-7);
    EXPECT_NEAR(r.x[2], 0.4, 1e-7);
    EXPECT_LT(r.cost, 1e-20);
    // The Jacobian is stored flat with one entry for each residual and parameter: 40 * 3 = 120.
    EXPECT_EQ(r.jac.size(), d.t.size() * 3);

    opt::LeastSquaresOptions o;
    o.lower = {0.0, 0.1, -1.0};
    o.upper = {10.0, 100.0, 1.0};
    auto b = opt::least_squares(d.residuals(), std::vector<double>{1.0, 1.0, 0.0}, d.t.size(), o);
    ASSERT_TRUE(b.success);
    EXPECT_NEAR(b.x[1], 3.0, 1e-6);
    // A 0 means that the parameter rests on neither bound; 1, as below, marks the upper one.
    EXPECT_EQ(b.active_mask, (std::vector<int>{0, 0, 0}));

    // An offset capped below its true value ends on that bound.
    o.upper = {10.0, 100.0, 0.2};
    auto c = opt::least_squares(d.residuals(), std::vector<double>{1.0, 1.0, 0.0}, d.t.size(), o);
    EXPECT_NEAR(c.x[2], 0.2, 1e-8);
    EXPECT_EQ(c.active_mask[2], 1);
}

TEST(OptimLeastSquares, RejectsBadInput) {
    ExpData d;
    opt::LeastSquaresOptions o;
    o.lower = {0.0};
    o.upper = {1.0};
    // The first start value, 2.0, lies outside [0, 1]. Here that is an error, whereas nelder_mead
    // clips such a start.
    EXPECT_THROW(opt::least_squares(d.residuals(), std::vector<double>{2.0, 1.0, 0.0}, d.t.size(), o),
                 vantrel::ValueError);
    auto nan_res = [](std::span<const double>, std::span<double> out) { out[0] = kNan; };
    EXPECT_THROW(opt::least_squares(nan_res, std::vector<double>{1.0}, 1), vantrel::ValueError);
    opt::LeastSquaresOptions inverted;
    // Equal limits leave no room between them and are refused, even though the start lies exactly
    // on them.
    inverted.lower = {1.0};
    inverted.upper = {1.0};
    EXPECT_THROW(opt::least_squares(d.residuals(), std::vector<double>{1.0, 1.0, 1.0}, d.t.size(), inverted),
                 vantrel::ValueError);
}

TEST(OptimLeastSquares, StopsAtEvaluationLimit) {
    opt::LeastSquaresOptions o;
    o.max_nfev = 3;
    auto rosen = [](std::span<const double> x, std::span<double> out) {
        out[0] = 10 * (x[1] - x[0] * x[0]);
        out[1] = 1 - x[0];
    };
    auto r = opt::least_squares(rosen, std::vector<double>{-1.2, 1.0}, 2, o);
    // Status 0 stands for the evaluation limit; the same problem without the limit succeeds below.
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.nfev, 3);
    auto full = opt::least_squares(rosen, std::vector<double>{-1.2, 1.0}, 2);
    EXPECT_TRUE(full.success);
    EXPECT_NEAR(full.x[0], 1.0, 1e-8);
}

TEST(OptimProblems, DampedCosineModel) {
    const std::vector<double> t{0.0, 0.25, 1.0};
    const std::vector<double> p{2.0, 0.5, 4.0, 0.25, 0.0};
    std::vector<double> out(3);
    opt::problems::damped_cosine(t, p, out);
    // At t = 0 the decay and the cosine are both 1, leaving amplitude plus offset: 2.0 + 0.5.
    EXPECT_DOUBLE_EQ(out[0], 2.5);
    // A decay time of 4 gives exp(-1/4), and frequency 0.25 a quarter turn. The cosine of pi / 2
    // is not exactly zero in doubles, hence the tolerance.
    EXPECT_NEAR(out[2], 2.0 * std::exp(-0.25) * std::cos(std::numbers::pi / 2) + 0.5, 1e-15);
    // The data come from the same model and parameters, so the sum of squares is exactly zero.
    // Note that parameters come before times here, the reverse of the call above.
    EXPECT_DOUBLE_EQ(opt::problems::damped_cosine_sse(p, t, out), 0.0);
}

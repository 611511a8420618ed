#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <thread>
#include <vector>

#include "vantrel/common/errors.hpp"
#include "vantrel/common/timebound.hpp"
#include "vantrel/flux/search.hpp"
#include "vantrel/optim/optim.hpp"
#include "vantrel/pulse/detect.hpp"
#include "vantrel/signal/peaks.hpp"
#include "support/problems.hpp"

namespace tb = vantrel::timebound;
namespace opt = vantrel::optim;
using Passed = tb::TimeBoundPassed;

namespace {

constexpr double kBound = 0.005;  // seconds
// Longer than the bound and than a tick of the coarsest clock check() reads.
void outlast_bound() { std::this_thread::sleep_for(std::chrono::milliseconds(25)); }

// Every test leaves its thread without a bound, whatever it asserted.
struct Bounded : ::testing::Test {
    void TearDown() override { tb::stop(); }
};

// An objective or residual function that lets the bound pass during its
// `at`-th call and counts the calls after it: what a loop evaluates between
// the bound passing and its next check.
struct Stall {
    int at;
    int calls = 0;
    int after = -1;
    void operator()() {
        ++calls;
        if (calls == at) {
            outlast_bound();
            after = 0;
        } else if (after >= 0) {
            ++after;
        }
    }
};

void rosenbrock_residuals(std::span<const double> x, std::span<double> out) {
    out[0] = 10.0 * (x[1] - x[0] * x[0]);
    out[1] = 1.0 - x[0];
}

}  // namespace

TEST_F(Bounded, CheckThrowsOnlyOnceTheBoundHasPassedOnThisThread) {
    EXPECT_FALSE(tb::bounded());
    EXPECT_NO_THROW(tb::check());
    tb::start(kBound);
    EXPECT_TRUE(tb::bounded());
    EXPECT_NO_THROW(tb::check());
    outlast_bound();
    try {
        tb::check();
        ADD_FAILURE() << "no stop after the bound";
    } catch (const Passed& e) {
        EXPECT_EQ(e.seconds, kBound);
    }
    // The bound belongs to the thread that set it.
    bool other_bounded = true, other_threw = false;
    std::thread other([&] {
        other_bounded = tb::bounded();
        try {
            tb::check();
        } catch (const Passed&) {
            other_threw = true;
        }
    });
    other.join();
    EXPECT_FALSE(other_bounded);
    EXPECT_FALSE(other_threw);
    // A new start restarts the clock; stop lifts the bound.
    tb::start(60);
    EXPECT_NO_THROW(tb::check());
    tb::stop();
    EXPECT_FALSE(tb::bounded());
}

TEST_F(Bounded, StartRefusesWhatIsNoBoundAndClampsWhatNeverEnds) {
    for (double bad : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
        EXPECT_THROW(tb::start(bad), vantrel::ValueError) << bad;
        EXPECT_FALSE(tb::bounded());
    }
    tb::start(1e300);  // past the clock's range: bounded, never passed
    EXPECT_TRUE(tb::bounded());
    EXPECT_NO_THROW(tb::check());
}

TEST_F(Bounded, NelderMeadStopsWithinOneIteration) {
    Stall stall{40};
    const opt::Objective f = [&](std::span<const double> x) {
        stall();
        return opt::problems::rosenbrock(x);
    };
    tb::start(kBound);
    EXPECT_THROW(opt::nelder_mead(f, std::vector<double>{-1.2, 1.0}), Passed);
    // An iteration evaluates at most n + 2 points (a shrink: n, after the
    // reflection and the contraction).
    EXPECT_GE(stall.after, 0);
    EXPECT_LE(stall.after, 4);
}

TEST_F(Bounded, BasinHoppingStopsWithinOneHop) {
    // Local searches too short to check themselves (one iteration, which
    // never reaches the iteration loop): only the hop loop looks.
    opt::BasinhoppingOptions o;
    o.niter = 1000;
    o.minimizer.maxiter = 1;
    Stall stall{20};
    const opt::Objective f = [&](std::span<const double> x) {
        stall();
        return opt::problems::rosenbrock(x);
    };
    opt::RandomState rng(1);
    tb::start(kBound);
    EXPECT_THROW(opt::basinhopping(f, std::vector<double>{-1.2, 1.0}, rng, o), Passed);
    EXPECT_GE(stall.after, 0);
    EXPECT_LE(stall.after, 3);  // the rest of one local search's start simplex
}

TEST_F(Bounded, LeastSquaresAndLevenbergMarquardtStopWithinOneIteration) {
    // Rosenbrock's valley takes both solvers a dozen iterations or more
    // (some sixty evaluations); the bound passes in the tenth.
    const std::vector<double> x0{-1.2, 1.0};
    {
        Stall stall{10};
        const opt::Residuals r = [&](std::span<const double> x, std::span<double> out) {
            stall();
            rosenbrock_residuals(x, out);
        };
        tb::start(kBound);
        EXPECT_THROW(opt::least_squares(r, x0, 2), Passed);
        // One iteration: its Jacobian (n evaluations) and its trial steps.
        EXPECT_GE(stall.after, 0);
        EXPECT_LE(stall.after, 5);
        opt::LeastSquaresOptions bounded_box;
        bounded_box.lower = {-5.0};
        bounded_box.upper = {5.0};
        Stall again{10};
        const opt::Residuals r2 = [&](std::span<const double> x, std::span<double> out) {
            again();
            rosenbrock_residuals(x, out);
        };
        tb::start(kBound);
        EXPECT_THROW(opt::least_squares(r2, x0, 2, bounded_box), Passed);
        EXPECT_GE(again.after, 0);
        EXPECT_LE(again.after, 5);
    }
    {
        Stall stall{10};
        const opt::Residuals r = [&](std::span<const double> x, std::span<double> out) {
            stall();
            rosenbrock_residuals(x, out);
        };
        tb::start(kBound);
        EXPECT_THROW(opt::levenberg_marquardt(r, x0, 2), Passed);
        EXPECT_GE(stall.after, 0);
        EXPECT_LE(stall.after, 6);
    }
    // Unbounded, the same searches finish.
    tb::stop();
    EXPECT_TRUE(opt::least_squares(rosenbrock_residuals, x0, 2).success);
    EXPECT_TRUE(opt::levenberg_marquardt(rosenbrock_residuals, x0, 2).success);
}

TEST_F(Bounded, MultiscalePeakFinderStopsBetweenScales) {
    // 10^5 samples: about 5 * 10^4 scales of 10^5 comparisons each, a second
    // or more in all; the bound passes long before.
    std::vector<double> trace(100000);
    for (std::size_t i = 0; i < trace.size(); ++i) trace[i] = std::sin(0.001 * static_cast<double>(i * i % 7919));
    tb::start(0.02);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_THROW(vantrel::signal::ampd_peaks(trace), Passed);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
}

TEST_F(Bounded, FluxSearchesStopBetweenBands) {
    namespace flux = vantrel::flux;
    // A 6 x 4 map; the models stand in for the fits and let the bound pass
    // in the third band's sine fit.
    const std::vector<double> cols{1, 2, 3, 4}, rows{0, 1, 2, 3, 4, 5};
    std::vector<double> s(rows.size() * cols.size());
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<double>((i * 7) % 5);
    int sine_calls = 0, after = 0;
    flux::SearchModels m;
    m.sine = [&](std::span<const double>, std::span<const double>, std::span<const double> xs,
                 std::vector<double>& pred) {
        if (++sine_calls == 3) outlast_bound();
        if (sine_calls > 3) ++after;
        pred.assign(xs.size(), 1.0);
        return 1.0;
    };
    m.line = [](std::span<const double>, std::span<const double>, std::span<const double> xs,
                std::vector<double>& pred) {
        pred.assign(xs.size(), 1.0);
        return 1.0;
    };
    m.dips = [](std::span<const double>, std::span<const double>) { return flux::RowDips{}; };

    tb::start(kBound);
    EXPECT_THROW(flux::flux_sweep_search(cols, rows, s, rows.size(), cols.size(), s, s, nullptr, &m), Passed);
    EXPECT_EQ(sine_calls, 3);

    sine_calls = 0;
    tb::start(kBound);
    EXPECT_THROW(flux::spectrum_2d_search(cols, rows, s, rows.size(), cols.size(), s, nullptr, &m), Passed);
    EXPECT_EQ(sine_calls, 3);
    EXPECT_EQ(after, 0);
}

TEST_F(Bounded, AStepThatCountsAnyFailureAsNoResultLetsTheStopThrough) {
    // The common-peak detector counts a curve whose fit throws a
    // std::exception as a failed curve and goes on; a stop must not become
    // such a failure (and so a wrong, "successful" answer).
    std::vector<double> x(200), curves(3 * x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        x[i] = 2.0 * static_cast<double>(i) / 199.0;
        for (std::size_t r = 0; r < 3; ++r)
            curves[r * x.size() + i] = (1.0 - 0.2 * static_cast<double>(r)) * std::cos(7.5 * (x[i] - 0.8));
    }
    opt::RandomState rng(3);
    tb::start(kBound);
    outlast_bound();
    EXPECT_THROW(vantrel::pulse::common_peak(x, curves, 3, 1.5, std::nullopt, {}, rng), Passed);
    static_assert(!std::is_base_of_v<std::exception, Passed>);
}

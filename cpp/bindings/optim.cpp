// vantrel._core.optim: the optimisers, driven by Python callables. The
// interpreter lock stays held while they run: every step calls back into Python.
#include <nanobind/stl/optional.h>

#include <algorithm>
#include <memory>

#include "common.hpp"
#include "optim_results.hpp"
#include "vantrel/common/errors.hpp"
#include "vantrel/optim/optim.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using vantrel::py::make_rng;
using vantrel::py::to_dict;
using vantrel::py::to_numpy;
namespace opt = vantrel::optim;

namespace {

// A bound given as a scalar or a sequence; None means "no bound".
std::vector<double> to_doubles(nb::handle h) {
    // None and an empty sequence both give an empty vector, so callers cannot tell them apart. The
    // scalar 2 gives {2.0}; an item that does not cast to double throws.
    std::vector<double> out;
    if (h.is_none()) return out;
    if (!nb::hasattr(h, "__len__")) {
        out.push_back(nb::cast<double>(h));
        return out;
    }
    for (nb::handle item : h) out.push_back(nb::cast<double>(item));
    return out;
}

// The values are copied first, so a callable may keep or change the array it gets without touching
// the solver's own storage.
nb::object np_array(std::span<const double> x) { return nb::cast(to_numpy(std::vector<double>(x.begin(), x.end()))); }

// The closure owns references to fun and args, so both live as long as the objective does. With
// args = (2,) the call is fun(x, 2). An exception raised in fun leaves through the solver as a C++
// exception.
opt::Objective python_objective(nb::object fun, nb::tuple args) {
    return [fun = std::move(fun), args = std::move(args)](std::span<const double> x) -> double {
        nb::object r = fun(np_array(x), *args);
        // Accept NumPy scalars and one-element arrays as the objective's value.
        if (!nb::isinstance<nb::float_>(r) && nb::hasattr(r, "item")) r = r.attr("item")();
        return nb::cast<double>(r);
    };
}

// Residuals of a Python callable fun(x, *args) for the least-squares solvers.
// The first call, at `start` (where the solver begins), fixes the residual
// count; its values serve the solver's own first evaluation there.
struct PythonResiduals {
    // Writes the residuals at x into a span that must hold exactly count values.
    opt::Residuals fn;
    std::size_t count;
};

// Calls fun once before the solver exists, because the solver has to be told the residual count up
// front. The wrapper then hands those values over if the solver's first point is the same, which
// saves one call of fun.
PythonResiduals python_residuals(nb::object fun, nb::tuple args, std::vector<double> start) {
    // Going through to_doubles, a plain number returned by fun counts as one residual and None as
    // zero residuals.
    auto call = [fun, args](std::span<const double> x) { return to_doubles(fun(np_array(x), *args)); };
    struct Pending {
        std::vector<double> start, values;
        bool unused = true;
    };
    // Shared, so that copies of the closure see the same cached values and flag. The pointer also
    // lets the closure change them although its own captures are const.
    auto first = std::make_shared<Pending>();
    first->values = call(start);
    // The start point is moved only after the call above has read it.
    first->start = std::move(start);
    // Taken now, since the first evaluation may move the values away and leave the vector without
    // them.
    const std::size_t count = first->values.size();
    opt::Residuals fn = [call, first](std::span<const double> x, std::span<double> out) {
        std::vector<double> r;
        // Lengths and values must match exactly. With start {1, 2}, a first x of {1, 2} takes the
        // stored values, while {1, 2.5} calls fun. A NaN equals nothing, so it leads to a call as
        // well.
        if (first->unused && std::equal(x.begin(), x.end(), first->start.begin(), first->start.end()))
            r = std::move(first->values);
        else
            r = call(x);
        // Cleared whether or not the values were used: they are offered to the first evaluation
        // only, and after the move above they must not be read again.
        first->unused = false;
        // Checked before copying, because std::copy does not know the size of out: 4 residuals
        // after a first call with 3 would write past its end.
        if (r.size() != out.size()) throw vantrel::ValueError("residual length changed between calls");
        std::copy(r.begin(), r.end(), out.begin());
    };
    return {std::move(fn), count};
}

opt::NelderMeadOptions nm_options(std::optional<int> maxiter, std::optional<int> maxfev, double xatol, double fatol,
                                  bool adaptive, nb::handle lower, nb::handle upper, nb::handle initial_simplex) {
    opt::NelderMeadOptions o;
    // An empty optional is passed on as it is, which leaves the limit to the solver.
    o.maxiter = maxiter;
    o.maxfev = maxfev;
    o.xatol = xatol;
    o.fatol = fatol;
    o.adaptive = adaptive;
    o.lower = to_doubles(lower);
    o.upper = to_doubles(upper);
    // Rows are flattened one after another: [[0, 0], [1, 0], [0, 1]] becomes 0, 0, 1, 0, 0, 1. Row
    // lengths are not kept, and None leaves the vector as the options create it.
    if (!initial_simplex.is_none())
        for (nb::handle row : initial_simplex)
            for (nb::handle v : row) o.initial_simplex.push_back(nb::cast<double>(v));
    return o;
}

opt::LeastSquaresOptions ls_options(nb::handle bounds, double ftol, double xtol, double gtol,
                                    std::optional<int> max_nfev) {
    opt::LeastSquaresOptions o;
    if (!bounds.is_none()) {
        // The pair is (lower, upper), not one pair per parameter. For (0, [1, 2]) lower becomes
        // {0} and upper {1, 2}; a scalar is not expanded here.
        if (nb::len(bounds) != 2) throw vantrel::ValueError("`bounds` must contain 2 elements.");
        o.lower = to_doubles(bounds[0]);
        o.upper = to_doubles(bounds[1]);
    }
    o.ftol = ftol;
    o.xtol = xtol;
    o.gtol = gtol;
    o.max_nfev = max_nfev;
    return o;
}

}  // namespace

// Start points pass through to_doubles, so a scalar x0 is a problem with one parameter. The
// options are converted before fun is first called, so a value that does not convert raises
// without running user code.
void bind_optim(nb::module_& root) {
    auto m = root.def_submodule("optim", "Nelder-Mead, basin hopping, least squares and their random source");

    nb::class_<opt::RandomState>(m, "RandomState",
                                 "MT19937 with the stream of the legacy NumPy RandomState for the same seed")
        .def(nb::init<std::uint32_t>(), "seed"_a)
        .def("random_sample",
             [](opt::RandomState& r, std::size_t size) {
                 std::vector<double> out(size);
                 // One draw per element, in order: a call with size 3 gives the same numbers as
                 // three calls with size 1.
                 for (auto& v : out) v = r.random_sample();
                 return to_numpy(std::move(out));
             },
             "size"_a)
        .def("uniform",
             [](opt::RandomState& r, double low, double high, std::size_t size) {
                 std::vector<double> out(size);
                 r.uniform(low, high, out);
                 return to_numpy(std::move(out));
             },
             "low"_a, "high"_a, "size"_a)
        .def("randint32",
             [](opt::RandomState& r, std::size_t size) {
                 // 64-bit signed items hold the full unsigned 32-bit range, so 4294967295 does not
                 // turn negative.
                 std::vector<std::int64_t> out(size);
                 for (auto& v : out) v = r.next_uint32();
                 return to_numpy(std::move(out));
             },
             "size"_a, "Raw 32-bit outputs of the generator.")
        .def_static("from_key",
                    [](std::vector<std::uint32_t> key) { return opt::RandomState(std::span<const std::uint32_t>(key)); },
                    "key"_a, "Seeded from a sequence of 32-bit words, as RandomState(array) is.")
        .def("state",
             [](const opt::RandomState& r) {
                 // The key is copied into a new array, so later draws do not alter a state already
                 // returned.
                 const auto& k = r.key();
                 return nb::make_tuple(to_numpy(std::vector<std::int64_t>(k.begin(), k.end())), r.pos());
             });

    m.def(
        "nelder_mead",
        [](nb::object fun, nb::handle x0_obj, nb::tuple args, std::optional<int> maxiter, std::optional<int> maxfev,
           double xatol, double fatol, bool adaptive, nb::object lower, nb::object upper,
           nb::object initial_simplex) {
            // Kept in a named vector because the span given to the solver only views it.
            const std::vector<double> x0 = to_doubles(x0_obj);
            auto o = nm_options(maxiter, maxfev, xatol, fatol, adaptive, lower, upper, initial_simplex);
            return to_dict(opt::nelder_mead(python_objective(fun, args), std::span<const double>(x0), o));
        },
        "fun"_a, "x0"_a, "args"_a = nb::tuple(), "maxiter"_a = nb::none(), "maxfev"_a = nb::none(),
        "xatol"_a = 1e-4, "fatol"_a = 1e-4, "adaptive"_a = false, "lower"_a = nb::none(), "upper"_a = nb::none(),
        "initial_simplex"_a = nb::none(),
        "Minimise fun(x, *args) with Nelder-Mead from x0; returns a dict of x, fun, success, status, message, "
        "nit, nfev, final_simplex.");

    m.def(
        "basinhopping",
        [](nb::object fun, nb::handle x0_obj, nb::tuple args, int niter, double T, double stepsize, int interval,
           double target_accept_rate, double stepwise_factor, std::optional<int> niter_success,
           nb::object accept_test, nb::object xmin, nb::object xmax, std::optional<std::uint32_t> seed) {
            const std::vector<double> x0 = to_doubles(x0_obj);
            opt::BasinhoppingOptions o;
            o.niter = niter;
            o.T = T;
            o.stepsize = stepsize;
            o.interval = interval;
            o.target_accept_rate = target_accept_rate;
            o.stepwise_factor = stepwise_factor;
            o.niter_success = niter_success;
            // Stays empty when accept_test, xmin and xmax are all None, and is passed on that way.
            opt::AcceptTestFull test;
            if (!accept_test.is_none()) {
                if (!xmin.is_none() || !xmax.is_none())
                    throw vantrel::ValueError("give either accept_test or xmin/xmax, not both");
                test = [accept_test](std::span<const double> x_new, double f_new, std::span<const double> x_old,
                                     double f_old) {
                    nb::object r = accept_test("f_new"_a = f_new, "x_new"_a = np_array(x_new), "f_old"_a = f_old,
                                               "x_old"_a = np_array(x_old));
                    // Tested before the truth value, since None would otherwise count as False and
                    // a callable that forgot its return would silently reject steps.
                    if (r.is_none())
                        throw vantrel::ValueError("accept_tests must return True, False, or 'force accept'");
                    // Gives 1, 0 or -1. With -1 a Python error is already set, for example from a
                    // NumPy array of several elements, and it is thrown on unchanged.
                    const int truth = PyObject_IsTrue(r.ptr());
                    if (truth < 0) throw nb::python_error();
                    return truth == 1;
                };
            } else if (!xmin.is_none() || !xmax.is_none()) {
                // If only one side is given, the other reaches the box as an empty vector.
                auto box = opt::box_accept_test(to_doubles(xmin), to_doubles(xmax));
                // The box looks at the new point only; the unnamed parameters are there to fit the
                // signature. It is captured by copy because the local box is gone when the hopping
                // starts.
                test = [box](std::span<const double> x_new, double f_new, std::span<const double>, double) {
                    return box(x_new, f_new);
                };
            }
            auto rng = make_rng(seed);
            return to_dict(opt::basinhopping(python_objective(fun, args), std::span<const double>(x0), rng, o, test));
        },
        "fun"_a, "x0"_a, "args"_a = nb::tuple(), "niter"_a = 100, "T"_a = 1.0, "stepsize"_a = 0.5,
        "interval"_a = 50, "target_accept_rate"_a = 0.5, "stepwise_factor"_a = 0.9,
        "niter_success"_a = nb::none(), "accept_test"_a = nb::none(), "xmin"_a = nb::none(),
        "xmax"_a = nb::none(), "seed"_a = nb::none(),
        "Basin hopping with Nelder-Mead local searches. accept_test is called with the keywords f_new, "
        "x_new, f_old and x_old; xmin/xmax give a closed box test instead. seed None draws a fresh seed.");

    m.def(
        "least_squares",
        [](nb::object fun, nb::handle x0_obj, nb::tuple args, nb::object bounds, double ftol, double xtol, double gtol,
           std::optional<int> max_nfev, const std::string& loss, double f_scale) {
            const std::vector<double> x0 = to_doubles(x0_obj);
            auto o = ls_options(bounds, ftol, xtol, gtol, max_nfev);
            // ls_options does not take these two, so they are filled in before o goes to
            // least_squares_start and least_squares, which thus see the same options.
            o.loss = loss;
            o.f_scale = f_scale;
            // The cached first call is reused only at exactly the point the solver evaluates
            // first, so the start is computed from x0 and the options instead of taking x0 itself.
            const PythonResiduals res = python_residuals(fun, args, opt::least_squares_start(x0, o));
            return to_dict(opt::least_squares(res.fn, std::span<const double>(x0), res.count, o));
        },
        "fun"_a, "x0"_a, "args"_a = nb::tuple(), "bounds"_a = nb::none(), "ftol"_a = 1e-8, "xtol"_a = 1e-8,
        "gtol"_a = 1e-8, "max_nfev"_a = nb::none(), "loss"_a = "linear", "f_scale"_a = 1.0,
        "Trust-region reflective least squares of the residuals fun(x, *args); bounds = (lower, upper), "
        "each a scalar or one value per parameter; loss 'linear', 'huber', 'soft_l1', 'cauchy' or 'arctan'.");

    m.def(
        "levenberg_marquardt",
        [](nb::object fun, nb::handle x0_obj, nb::tuple args, double ftol, double xtol, double gtol, int maxfev,
           double epsfcn, double factor) {
            const std::vector<double> x0 = to_doubles(x0_obj);
            opt::LevenbergMarquardtOptions o;
            o.ftol = ftol;
            o.xtol = xtol;
            o.gtol = gtol;
            o.maxfev = maxfev;
            o.epsfcn = epsfcn;
            o.factor = factor;
            // No bounds here, so x0 itself is the start. It is passed by value, which leaves x0
            // intact for the span below.
            const PythonResiduals res = python_residuals(fun, args, x0);
            const auto r = opt::levenberg_marquardt(res.fn, std::span<const double>(x0), res.count, o);
            nb::dict d;
            d["x"] = np_array(r.x);
            d["fun"] = np_array(r.fun);
            d["nfev"] = r.nfev;
            d["info"] = r.info;
            d["success"] = r.success;
            d["message"] = r.message;
            return d;
        },
        "fun"_a, "x0"_a, "args"_a = nb::tuple(), "ftol"_a = 1.49012e-8, "xtol"_a = 1.49012e-8, "gtol"_a = 0.0,
        "maxfev"_a = 0, "epsfcn"_a = 0.0, "factor"_a = 100.0,
        "Unbounded Levenberg-Marquardt least squares of fun(x, *args) with a forward-difference Jacobian; "
        "info 1-4 converged, 5 maxfev reached (0 means 200 * (n + 1)), 6-8 tolerances too small.");
}

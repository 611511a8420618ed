/*
 * Gives Python two fits of a cosine, a sine and an offset over a grid of frequencies: a scan that
 * picks one best grid point, and a group lasso with coefficient vectors for the cosine and sine
 * parts. Both borrow the input arrays as spans and run without the GIL into a C++ result declared
 * outside the release block. Python objects are built after the lock is back.
 */
#include "common.hpp"

#include "vantrel/fit/cos_regression.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using vantrel::py::Vec;
using vantrel::py::span;

void bind_fit(nb::module_& root) {
    auto m = root.def_submodule("fit", "Grid sine regression");

    m.def(
        "linear_scan",
        [](Vec x, Vec y, Vec grid) -> nb::object {
            vantrel::fit::ScanBest best;
            {
                // Safe: reads the input buffers, fills C++ vectors only.
                nb::gil_scoped_release release;
                best = vantrel::fit::linear_scan(span(x), span(y), span(grid));
            }
            // The other fields are read only after this test, so a scan with no usable grid point
            // comes back as None instead of a tuple of unset numbers.
            if (!best.found) return nb::none();
            return nb::make_tuple(best.rss, best.a, best.b, best.c, best.w);
        },
        "x"_a, "y"_a, "grid"_a,
        "Best (rss, a, b, c, w) of a*cos(wx)+b*sin(wx)+c over the grid, or None.");

    m.def(
        "group_lasso",
        [](Vec x, Vec y, Vec grid, double lam, int max_iter, double tol) {
            vantrel::fit::GroupLassoResult r;
            {
                // Safe: reads the input buffers, fills C++ vectors only.
                nb::gil_scoped_release release;
                r = vantrel::fit::group_lasso(span(x), span(y), span(grid), lam, max_iter, tol);
            }
            nb::dict out;
            out["status"] = r.status;
            out["beta_cos"] = vantrel::py::to_numpy(std::move(r.beta_cos));
            out["beta_sin"] = vantrel::py::to_numpy(std::move(r.beta_sin));
            out["offset"] = r.offset;
            out["objective"] = r.objective;
            out["gap"] = r.gap;
            out["iterations"] = r.iterations;
            return out;
        },
        "x"_a, "y"_a, "grid"_a, "lam"_a, "max_iter"_a = 1000, "tol"_a = 1e-8);
}

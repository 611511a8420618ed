// Linear algebra kernels shared by the tasks.
#include <nanobind/stl/complex.h>

#include "common.hpp"
#include "vantrel/linalg/polyfit.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using vantrel::py::span;
using vantrel::py::to_numpy;
using vantrel::py::Vec;

// Vec arguments reach the kernels as spans and results return through to_numpy. Only polyfit gives
// up the interpreter lock; polyval and polyroots hold it throughout.
void bind_linalg(nb::module_& root) {
    auto m = root.def_submodule("linalg", "Polynomial fits");
    m.def(
        "polyfit",
        [](Vec x, Vec y, int deg) {
            // Declared outside the block so the fit outlives it: the lock is taken back at the
            // closing brace, before to_numpy and make_tuple create Python objects.
            vantrel::linalg::PolyFit f;
            {
                // Safe: reads the input buffers, fills C++ vectors only.
                nb::gil_scoped_release release;
                f = vantrel::linalg::polyfit(span(x), span(y), deg);
            }
            return nb::make_tuple(to_numpy(std::move(f.coef)), f.rank);
        },
        "x"_a, "y"_a, "deg"_a);
    m.def("polyval", [](Vec c, Vec x) { return to_numpy(vantrel::linalg::polyval(span(c), span(x))); }, "coef"_a,
          "x"_a);
    m.def("polyroots", [](Vec c) { return to_numpy(vantrel::linalg::polyroots(span(c))); }, "coef"_a,
          "Roots of a polynomial, coefficients highest power first (companion-matrix eigenvalues).");
}

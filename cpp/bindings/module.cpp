// vantrel._core: one extension, one submodule per area of the C++ library.
#include <nanobind/nanobind.h>

#include "vantrel/common/errors.hpp"

namespace nb = nanobind;

// Each area's binding file defines one of these; add a line per new area.
void bind_fit(nb::module_& m);
void bind_linalg(nb::module_& m);
void bind_signal(nb::module_& m);
void bind_s21(nb::module_& m);
void bind_fitting(nb::module_& m);
void bind_optim(nb::module_& m);
void bind_coherence(nb::module_& m);
void bind_powershift(nb::module_& m);
void bind_pulse(nb::module_& m);
void bind_spectroscopy(nb::module_& m);
void bind_flux(nb::module_& m);
void bind_loader(nb::module_& m);
void bind_text(nb::module_& m);
void bind_timebound(nb::module_& m);

// Runs once, when _core is imported. The translator is registered before the areas add their
// submodules to m.
NB_MODULE(_core, m) {
    m.doc() = "Numerical kernels of vantrel";

    // Rethrowing the stored exception lets the catch clauses sort it by type. One that matches
    // none of them leaves the lambda, and nanobind then tries its other translators.
    nb::register_exception_translator([](const std::exception_ptr& p, void*) {
        try {
            std::rethrow_exception(p);
        } catch (const vantrel::ValueError& e) {
            PyErr_SetString(PyExc_ValueError, e.what());
        } catch (const vantrel::IndexError& e) {
            PyErr_SetString(PyExc_IndexError, e.what());
        } catch (const vantrel::TypeError& e) {
            PyErr_SetString(PyExc_TypeError, e.what());
        } catch (const vantrel::KeyError& e) {
            PyErr_SetString(PyExc_KeyError, e.what());
        }
    });

    // A function declared above but not called here still compiles, yet its submodule is missing
    // from _core. A call without a definition fails at linking or import.
    bind_fit(m);
    bind_linalg(m);
    bind_signal(m);
    bind_s21(m);
    bind_fitting(m);
    bind_optim(m);
    bind_coherence(m);
    bind_powershift(m);
    bind_pulse(m);
    bind_spectroscopy(m);
    bind_flux(m);
    bind_loader(m);
    bind_text(m);
    bind_timebound(m);
}

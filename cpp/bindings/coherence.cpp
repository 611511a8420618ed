// Per-qubit fits of the coherence and Rabi tasks and the randomized-
// benchmarking model.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <cstdint>
#include <optional>
#include <string>

#include "common.hpp"
#include "fitting_variant.hpp"
#include "optim_results.hpp"
#include "vantrel/coherence/coherence.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using vantrel::py::make_rng;
using vantrel::py::span;
using vantrel::py::to_dict;
using vantrel::py::to_numpy;
using vantrel::py::variant_of;
using vantrel::py::Vec;

namespace coh = vantrel::coherence;
namespace fitting = vantrel::fitting;

namespace {

// (params, fit_data, r2, x_dense, fit_data_dense), the order of a qubit's record.
nb::tuple scored_tuple(coh::Scored&& s) {
    // Moves the four vectors out of s, so the NumPy arrays take over their buffers instead of
    // copying them, and s must not be read afterwards. Building arrays and a tuple needs the GIL,
    // which is why callers get here after their release block has closed.
    return nb::make_tuple(to_numpy(std::move(s.params)), to_numpy(std::move(s.fit_data)), s.r2,
                          to_numpy(std::move(s.x_dense)), to_numpy(std::move(s.fit_data_dense)));
}

template <class Kernel>
auto oscillation_qubit(Kernel kernel) {
    // The kernel is captured by value because the returned function lives on in the Python module
    // after bind_coherence has returned. The Rabi and T2 bindings both use this signature, so a
    // changed argument must be matched in their two keyword lists.
    return [kernel](Vec x, Vec y, std::optional<double> t1, double phi, bool gauss, bool hilbert,
                    const std::string& variant, std::optional<std::uint32_t> seed) {
        // Filled by position: t1, phi, gauss, hilbert, variant. An unknown variant name throws
        // here, before the fit starts.
        const fitting::OscillationOptions o{t1, phi, gauss, hilbert, variant_of(variant)};
        auto rng = make_rng(seed);
        // Declared outside the block so that the result outlives the release scope and is
        // converted with the lock held again.
        coh::QubitFit<vantrel::optim::BasinhoppingResult> r;
        {
            // Safe without the lock: only the spans, the options and the
            // local generator are touched.
            nb::gil_scoped_release release;
            r = kernel(span(x), span(y), o, rng);
        }
        return scored_tuple(std::move(r.scored));
    };
}

}  // namespace

void bind_coherence(nb::module_& root) {
    auto m = root.def_submodule("coherence", "Per-qubit fits of the coherence tasks and the RB model");

    // With y = 1, 2, 3 and fitted = 1, 2, 2, SSres is 1 and SStot is 2, which gives 0.5.
    m.def("r_squared", [](Vec y, Vec fitted) { return coh::r_squared(span(y), span(fitted)); }, "y"_a, "fitted"_a,
          "1 - SSres/SStot at the samples; 0.0 when SStot is not above 0.");
    // Both ends count among the 200 points, so x from 0 to 10 gives a step of 10/199.
    m.def("dense_axis", [](Vec x) { return to_numpy(coh::dense_axis(span(x))); }, "x"_a,
          "200 evenly spaced points from min(x) to max(x).");

    m.def("fit_rabi_qubit",
          oscillation_qubit([](auto x, auto y, const auto& o, auto& rng) { return coh::fit_rabi_qubit(x, y, o, rng); }),
          "x"_a, "y"_a, "t1"_a, "phi"_a, "gauss"_a, "hilbert"_a, "variant"_a, "seed"_a = nb::none());
    m.def("fit_t2_qubit",
          oscillation_qubit([](auto x, auto y, const auto& o, auto& rng) { return coh::fit_t2_qubit(x, y, o, rng); }),
          "x"_a, "y"_a, "t1"_a, "phi"_a, "gauss"_a, "hilbert"_a, "variant"_a, "seed"_a = nb::none());
    // Takes two plain limits instead of the oscillation options, so it cannot go through
    // oscillation_qubit, but it keeps the same order: resolve the variant, fit unlocked, convert
    // locked.
    m.def(
        "fit_t1_qubit",
        [](Vec x, Vec y, double t1_limit, double b_lim, const std::string& variant,
           std::optional<std::uint32_t> seed) {
            const auto v = variant_of(variant);
            auto rng = make_rng(seed);
            coh::QubitFit<vantrel::optim::BasinhoppingResult> r;
            {
                // Safe without the lock: only the spans and the local generator are touched.
                nb::gil_scoped_release release;
                r = coh::fit_t1_qubit(span(x), span(y), t1_limit, b_lim, v, rng);
            }
            return scored_tuple(std::move(r.scored));
        },
        "x"_a, "y"_a, "t1_limit"_a, "b_lim"_a, "variant"_a, "seed"_a = nb::none());

    // A fixed_b left at None reaches the model as an empty optional; the residuals, the guess and
    // the fits below pass it on the same way.
    m.def(
        "rb_model", [](Vec p, Vec x, std::optional<double> b) { return to_numpy(coh::rb_model(span(p), span(x), b)); },
        "p"_a, "x"_a, "fixed_b"_a = nb::none());
    m.def(
        "rb_residuals",
        [](Vec p, Vec x, Vec y, std::optional<double> b) {
            return to_numpy(coh::rb_residuals(span(p), span(x), span(y), b));
        },
        "p"_a, "x"_a, "y"_a, "fixed_b"_a = nb::none());
    m.def(
        "rb_guess", [](Vec x, Vec y, std::optional<double> b) { return coh::rb_guess(span(x), span(y), b); }, "x"_a,
        "y"_a, "fixed_b"_a = nb::none());
    m.def(
        "rb_fit",
        [](Vec x, Vec y, std::optional<double> b) {
            vantrel::optim::LeastSquaresResult r;
            {
                // Safe without the lock: only the spans are touched.
                nb::gil_scoped_release release;
                r = coh::rb_fit(span(x), span(y), b);
            }
            return to_dict(std::move(r));
        },
        "x"_a, "y"_a, "fixed_b"_a = nb::none());
    m.def(
        "fit_rb_qubit",
        [](Vec x, Vec y, std::optional<double> b) {
            coh::QubitFit<vantrel::optim::LeastSquaresResult> r;
            {
                // Safe without the lock: only the spans are touched.
                nb::gil_scoped_release release;
                r = coh::fit_rb_qubit(span(x), span(y), b);
            }
            // Gives the same five-part record as the basin-hopping fits above, although a
            // least-squares result lies behind it.
            return scored_tuple(std::move(r.scored));
        },
        "x"_a, "y"_a, "fixed_b"_a = nb::none());
}

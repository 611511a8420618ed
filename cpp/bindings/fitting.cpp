// Fitting library: signal preparation kernels, models, start estimates and
// the fused basin-hopping fits.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/tuple.h>

#include <complex>
#include <cstdint>
#include <optional>
#include <string>

#include "common.hpp"
#include "fitting_variant.hpp"
#include "optim_results.hpp"
#include "vantrel/common/errors.hpp"
#include "vantrel/fitting/fits.hpp"
#include "vantrel/fitting/models.hpp"
#include "vantrel/fitting/prep.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using vantrel::py::Mat;
using vantrel::py::span;
using vantrel::py::make_rng;
using vantrel::py::to_dict;
using vantrel::py::to_numpy;
using vantrel::py::variant_of;
using vantrel::py::Vec;

namespace fitting = vantrel::fitting;

namespace {

// Matches the exact, case-sensitive names used by the evaluate, residuals and sse bindings. A new
// Model value stays out of reach from Python until it gets a line here; any other name ends in the
// throw.
fitting::Model model_of(const std::string& name) {
    if (name == "exp") return fitting::Model::exp;
    if (name == "exp_gauss") return fitting::Model::exp_gauss;
    if (name == "cos") return fitting::Model::cos;
    if (name == "t1") return fitting::Model::t1;
    if (name == "t2") return fitting::Model::t2;
    if (name == "t2_envelope") return fitting::Model::t2_envelope;
    if (name == "rabi") return fitting::Model::rabi;
    throw vantrel::ValueError("unknown model " + name);
}


// Applies a 1-D kernel to every row of a 2-D array.
template <class F>
auto rows(const Mat& m, F&& kernel) {
    const std::size_t r = m.shape(0), c = m.shape(1);
    std::vector<double> out;
    std::size_t width = 0;
    {
        // Safe: the row kernels read the input buffer and fill C++ vectors only.
        nb::gil_scoped_release release;
        // Room for as many values as came in. This is a hint, not a limit: a kernel that lengthens
        // its rows, as interpolation can, makes the vector grow.
        out.reserve(r * c);
        for (std::size_t i = 0; i < r; ++i) {
            // Rows lie one after the other in the C-contiguous buffer: with c = 4, row 2 starts at
            // element 8. The span borrows that memory, so a kernel must return its own storage.
            auto row = kernel(std::span<const double>(m.data() + i * c, c));
            // Keeps the length of the last row. The kernel has to return the same length for each
            // row, because the flat buffer is handed over below as r rows of this width.
            width = row.size();
            out.insert(out.end(), row.begin(), row.end());
        }
    }
    // With no rows the kernel never ran and width is still 0, so the input's column count is used:
    // a 0 x 5 array gives a 0 x 5 result. The conversion comes after the release block because it
    // creates Python objects.
    return to_numpy(std::move(out), r, r == 0 ? c : width);
}

}  // namespace

void bind_fitting(nb::module_& root) {
    auto m = root.def_submodule("fitting", "Models, start estimates and fits of the fitting library");

    // ------------------------------------------------ signal preparation
    m.def("space", [](Vec flat, std::size_t len) { return fitting::space(span(flat), len); }, "y"_a, "len"_a);
    m.def(
        "smooth_rows",
        [](Mat y, double f0) { return rows(y, [&](std::span<const double> r) { return fitting::smooth(r, f0); }); },
        "y"_a, "f0"_a);
    m.def(
        "fourier_rows",
        [](double sample, Mat y, bool detrend, long zero_padding, long cycle_extension, const std::string& window,
           std::vector<double> window_params) {
            // Filled by position, so this order must follow the fields of FourierOptions. The
            // window parameters arrive as a by-value vector and can be moved in.
            fitting::FourierOptions o{detrend, zero_padding, cycle_extension, window, std::move(window_params)};
            const std::size_t r = y.shape(0), c = y.shape(1);
            std::vector<double> peaks;
            std::vector<std::complex<double>> spectra;
            std::vector<double> freq;
            std::size_t width = 0;
            {
                // Safe: reads the input buffer, fills C++ vectors only.
                nb::gil_scoped_release release;
                // Written out instead of using rows(), since each row yields three things: a peak,
                // a complex spectrum and a frequency axis. Peaks and spectra pile up in row order.
                for (std::size_t i = 0; i < r; ++i) {
                    auto f = fitting::fourier(sample, std::span<const double>(y.data() + i * c, c), o);
                    peaks.push_back(f.peak);
                    width = f.spectrum.size();
                    spectra.insert(spectra.end(), f.spectrum.begin(), f.spectrum.end());
                    // Overwritten on each pass, so one axis, that of the last row, is returned for
                    // all spectra. The rows share the sample value, length and options. With no
                    // rows it stays empty and the spectra get shape 0 x 0.
                    freq = std::move(f.freq);
                }
            }
            return nb::make_tuple(to_numpy(std::move(peaks)), to_numpy(std::move(freq)),
                                  to_numpy(std::move(spectra), r, width));
        },
        "sample"_a, "y"_a, "detrend"_a, "zero_padding"_a, "cycle_extension"_a, "window"_a, "window_params"_a);
    m.def("sample_interval", [](Vec x) { return fitting::sample_interval(span(x)); }, "x"_a);
    m.def(
        "envelope",
        [](Vec y, double rc) {
            std::vector<double> out;
            {
                // Safe: reads the input buffer, fills a C++ vector only.
                nb::gil_scoped_release release;
                out = fitting::envelope(span(y), rc);
            }
            return to_numpy(std::move(out));
        },
        "y"_a, "responsetime"_a);
    m.def(
        "envelope_hilbert_rows",
        [](Mat y, std::optional<double> level) {
            // rows() calls this lambda with the GIL released. It may do so because level has
            // already been converted to a C++ optional and no Python object is touched.
            return rows(y, [&](std::span<const double> r) {
                auto e = fitting::envelope_hilbert(r);
                if (level) {
                    // Re-level every row at one common value instead of its own mean.
                    const double own = fitting::mean(r);
                    // Takes off the row mean that the envelope was built around and puts the
                    // common level in its place. With a row mean of 2 and a level of 5, an
                    // envelope value of 3 becomes 6.
                    for (auto& v : e) v = (v - own) + *level;
                }
                return e;
            });
        },
        "y"_a, "level"_a = nb::none(),
        "Per row |analytic signal of (row - row mean)| + row mean (or + level when given).");
    m.def(
        "interpolate_rows",
        [](Vec x, Mat y, long num_points) {
            auto xs = span(x);
            std::vector<double> xnew;
            auto out = rows(y, [&](std::span<const double> r) {
                auto d = fitting::interpolate(xs, r, num_points);
                // The kernel's return value can carry only the y part, so the new axis leaves
                // through this captured variable. All rows use the same xs and num_points, and the
                // last row's axis is kept.
                xnew = std::move(d.x);
                // The explicit move matters: d.y is a member, which a plain return would copy.
                return std::move(d.y);
            });
            // Without rows the lambda above never ran and xnew would be empty. Passing xs as its
            // own y values produces the axis alone, so the caller still gets one.
            if (y.shape(0) == 0) {
                // Safe: reads the input buffer, fills a C++ vector only.
                nb::gil_scoped_release release;
                xnew = fitting::interpolate(xs, xs, num_points).x;
            }
            return nb::make_tuple(to_numpy(std::move(xnew)), out);
        },
        "x"_a, "y"_a, "num_points"_a);
    m.def(
        "clip_below",
        [](Vec y, double eps) {
            // Works on a copy because Vec is a read-only view that may be the caller's own array.
            // The two temporary spans point at the same buffer, so their iterators form a valid
            // range.
            std::vector<double> out(span(y).begin(), span(y).end());
            // With the default epsilon, 0 and -3 both become 1e-10 while 0.5 stays. A NaN compares
            // false and passes through unchanged.
            for (auto& v : out)
                if (v < eps) v = eps;
            return to_numpy(std::move(out));
        },
        "y"_a, "epsilon"_a = 1e-10);
    m.def(
        "safe_log", [](Vec y, double eps) { return to_numpy(fitting::safe_log(span(y), eps)); }, "y"_a,
        "epsilon"_a = 1e-10);

    // ------------------------------------------------------------ models
    m.def(
        "evaluate",
        [](const std::string& model, Vec p, Vec x, double b_lim) {
            // The model name is resolved while the arguments are built, so an unknown one throws
            // before anything is evaluated. b_lim is handed over whatever the model and defaults
            // to 0.0; residuals and sse below do the same.
            return to_numpy(fitting::evaluate(model_of(model), span(p), span(x), b_lim));
        },
        "model"_a, "p"_a, "x"_a, "b_lim"_a = 0.0);
    m.def(
        "residuals",
        [](const std::string& model, Vec p, Vec x, Vec y, double b_lim) {
            return to_numpy(fitting::residuals(model_of(model), span(p), span(x), span(y), b_lim));
        },
        "model"_a, "p"_a, "x"_a, "y"_a, "b_lim"_a = 0.0);
    m.def(
        "sse",
        [](const std::string& model, Vec p, Vec x, Vec y, double b_lim) {
            return fitting::sse(model_of(model), span(p), span(x), span(y), b_lim);
        },
        "model"_a, "p"_a, "x"_a, "y"_a, "b_lim"_a = 0.0);
    // Takes curve values that are already computed, so unlike sse it needs no model name,
    // parameters or x axis.
    m.def("sse_of", [](Vec f, Vec y) { return fitting::sse_of(span(f), span(y)); }, "f"_a, "y"_a);

    // --------------------------------------------------------- estimates
    m.def(
        "guess_exp",
        [](Vec x, Vec y, bool gauss, const std::string& variant) {
            return fitting::guess_exp(span(x), span(y), gauss, variant_of(variant));
        },
        "x"_a, "y"_a, "gauss"_a, "variant"_a);
    m.def("guess_cos", [](Vec x, Vec y) { return fitting::guess_cos(span(x), span(y)); }, "x"_a, "y"_a);
    m.def(
        "guess_t1",
        [](Vec x, Vec y, double limit, const std::string& variant) {
            return fitting::guess_t1(span(x), span(y), limit, variant_of(variant));
        },
        "x"_a, "y"_a, "t1_limit"_a, "variant"_a);
    // Takes a std::vector instead of a Vec, so nanobind builds a C++ vector from any suitable
    // Python sequence and a plain list will do.
    m.def("t2_envelope_from_exp", [](std::vector<double> e) { return fitting::t2_envelope_from_exp(e); }, "e"_a);
    m.def(
        "cap_t2", [](double t2, Vec x_interp, long d) { return fitting::cap_t2(t2, span(x_interp), d); }, "t2"_a,
        "x_interp"_a, "d"_a);
    m.def(
        "check_amplitude", [](double a, Vec y) { return fitting::check_amplitude(a, span(y)); }, "a"_a,
        "y_interp"_a);
    m.def(
        "check_offset", [](double b, Vec y) { return fitting::check_offset(b, span(y)); }, "b"_a, "y_interp"_a);

    // -------------------------------------- estimates that run a fit
    m.def(
        "guess_t2",
        [](Vec x, Vec env, Vec y, std::optional<double> t1, bool gauss, const std::string& variant,
           std::optional<std::uint32_t> seed) {
            // The name is resolved and the generator made before the lock is dropped, so a bad
            // variant raises without starting a fit. The other seeded bindings that take a variant
            // keep this order.
            const auto v = variant_of(variant);
            auto rng = make_rng(seed);
            // Safe: the fit reads the input buffers and owns its generator.
            nb::gil_scoped_release release;
            // The return value is built while the lock is still released, and the release ends as
            // the lambda returns; nanobind converts the value after that. This holds because the
            // estimate is a C++ value. A function returning a Python object needs the inner block
            // used by the fits below.
            return fitting::guess_t2(span(x), span(env), span(y), t1, gauss, v, rng);
        },
        "x"_a, "env"_a, "y"_a, "t1"_a, "gauss"_a, "variant"_a, "seed"_a = nb::none());
    m.def(
        "guess_rabi",
        [](Vec x, Vec env, Vec y, std::optional<double> t1, bool gauss, const std::string& variant,
           std::optional<std::uint32_t> seed) {
            const auto v = variant_of(variant);
            auto rng = make_rng(seed);
            // Safe: the fit reads the input buffers and owns its generator.
            nb::gil_scoped_release release;
            // Returns a C++ value from inside the release scope, as guess_t2 does, so the
            // conversion again happens with the lock held.
            return fitting::guess_rabi(span(x), span(env), span(y), t1, gauss, v, rng);
        },
        "x"_a, "env"_a, "y"_a, "t1"_a, "gauss"_a, "variant"_a, "seed"_a = nb::none());
    m.def(
        "guess_t2_envelope",
        [](Vec x, Vec y, bool gauss, const std::string& variant, std::optional<std::uint32_t> seed) {
            const auto v = variant_of(variant);
            auto rng = make_rng(seed);
            // Safe: the fit reads the input buffers and owns its generator.
            nb::gil_scoped_release release;
            return fitting::guess_t2_envelope(span(x), span(y), gauss, v, rng);
        },
        "x"_a, "y"_a, "gauss"_a, "variant"_a, "seed"_a = nb::none());

    // -------------------------------------------------------------- fits
    m.def(
        "fit_exp",
        [](Vec x, Vec y, bool gauss, const std::string& variant, std::optional<std::uint32_t> seed) {
            const auto v = variant_of(variant);
            auto rng = make_rng(seed);
            // Lives outside the block because to_dict needs the GIL, whereas the fit should run
            // without it so that other Python threads can go on. The remaining fits follow this
            // pattern.
            vantrel::optim::BasinhoppingResult r;
            {
                // Safe: the fit reads the input buffers and owns its generator.
                nb::gil_scoped_release release;
                r = fitting::fit_exp(span(x), span(y), gauss, v, rng);
            }
            return to_dict(std::move(r));
        },
        "x"_a, "y"_a, "gauss"_a, "variant"_a, "seed"_a = nb::none());
    m.def(
        "fit_cos",
        [](Vec x, Vec y, std::optional<double> phi, std::optional<std::uint32_t> seed) {
            auto rng = make_rng(seed);
            fitting::CosFit r;
            {
                // Safe: the fit reads the input buffers and owns its generator.
                nb::gil_scoped_release release;
                r = fitting::fit_cos(span(x), span(y), phi, rng);
            }
            // The fit has two results, global and polish, and both go back as separate dicts in
            // that order. Callers that want one of them must index the pair.
            return nb::make_tuple(to_dict(std::move(r.global)), to_dict(std::move(r.polish)));
        },
        "x"_a, "y"_a, "phi"_a = nb::none(), "seed"_a = nb::none());
    m.def(
        "fit_t1",
        [](Vec x, Vec y, double limit, double b_lim, const std::string& variant,
           std::optional<std::uint32_t> seed) {
            const auto v = variant_of(variant);
            auto rng = make_rng(seed);
            vantrel::optim::BasinhoppingResult r;
            {
                // Safe: the fit reads the input buffers and owns its generator.
                nb::gil_scoped_release release;
                r = fitting::fit_t1(span(x), span(y), limit, b_lim, v, rng);
            }
            return to_dict(std::move(r));
        },
        "x"_a, "y"_a, "t1_limit"_a, "b_lim"_a, "variant"_a, "seed"_a = nb::none());
    m.def(
        "fit_t1_scan",
        [](Vec t, Mat s, std::size_t rows_, double limit, double b_lim, const std::string& variant,
           std::optional<std::uint32_t> seed) {
            const auto v = variant_of(variant);
            // The matrix is passed on as one flat span, which loses its column count, so a
            // mismatch with t has to be caught here. With 50 delays, a 3 x 50 array passes and a 3
            // x 49 one throws. An array with no rows skips the test.
            if (s.shape(0) > 0 && s.shape(1) != t.shape(0))
                throw vantrel::ValueError("each row of s must be as long as the delay axis");
            auto rng = make_rng(seed);
            fitting::T1Scan r;
            {
                // Safe: the fit reads the input buffers and owns its generator.
                nb::gil_scoped_release release;
                // The span covers the whole matrix, rows one after the other: 3 x 50 values give a
                // length of 150. The row count travels separately as rows_, taken from the caller
                // and not from s.
                r = fitting::fit_t1_scan(span(t), {s.data(), s.shape(0) * s.shape(1)}, rows_, limit, b_lim, v,
                                         rng);
            }
            // pcov is flat, with two entries for each one in t1: the fit's fun value and its
            // success flag. Row i sits at 2i and 2i + 1, so two rows give [fun0, ok0, fun1, ok1].
            nb::list t1, pcov;
            for (std::size_t i = 0; i < r.t1.size(); ++i) {
                t1.append(r.t1[i]);
                pcov.append(r.fun[i]);
                // The cast makes Python receive True or False whatever element type the success
                // vector stores.
                pcov.append(static_cast<bool>(r.success[i]));
            }
            return nb::make_tuple(t1, pcov);
        },
        "t"_a, "s"_a, "rows"_a, "t1_limit"_a, "b_lim"_a, "variant"_a, "seed"_a = nb::none());

    // Makes the bound function for the T2 and Rabi fits, which differ only in the kernel called.
    // The kernel is copied into the inner lambda because that lambda outlives bind_fitting. The
    // keyword lists of both bindings must follow its parameter order.
    auto dense_fit = [](auto kernel) {
        return [kernel](Vec x, Vec y, std::optional<double> t1, double phi, bool gauss, bool hilbert,
                        const std::string& variant, std::optional<std::uint32_t> seed) {
            fitting::OscillationOptions o{t1, phi, gauss, hilbert, variant_of(variant)};
            auto rng = make_rng(seed);
            fitting::DenseFit r;
            {
                // Safe: the fit reads the input buffers and owns its generator.
                nb::gil_scoped_release release;
                r = kernel(span(x), span(y), o, rng);
            }
            // Returns the interpolated samples next to the optimizer's result. The three members
            // are moved out one by one, so r is spent after this line.
            return nb::make_tuple(to_dict(std::move(r.result)), to_numpy(std::move(r.x_interp)),
                                  to_numpy(std::move(r.y_interp)));
        };
    };
    // The generic lambda wraps fitting::fit_t2 so that it can be passed as a value and have its
    // argument types deduced; fit_rabi is wrapped likewise.
    m.def("fit_t2", dense_fit([](auto x, auto y, const auto& o, auto& rng) { return fitting::fit_t2(x, y, o, rng); }),
          "x"_a, "y"_a, "t1"_a, "phi"_a, "gauss"_a, "hilbert"_a, "variant"_a, "seed"_a = nb::none());
    m.def("fit_rabi",
          dense_fit([](auto x, auto y, const auto& o, auto& rng) { return fitting::fit_rabi(x, y, o, rng); }), "x"_a,
          "y"_a, "t1"_a, "phi"_a, "gauss"_a, "hilbert"_a, "variant"_a, "seed"_a = nb::none());
    // Takes no t1, phi or hilbert, so it stands apart from dense_fit and returns the optimizer's
    // dict alone.
    m.def(
        "fit_t2_envelope",
        [](Vec x, Vec y, bool gauss, const std::string& variant, std::optional<std::uint32_t> seed) {
            const auto v = variant_of(variant);
            auto rng = make_rng(seed);
            vantrel::optim::BasinhoppingResult r;
            {
                // Safe: the fit reads the input buffers and owns its generator.
                nb::gil_scoped_release release;
                r = fitting::fit_t2_envelope(span(x), span(y), gauss, v, rng);
            }
            return to_dict(std::move(r));
        },
        "x"_a, "y"_a, "gauss"_a, "variant"_a, "seed"_a = nb::none());
}

/*
 * Exposes the C++ signal routines to Python as the submodule `signal`. A binding views the NumPy
 * input as a span, turns string or None options into C++ enums and optionals, calls into
 * `vantrel::signal`, then hands the result vector over to Python. The array-processing bindings
 * release the GIL around the numeric call alone, so Python objects are built only after it is held
 * again. Bad option strings and peak indices are rejected before the computation starts. The order
 * of registration matters for `find_peaks`, which is bound twice under one name.
 */
#include <nanobind/stl/complex.h>

#include <complex>

#include "common.hpp"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>

#include "vantrel/common/errors.hpp"
#include "vantrel/signal/detrend.hpp"
#include "vantrel/signal/filter.hpp"
#include "vantrel/signal/gradient.hpp"
#include "vantrel/signal/fft.hpp"
#include "vantrel/signal/gaussian.hpp"
#include "vantrel/signal/hilbert.hpp"
#include "vantrel/signal/interp.hpp"
#include "vantrel/signal/peaks.hpp"
#include "vantrel/signal/smooth.hpp"
#include "vantrel/signal/stats.hpp"
#include "vantrel/signal/unwrap.hpp"
#include "vantrel/signal/window.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using vantrel::py::span;
using vantrel::py::to_numpy;
using vantrel::py::Vec;

namespace {

namespace sig = vantrel::signal;

using NpCplx = nb::ndarray<nb::numpy, std::complex<double>, nb::ndim<1>>;
using CplxIn = nb::ndarray<const std::complex<double>, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// Fixes the return type to a one-dimensional complex NumPy array for the spectral bindings. It
// takes an rvalue, so callers give up their vector with std::move and must not read it afterwards.
NpCplx to_numpy_c(std::vector<std::complex<double>>&& v) { return to_numpy(std::move(v)); }

// Widens or converts index by index from size_t to signed 64-bit, the dtype `peak_prominences`
// takes for its `peaks` argument. Results of the peak searches can therefore be passed straight
// back in. An empty input gives an empty vector.
std::vector<std::int64_t> as_int64(const std::vector<std::size_t>& v) {
    return std::vector<std::int64_t>(v.begin(), v.end());
}

}  // namespace

void bind_signal(nb::module_& root) {
    auto m = root.def_submodule("signal", "Filters, peaks, smoothing and small reductions");

    m.def(
        "butter",
        [](int order, double wn, const std::string& btype) {
            sig::BandType type;
            // The match is exact and case-sensitive, so "low" and "lowpass" are accepted but "Low"
            // throws. The throw comes before the design call, which means `type` is always set
            // when butter reads it.
            if (btype == "low" || btype == "lowpass") type = sig::BandType::lowpass;
            else if (btype == "high" || btype == "highpass") type = sig::BandType::highpass;
            else throw vantrel::ValueError("btype must be 'low' or 'high', not '" + btype + "'");
            auto tf = sig::butter(order, wn, type);
            // The tuple order is numerator first, then denominator, matching the (b, a) argument
            // order of lfilter and filtfilt.
            return nb::make_tuple(to_numpy(std::move(tf.b)), to_numpy(std::move(tf.a)));
        },
        "order"_a, "wn"_a, "btype"_a = "low",
        "Digital Butterworth filter (b, a); wn is a fraction of Nyquist.");

    m.def(
        "lfilter_zi", [](Vec b, Vec a) { return to_numpy(sig::lfilter_zi(span(b), span(a))); }, "b"_a,
        "a"_a, "Steady-state initial state for a unit step.");

    m.def(
        "lfilter",
        [](Vec b, Vec a, Vec x, std::optional<Vec> zi) {
            // Declared outside the inner block because the result must outlive the GIL release.
            // The block's end takes the GIL back before make_tuple and to_numpy create Python
            // objects; the same layout recurs in the bindings below. If the numeric call throws,
            // unwinding destroys `release` first, so the exception is translated with the GIL
            // held.
            sig::FilterOutput out;
            {
                // Safe: reads the input buffers, fills C++ vectors only.
                nb::gil_scoped_release release;
                // A `zi` of None becomes an empty span, which is how lfilter learns that no
                // initial state was given.
                out = sig::lfilter(span(b), span(a), span(x),
                                   zi ? span(*zi) : std::span<const double>{});
            }
            return nb::make_tuple(to_numpy(std::move(out.y)), to_numpy(std::move(out.zf)));
        },
        "b"_a, "a"_a, "x"_a, "zi"_a = nb::none(), "Direct-form II transposed filter: (y, zf).");

    m.def(
        "filtfilt",
        [](Vec b, Vec a, Vec x, int padlen) {
            std::vector<double> y;
            {
                // Safe: reads the input buffers, fills C++ vectors only.
                nb::gil_scoped_release release;
                // `padlen` is handed on unchanged, including the -1 default; the padding length
                // for negative values is chosen inside sig::filtfilt, not in this binding.
                y = sig::filtfilt(span(b), span(a), span(x), padlen);
            }
            return to_numpy(std::move(y));
        },
        "b"_a, "a"_a, "x"_a, "padlen"_a = -1, "Zero-phase filtering with odd padding (padlen < 0: default).");

    m.def(
        "detrend",
        [](Vec x, const std::string& type) {
            sig::DetrendType t;
            // Accepts the full word or its first letter, case-sensitively. Any other text throws
            // while the GIL is still held and before `x` is read.
            if (type == "linear" || type == "l") t = sig::DetrendType::linear;
            else if (type == "constant" || type == "c") t = sig::DetrendType::constant;
            else throw vantrel::ValueError("Trend type must be 'linear' or 'constant'.");
            std::vector<double> out;
            {
                // Safe: reads the input buffers, fills C++ vectors only.
                nb::gil_scoped_release release;
                out = sig::detrend(span(x), t);
            }
            return to_numpy(std::move(out));
        },
        "x"_a, "type"_a = "linear");

    m.def(
        "unwrap",
        [](Vec p) {
            std::vector<double> out;
            {
                // Safe: reads the input buffers, fills C++ vectors only.
                nb::gil_scoped_release release;
                out = sig::unwrap(span(p));
            }
            return to_numpy(std::move(out));
        },
        "p"_a, "Phase unwrapping with period 2 pi.");
    m.def(
        "gradient",
        [](Vec v) {
            std::vector<double> out;
            {
                // Safe: reads the input buffers, fills C++ vectors only.
                nb::gil_scoped_release release;
                out = sig::gradient(span(v));
            }
            return to_numpy(std::move(out));
        },
        "v"_a);
    m.def(
        "curvature",
        [](Vec v) {
            std::vector<double> out;
            {
                // Safe: reads the input buffers, fills C++ vectors only.
                nb::gil_scoped_release release;
                out = sig::curvature(span(v));
            }
            return to_numpy(std::move(out));
        },
        "v"_a);
    m.def(
        "local_maxima",
        [](Vec x) {
            std::vector<std::size_t> out;
            {
                // Safe: reads the input buffers, fills C++ vectors only.
                nb::gil_scoped_release release;
                out = sig::local_maxima(span(x));
            }
            return to_numpy(as_int64(out));
        },
        "x"_a);
    // First of two `find_peaks` overloads, taking a single number as a required prominence.
    // nanobind tries overloads in registration order: find_peaks(x, 2.0) lands here, while
    // find_peaks(x), find_peaks(x, None) and find_peaks(x, (2.0, None)) fail to match and fall
    // through to the bounds version further down.
    m.def(
        "find_peaks",
        [](Vec x, double prominence) {
            std::vector<std::size_t> out;
            {
                // Safe: reads the input buffers, fills C++ vectors only.
                nb::gil_scoped_release release;
                out = sig::find_peaks_prominence(span(x), prominence);
            }
            return to_numpy(as_int64(out));
        },
        "x"_a, "prominence"_a, "Local maxima whose prominence is at least `prominence`.");
    m.def(
        "peak_prominences",
        [](Vec x, nb::ndarray<const std::int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu> peaks) {
            std::vector<std::size_t> idx;
            // Reserves once for the known count. With no peaks the loop below is skipped and an
            // empty index list is passed on.
            idx.reserve(peaks.shape(0));
            for (std::size_t i = 0; i < peaks.shape(0); ++i) {
                const std::int64_t p = peaks.data()[i];
                // The sign test must come before the cast, since a negative value turned into
                // size_t wraps to a huge number. Python's counting from the end is not supported:
                // for an `x` of length 5, indices 0 to 4 pass, while 5 and -1 both throw. Whether
                // an index really is a local maximum is not checked here.
                if (p < 0 || static_cast<std::size_t>(p) >= x.shape(0))
                    throw vantrel::ValueError("peak " + std::to_string(p) + " is not a valid index for `x`");
                idx.push_back(static_cast<std::size_t>(p));
            }
            std::vector<double> out;
            {
                // Safe: reads the input buffers, fills C++ vectors only.
                nb::gil_scoped_release release;
                out = sig::peak_prominences(span(x), idx);
            }
            return to_numpy(std::move(out));
        },
        "x"_a, "peaks"_a);
    m.def("strict_local_minima",
          [](Vec x) {
              auto v = sig::strict_local_minima(span(x));
              // Returning a std::vector makes nanobind build a Python list, unlike `local_maxima`,
              // which returns a NumPy array. Callers relying on list behaviour would notice a
              // switch to to_numpy.
              return std::vector<std::int64_t>(v.begin(), v.end());
          },
          "x"_a, "Indices strictly below both neighbours, as a list.");
    m.def(
        "moving_average_reflect",
        [](Vec x, int window, int passes) {
            std::vector<double> out;
            {
                // Safe: reads the input buffers, fills C++ vectors only.
                nb::gil_scoped_release release;
                out = sig::moving_average_reflect(span(x), window, passes);
            }
            return to_numpy(std::move(out));
        },
        "x"_a, "window"_a = 3, "passes"_a = 1);
    m.def(
        "gaussian_filter",
        [](nb::ndarray<const double, nb::c_contig, nb::device::cpu> a, double sigma, const std::string& store,
           double truncate) {
            sig::GaussianStore mode;
            // Chooses the storage mode for the passes; "integer" selects truncation, not rounding
            // to nearest. An unknown name throws before any filtering.
            if (store == "float64") mode = sig::GaussianStore::float64;
            else if (store == "float32") mode = sig::GaussianStore::float32;
            else if (store == "integer") mode = sig::GaussianStore::truncate_to_integer;
            else throw vantrel::ValueError("store must be 'float64', 'float32' or 'integer', not '" + store + "'");
            // The input may have any number of dimensions, so its shape is copied into a vector
            // that serves twice: to tell the filter how to read the flat data, and to shape the
            // result. A 2 by 3 array gives shape {2, 3} and a span of 6 values. This relies on the
            // C-contiguous layout demanded in the signature.
            std::vector<std::size_t> shape(a.ndim());
            for (std::size_t d = 0; d < a.ndim(); ++d) shape[d] = a.shape(d);
            std::vector<double> out;
            {
                // The input buffer is held by `a` and only read; no Python object is touched.
                nb::gil_scoped_release release;
                out = sig::gaussian_filter({a.data(), a.size()}, shape, sigma, truncate, mode);
            }
            // The result keeps the input's shape, so the array is assembled by hand. The vector
            // moves to the heap because NumPy will point into its storage after this function
            // returns. The capsule owns it and deletes it once the last array referring to it is
            // gone; without that owner the memory would have no one to free it.
            auto* heap = new std::vector<double>(std::move(out));
            nb::capsule owner(heap, [](void* p) noexcept { delete static_cast<std::vector<double>*>(p); });
            return nb::ndarray<nb::numpy, double>(heap->data(), shape.size(), shape.data(), owner);
        },
        "a"_a, "sigma"_a, "store"_a = "float64", "truncate"_a = 4.0,
        "Gaussian smoothing along every axis, reflect boundary; `store` rounds each pass.");
    m.def("population_std", [](Vec x) { return sig::population_std(span(x)); }, "x"_a);
    m.def("mean", [](Vec x) { return sig::mean(span(x)); }, "x"_a, "Mean with NumPy's pairwise summation.");
    // This and the neighbouring one-line reductions keep the GIL for the whole call.
    m.def("minmax_normalize", [](Vec x) { return to_numpy(sig::minmax_normalize(span(x))); }, "x"_a);
    m.def("line_slope", [](Vec x, Vec y) { return sig::line_slope(span(x), span(y)); }, "x"_a, "y"_a);

    // Spectra, windows and interpolation.
    m.def(
        "rfft",
        [](Vec y) {
            std::vector<std::complex<double>> out;
            {
                // Safe: reads the input buffers, fills C++ vectors only.
                nb::gil_scoped_release release;
                out = sig::rfft(span(y));
            }
            return to_numpy_c(std::move(out));
        },
        "y"_a);
    m.def(
        "fft",
        [](CplxIn x) {
            std::vector<std::complex<double>> out;
            {
                // Safe: reads the input buffers, fills C++ vectors only.
                nb::gil_scoped_release release;
                // The span points at the array's own memory without copying. The argument `x`
                // holds a reference for the length of the call, so the buffer stays alive while
                // the GIL is released.
                out = sig::fft({x.data(), x.shape(0)});
            }
            return to_numpy_c(std::move(out));
        },
        "x"_a);
    m.def(
        "ifft",
        [](CplxIn x) {
            std::vector<std::complex<double>> out;
            {
                // Safe: reads the input buffers, fills C++ vectors only.
                nb::gil_scoped_release release;
                out = sig::ifft({x.data(), x.shape(0)});
            }
            return to_numpy_c(std::move(out));
        },
        "x"_a);
    m.def("rfftfreq", [](std::size_t n, double d) { return to_numpy(sig::rfftfreq(n, d)); }, "n"_a, "d"_a = 1.0);
    m.def(
        "hilbert",
        [](Vec x) {
            std::vector<std::complex<double>> out;
            {
                // Safe: reads the input buffers, fills C++ vectors only.
                nb::gil_scoped_release release;
                out = sig::hilbert(span(x));
            }
            return to_numpy_c(std::move(out));
        },
        "x"_a);
    // `params` has no default, so a window without parameters still needs an empty list in that
    // position. nanobind copies the sequence into a C++ vector.
    m.def(
        "get_window",
        [](const std::string& name, std::vector<double> params, std::size_t n, bool periodic) {
            return to_numpy(sig::get_window(name, params, n, periodic));
        },
        "name"_a, "params"_a, "n"_a, "periodic"_a = true);
    m.def(
        "cubic_interp",
        [](Vec x, Vec y, Vec xnew) {
            std::vector<double> out;
            {
                // Safe: reads the input buffers, fills C++ vectors only.
                nb::gil_scoped_release release;
                // The spline is built and evaluated within one call and then discarded, so
                // repeated calls with the same `x` and `y` fit it again. Passing all the new
                // points together in `xnew` avoids that.
                const sig::CubicSpline s(span(x), span(y));
                out = s(span(xnew));
            }
            return to_numpy(std::move(out));
        },
        "x"_a, "y"_a, "xnew"_a, "Not-a-knot cubic spline through (x, y), evaluated at xnew.");

    m.def("slope_angle_deg", &sig::slope_angle_deg, "slope"_a, "degrees(arctan(slope)).");
    m.def("linspace", [](double start, double stop, std::size_t num) { return to_numpy(sig::linspace(start, stop, num)); },
          "start"_a, "stop"_a, "num"_a, "NumPy's linspace with both ends included.");

    // Peak searches of the spectroscopy sweeps.
    m.def("percentile", [](Vec x, double q) { return sig::percentile(span(x), q); }, "x"_a, "q"_a,
          "NumPy's percentile, linear interpolation.");
    using Bound = std::optional<std::pair<std::optional<double>, std::optional<double>>>;
    // Second `find_peaks` overload, reached when the single-number form does not match. A bare
    // number combined with `width` fits neither overload and raises TypeError, so the prominence
    // must then be given as a pair.
    m.def(
        "find_peaks",
        [](Vec x, Bound prominence, Bound width, double rel_height) {
            // Keeps two kinds of None apart. None for the whole argument gives nullopt, meaning no
            // bounds at all, while None inside the pair leaves just that side open: (2.0, None)
            // becomes Bounds with a lower limit of 2.0 and no upper limit.
            auto to_bounds = [](const Bound& b) -> std::optional<sig::Bounds> {
                if (!b) return std::nullopt;
                return sig::Bounds{b->first, b->second};
            };
            const auto p = to_bounds(prominence), w = to_bounds(width);
            std::vector<std::size_t> out;
            {
                // Safe: reads the input buffers, fills C++ vectors only.
                nb::gil_scoped_release release;
                out = sig::find_peaks(span(x), p, w, rel_height);
            }
            return to_numpy(as_int64(out));
        },
        "x"_a, "prominence"_a.none() = nb::none(), "width"_a.none() = nb::none(), "rel_height"_a = 0.5,
        "Local maxima kept by (min, max) prominence and width bounds; None leaves a bound open.");
    m.def(
        "ampd_peaks",
        [](Vec x) {
            std::vector<std::size_t> out;
            {
                // Safe: reads the input buffers, fills C++ vectors only.
                nb::gil_scoped_release release;
                out = sig::ampd_peaks(span(x));
            }
            return to_numpy(as_int64(out));
        },
        "x"_a, "Strict local maxima at every scale up to the scale with the most maxima.");
    m.def(
        "threshold_peaks",
        [](Vec x, std::optional<double> mph, double mpd, double threshold, std::optional<std::string> edge,
           bool kpsh, bool valley) {
            // Strict applies when `edge` is None or an empty string. Leaving the argument out is
            // different, because its default is "rising".
            sig::PeakEdge e = sig::PeakEdge::strict;
            if (edge && !edge->empty()) {
                std::string low(*edge);
                // Folds ASCII capitals only, independent of locale: 'R' (82) becomes 82 - 65 + 97
                // = 114, which is 'r'. "Rising" and "RISING" therefore both match below.
                for (char& c : low)
                    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
                // Unlike `btype` or `store`, an unrecognised word raises no error: "up" falls
                // through to PeakEdge::none, which is a separate mode from strict.
                e = low == "rising" ? sig::PeakEdge::rising
                    : low == "falling" ? sig::PeakEdge::falling
                    : low == "both" ? sig::PeakEdge::both
                                    : sig::PeakEdge::none;
            }
            std::vector<std::size_t> out;
            {
                // Safe: reads the input buffers, fills C++ vectors only.
                nb::gil_scoped_release release;
                out = sig::threshold_peaks(span(x), mph, mpd, threshold, e, kpsh, valley);
            }
            return to_numpy(as_int64(out));
        },
        "x"_a, "mph"_a.none() = nb::none(), "mpd"_a = 1.0, "threshold"_a = 0.0, "edge"_a.none() = "rising",
        "kpsh"_a = false, "valley"_a = false,
        "Peaks by rising/falling edge with height, drop and distance filters.");
}

// vantrel._core.flux: curve models, row dip finder and curve searches of the
// flux-sweep and 2-D spectrum tasks. Kernels run without the GIL and collect
// their diagnostic lines; the lines are then written to sys.stdout in order
// (also when the kernel failed part-way, before the error is raised).
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>

#include <exception>

#include "common.hpp"
#include "vantrel/common/errors.hpp"
#include "vantrel/flux/models.hpp"
#include "vantrel/flux/search.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using vantrel::py::Mat;
using vantrel::py::span;
using vantrel::py::to_numpy;
using vantrel::py::Vec;
namespace flux = vantrel::flux;

namespace {

// Turns the task name used in Python into the enum. Callers do this before they start a kernel, so
// a wrong name raises without any diagnostic line having been printed.
flux::Variant parse_variant(const std::string& v) {
    if (v == "s21vflux") return flux::Variant::flux_sweep;
    if (v == "spectrum_2d") return flux::Variant::spectrum_2d;
    throw vantrel::ValueError("variant must be 's21vflux' or 'spectrum_2d', not '" + v + "'");
}

// Python passes coefficients as a list of any length, while the kernels take a fixed array of
// four. The order is amplitude, frequency, phase, offset, as in the sine binding below. Checking
// here keeps the indexing in range, and bounds go through the same test as start values.
flux::Coeffs coeffs4(const std::vector<double>& c) {
    if (c.size() != 4) throw vantrel::ValueError("expected four coefficients, got " + std::to_string(c.size()));
    return {c[0], c[1], c[2], c[3]};
}

std::vector<double> as_vector(const flux::Coeffs& c) { return {c.begin(), c.end()}; }

// Drops the shape of the matrix: element (r, c) sits at r * cols + c. The searches therefore get
// the row and column counts as separate arguments.
std::span<const double> flat(const Mat& m) { return {m.data(), m.shape(0) * m.shape(1)}; }

// Needs the GIL, since it calls Python's print. It leaves the log as it was, so a caller that goes
// on logging must clear it or the same lines appear twice.
void emit(const flux::Log& log) {
    if (log.empty()) return;
    std::string text;
    for (const auto& line : log) {
        text += line;
        text += '\n';
    }
    // The lines are joined and printed in one call. Each already ends in a newline, so the end
    // argument is empty; the default would add a blank line after the block.
    nb::print(nb::str(text.c_str(), text.size()), nb::str(""));
}

// Runs kernel(&log) with the GIL released (the kernel reads only the
// buffers captured by reference and touches no Python object), then prints
// what it logged and re-raises its error, if any.
template <class F>
auto run_logged(F&& kernel) {
    flux::Log log;
    std::exception_ptr err;
    // Created before the kernel runs so that it outlives the release scope. The kernel's result
    // type must therefore be default-constructible and assignable.
    decltype(kernel(&log)) result{};
    {
        nb::gil_scoped_release release;
        try {
            result = kernel(&log);
        } catch (...) {
            // The error is stored instead of being left to escape, because the lines logged before
            // it must be printed first and printing needs the lock, which returns when this block
            // closes.
            err = std::current_exception();
        }
    }
    emit(log);
    if (err) std::rethrow_exception(err);
    return result;
}

// The spans given to a model point into memory of the search, which Python code could keep beyond
// the call. A copy gives the callable an array that owns its data.
nb::object np_copy(std::span<const double> v) { return nb::cast(to_numpy(std::vector<double>(v.begin(), v.end()))); }

// The search's models, with Python callables standing in where given:
// sine(px, py, xs) and line(px, py, xs) return (loss, predictions at xs),
// dips(x, amp) returns (indices, confidences). What the core logged so far
// is printed before each call so that the lines stay in order.
flux::SearchModels models_with(flux::Variant variant, flux::Log& log, nb::object sine, nb::object line,
                               nb::object dips) {
    // Starts from the core's own models and replaces only those for which a callable was given, so
    // a caller can swap one and keep the rest. The log is held by reference in the result and must
    // outlive it.
    flux::SearchModels m = flux::own_models(variant, &log);
    auto curve = [&log](nb::object fn) -> flux::CurveFit {
        // fn is copied, which keeps the Python callable alive for as long as the model exists. The
        // loss is the return value, while the predictions go out through pred.
        return [fn, &log](std::span<const double> px, std::span<const double> py, std::span<const double> xs,
                          std::vector<double>& pred) {
            emit(log);
            // The lines were just printed, so they are dropped here; without this the next emit
            // would print them again. Anything the callable prints lands between the earlier and
            // later lines of the core.
            log.clear();
            nb::object r = fn(np_copy(px), np_copy(py), np_copy(xs));
            const double loss = nb::cast<double>(r[0]);
            pred = nb::cast<std::vector<double>>(r[1]);
            // The search expects one prediction per value of xs, and a Python callable can return
            // any number. Three values answered with two predictions throw here, and
            // run_with_callbacks passes the error on after printing the log.
            if (pred.size() != xs.size())
                throw vantrel::ValueError("a model gave " + std::to_string(pred.size()) + " predictions for " +
                                          std::to_string(xs.size()) + " values");
            return loss;
        };
    };
    if (!sine.is_none()) m.sine = curve(sine);
    if (!line.is_none()) m.line = curve(line);
    if (!dips.is_none())
        m.dips = [dips, &log](std::span<const double> x, std::span<const double> amp) {
            // Same order as in the curve models: print, clear, then call, so that output from both
            // sides stays in sequence.
            emit(log);
            log.clear();
            nb::object r = dips(np_copy(x), np_copy(amp));
            flux::RowDips d;
            // Casting to std::size_t makes a negative index raise, so Python's way of counting
            // from the end is not accepted.
            for (nb::handle i : r[0]) d.index.push_back(nb::cast<std::size_t>(i));
            for (nb::handle c : r[1]) d.confidence.push_back(nb::cast<double>(c));
            return d;
        };
    return m;
}

// Runs a search that calls back into Python (so with the GIL held), then
// prints what is left of its log and re-raises its error, if any.
template <class F>
auto run_with_callbacks(flux::Log& log, F&& kernel) {
    // Works like run_logged but never releases the lock, because the models may enter Python at
    // any moment. The log comes from the caller, since the models already hold a reference to it.
    std::exception_ptr err;
    decltype(kernel()) result{};
    try {
        result = kernel();
    } catch (...) {
        err = std::current_exception();
    }
    emit(log);
    if (err) std::rethrow_exception(err);
    return result;
}

void same_shape(const Mat& a, const Mat& b, const char* name) {
    // The searches receive flat buffers with one pair of dimensions, taken from the main map. A
    // smoothed map of another shape would be indexed wrongly, even with an equal element count
    // such as 2 x 6 against 3 x 4.
    if (a.shape(0) != b.shape(0) || a.shape(1) != b.shape(1))
        throw vantrel::ValueError(std::string(name) + " must have the shape of the map");
}

}  // namespace

void bind_flux(nb::module_& root) {
    auto m = root.def_submodule("flux", "Flux-sweep and 2-D spectrum curve models and searches");

    m.def(
        "sine",
        [](Vec x, double A, double freq, double phi, double offset) {
            std::vector<double> out(x.shape(0));
            flux::sine_values(span(x), {A, freq, phi, offset}, out);
            return to_numpy(std::move(out));
        },
        "x"_a, "A"_a, "freq"_a, "phi"_a, "offset"_a, "A * sin(freq * x + phi) + offset, element by element.");

    m.def(
        "fit_sine_lm",
        [](Vec x, Vec y, std::vector<double> p0, int maxfev) -> std::optional<std::vector<double>> {
            // Lengths are checked before the lock is dropped, so a list that does not hold four
            // values raises without starting the fit.
            const flux::Coeffs start = coeffs4(p0);
            std::optional<flux::Coeffs> c;
            {
                nb::gil_scoped_release release;  // pure kernel on the two buffers
                c = flux::fit_sine_lm(span(x), span(y), start, maxfev);
            }
            // A refused or unfinished fit is an ordinary outcome here, reported as None, so the
            // caller must test for it before unpacking the coefficients.
            if (!c) return std::nullopt;
            return as_vector(*c);
        },
        "x"_a, "y"_a, "p0"_a, "maxfev"_a = 5000,
        "Unbounded Levenberg-Marquardt sine fit from p0; None when refused or not converged.");

    m.def(
        "fit_sine_trf",
        [](Vec x, Vec y, std::vector<double> p0, std::vector<double> lower, std::vector<double> upper,
           const std::string& loss, double f_scale, int maxfev) -> std::optional<std::vector<double>> {
            // Start, lower and upper share the order amplitude, frequency, phase, offset, so entry
            // i of both bounds limits coefficient i.
            const flux::Coeffs start = coeffs4(p0), lo = coeffs4(lower), hi = coeffs4(upper);
            std::optional<flux::Coeffs> c;
            {
                nb::gil_scoped_release release;  // pure kernel on the two buffers
                c = flux::fit_sine_trf(span(x), span(y), start, lo, hi, loss, f_scale, maxfev);
            }
            if (!c) return std::nullopt;
            return as_vector(*c);
        },
        "x"_a, "y"_a, "p0"_a, "lower"_a, "upper"_a, "loss"_a = "huber", "f_scale"_a = 1.0, "maxfev"_a = 1000,
        "Bounded trust-region sine fit with a robust loss; None when refused or not converged.");

    m.def(
        "sine_model_fit",
        [](Vec x, Vec y, double freq, std::vector<double> previous, const std::string& variant) {
            const flux::Coeffs prev = coeffs4(previous);
            const flux::Variant v = parse_variant(variant);
            // All inputs are C++ values or borrowed spans by now, which lets run_logged call the
            // kernel without the GIL. The lambda may capture by reference because it finishes
            // within this statement.
            const auto f = run_logged([&](flux::Log* log) { return flux::sine_model_fit(span(x), span(y), freq, prev, v, log); });
            return nb::make_tuple(as_vector(f.coeffs), f.fitted, f.loss);
        },
        "x"_a, "y"_a, "freq"_a, "previous"_a, "variant"_a,
        "One fit of a single-start sine model: (coeffs, fitted, loss); prints its diagnostics.");

    m.def(
        "sine_map_fit",
        [](Mat map, std::vector<double> p0, std::vector<double> lower, std::vector<double> upper,
           const std::string& loss) {
            const flux::Coeffs start = coeffs4(p0), lo = coeffs4(lower), hi = coeffs4(upper);
            // The initializers matter: run_logged creates an empty Out before it calls the kernel.
            struct Out {
                flux::Coeffs coeffs{};
                bool fitted = false;
                double loss = 0;
            };
            const auto out = run_logged([&](flux::Log* log) {
                // Positions of the nonzero elements, row-major: x the column, y the row.
                std::vector<double> xs, ys;
                // Turns the map into points, one per nonzero element, whose value itself is
                // ignored. In a 2 x 3 map with a single nonzero element at row 1, column 2, the
                // point is x = 2, y = 1.
                const std::size_t rows = map.shape(0), cols = map.shape(1);
                for (std::size_t r = 0; r < rows; ++r)
                    for (std::size_t c = 0; c < cols; ++c)
                        if (map.data()[r * cols + c] != 0) {
                            xs.push_back(static_cast<double>(c));
                            ys.push_back(static_cast<double>(r));
                        }
                // Begins with the start coefficients and fitted = false, so a failed fit still
                // returns usable numbers, and the flag tells the two cases apart.
                Out o{start, false, 0};
                // The loss name comes from the caller, but the scale of 1.0 and the limit of 1000
                // evaluations are fixed here and cannot be set from Python.
                if (auto c = flux::fit_sine_trf(xs, ys, start, lo, hi, loss, 1.0, 1000)) {
                    o.coeffs = *c;
                    o.fitted = true;
                } else {
                    flux::log_line(log, "curve_fit failed, use default coeffs.");
                }
                // Computed for fitted and fallback coefficients alike. This is the plain mean of
                // squared residuals, whatever robust loss steered the fit: residuals of 1 and 3
                // give (1 + 9) / 2 = 5.
                std::vector<double> r(xs.size());
                for (std::size_t i = 0; i < xs.size(); ++i) {
                    const double d = ys[i] - flux::sine_value(xs[i], o.coeffs);
                    r[i] = d * d;
                }
                o.loss = flux::plain_mean(r);
                return o;
            });
            return nb::make_tuple(as_vector(out.coeffs), out.fitted, out.loss);
        },
        "map"_a, "p0"_a, "lower"_a, "upper"_a, "loss"_a,
        "Sine through the nonzero elements of a 2-D map (column as x, row as y): (coeffs, fitted, loss).");

    m.def(
        "line_model_fit",
        [](Vec x, Vec y, const std::string& variant) {
            const flux::Variant v = parse_variant(variant);
            const auto f = run_logged([&](flux::Log* log) { return flux::line_model_fit(span(x), span(y), v, log); });
            return nb::make_tuple(f.slope, f.intercept, f.loss);
        },
        "x"_a, "y"_a, "variant"_a, "Least-squares line and its loss: (slope, intercept, loss); prints its diagnostics.");

    // Edges 0, 1, 2 give two starts, just above 0 and just above 1.
    m.def(
        "loop_starts", [](std::vector<double> edges) { return flux::loop_starts(edges); }, "edges"_a,
        "Start frequencies of the multi-start sine: each edge but the last plus 1e-15.");

    m.def(
        "row_dips",
        [](Vec x, Vec amp) {
            const auto d = run_logged([&](flux::Log* log) { return flux::row_dips(span(x), span(amp), log); });
            // The indices are copied to a signed 64-bit vector, so Python receives plain integers
            // in the same order as their confidences.
            return nb::make_tuple(std::vector<std::int64_t>(d.index.begin(), d.index.end()), d.confidence);
        },
        "x"_a, "amp"_a, "Dips of one row and their confidences; prints one line per dip.");

    m.def(
        "flux_sweep_search",
        [](Vec cols, Vec rows, Mat s, Mat smooth1, Mat smooth2, nb::object sine, nb::object line, nb::object dips) {
            same_shape(s, smooth1, "smooth1");
            same_shape(s, smooth2, "smooth2");
            // Both ways of running share this call. A null models pointer selects the core's own
            // models, and the log is passed in because its owner differs between the two.
            auto search = [&](flux::Log* log, const flux::SearchModels* models) {
                return flux::flux_sweep_search(span(cols), span(rows), flat(s), s.shape(0), s.shape(1), flat(smooth1),
                                               flat(smooth2), log, models);
            };
            flux::FluxSweepResult r;
            // Only with no callable at all can the search run unlocked. A single one is enough to
            // keep the GIL for the entire search, the core's own parts included.
            if (sine.is_none() && line.is_none() && dips.is_none()) {
                r = run_logged([&](flux::Log* log) { return search(log, nullptr); });
            } else {
                // Declared before models, which hold a reference to it, so it is destroyed after
                // them.
                flux::Log log;
                const auto models = models_with(flux::Variant::flux_sweep, log, sine, line, dips);
                r = run_with_callbacks(log, [&] { return search(&log, &models); });
            }
            // Stays None when the search found no arc; the confidence and the line results are
            // returned either way.
            nb::object arc = nb::none();
            if (r.arc) arc = nb::cast(to_numpy(std::vector<double>(*r.arc)));
            return nb::make_tuple(arc, r.arc_confidence,
                                  std::vector<std::int64_t>(r.line_columns.begin(), r.line_columns.end()),
                                  r.line_confidences);
        },
        "cols"_a, "rows"_a, "s"_a, "smooth1"_a, "smooth2"_a, "sine"_a = nb::none(), "line"_a = nb::none(),
        "dips"_a = nb::none(),
        "Flux-sweep search: (arc prediction or None, arc confidence, line columns, line confidences). sine, "
        "line and dips, when given, stand in for the core's own models.");

    m.def(
        "spectrum_2d_search",
        [](Vec volt, Vec freq, Mat s, Mat smooth1, nb::object sine, nb::object line) {
            same_shape(s, smooth1, "smooth1");
            // Same arrangement as in the flux-sweep search, with one smoothed map instead of two.
            auto search = [&](flux::Log* log, const flux::SearchModels* models) {
                return flux::spectrum_2d_search(span(volt), span(freq), flat(s), s.shape(0), s.shape(1), flat(smooth1),
                                                log, models);
            };
            flux::Spectrum2DResult r;
            if (sine.is_none() && line.is_none()) {
                r = run_logged([&](flux::Log* log) { return search(log, nullptr); });
            } else {
                flux::Log log;
                // This search offers no dips argument, so None is passed and that model stays the
                // core's own.
                const auto models = models_with(flux::Variant::spectrum_2d, log, sine, line, nb::none());
                r = run_with_callbacks(log, [&] { return search(&log, &models); });
            }
            // Python gets the kind as text. Whatever is neither line nor arc falls through to
            // "none", so a caller should look at this before using the curve.
            const char* kind = r.kind == flux::Spectrum2DResult::Kind::line  ? "line"
                               : r.kind == flux::Spectrum2DResult::Kind::arc ? "arc"
                                                                             : "none";
            return nb::make_tuple(kind, to_numpy(std::vector<double>(r.curve)), r.confidence, r.compress);
        },
        "volt"_a, "freq"_a, "s"_a, "smooth1"_a, "sine"_a = nb::none(), "line"_a = nb::none(),
        "2-D spectrum search: (kind 'line', 'arc' or 'none', curve in Hz, confidence, compress). sine and "
        "line, when given, stand in for the core's own models.");

    m.def(
        "trace_compress", [](Vec y, double span_hz) { return flux::trace_compress(span(y), span_hz); }, "y"_a,
        "span"_a, "Longest run of flat steps (below 1 % of span) minus one, over the number of steps.");
    m.def("loss_confidence", &flux::loss_confidence, "loss"_a);
}

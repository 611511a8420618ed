// Spectrum peak scores, single-shot separation and readout threshold, DRAG
// fit quality and crossings.
#include <nanobind/stl/complex.h>
#include <nanobind/stl/pair.h>

#include <cmath>
#include <cstdio>
#include <exception>
#include <string>

#include "common.hpp"
#include "vantrel/common/errors.hpp"
#include "vantrel/spectroscopy/drag.hpp"
#include "vantrel/spectroscopy/singleshot.hpp"
#include "vantrel/spectroscopy/spectrum.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using vantrel::py::span;
using vantrel::py::to_numpy;
using vantrel::py::Vec;

namespace {

namespace sp = vantrel::spectroscopy;
using IdxIn = nb::ndarray<const long long, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// Filled in place: a list of known length costs a third of one grown by appends.
nb::list floats(std::span<const double> v) {
    // Slots of the new list start as null and must all be filled before Python code sees it. The
    // stealing handle owns the list from here on, so the throw below frees it with whatever floats
    // it already holds; a list can be destroyed with null slots left in it.
    auto out = nb::steal<nb::list>(PyList_New(static_cast<Py_ssize_t>(v.size())));
    for (std::size_t i = 0; i < v.size(); ++i) {
        PyObject* f = PyFloat_FromDouble(v[i]);
        if (!f) throw nb::python_error();
        // The macro takes over the reference to f, so f is not released here. It neither checks
        // the index nor drops an earlier item, which is right only for a fresh list whose slots
        // are each written once.
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), f);
    }
    return out;
}

// Python's format(value, ".8e"), which the DRAG model prints its coefficients with.
void append_e8(std::string& text, double value) {
    // NaN and infinity are spelled out because printf may write a NaN with a sign or a payload,
    // while Python writes plain "nan" whatever its sign bit.
    if (std::isnan(value)) {
        text += "nan";
    } else if (std::isinf(value)) {
        text += value > 0 ? "inf" : "-inf";
    } else {
        // The longest finite result, such as "-1.79769313e+308", has 16 characters, so 32 bytes
        // hold it with its terminator. snprintf returns the length without the terminator, which
        // is the count to append.
        char buf[32];
        const int n = std::snprintf(buf, sizeof buf, "%.8e", value);
        text.append(buf, static_cast<std::size_t>(n));
    }
}

// One line per coefficient vector, in stored order: {1, -0.5} gives "params:   [1.00000000e+00
// -5.00000000e-01]" and a newline, and an empty vector gives "params:   []".
void append_params_line(std::string& text, const std::vector<double>& coef) {
    text += "params:   [";
    for (std::size_t i = 0; i < coef.size(); ++i) {
        if (i) text += ' ';
        append_e8(text, coef[i]);
    }
    text += "]\n";
}

// Builds one fresh [x, y] list per crossing. The count comes from c.x, so c.y must be at least as
// long. The confidences are not read, which lets crossing_points share this helper.
nb::list points(const sp::Crossings& c) {
    nb::list out;
    for (std::size_t i = 0; i < c.x.size(); ++i) {
        nb::list p;
        p.append(nb::float_(c.x[i]));
        p.append(nb::float_(c.y[i]));
        out.append(p);
    }
    return out;
}

}  // namespace

// Bindings that release the interpreter lock do so around the kernel call alone. Results are
// declared before that inner scope, and the guard at its end takes the lock back before a list,
// tuple, dict or array is built. Keep that order when adding a binding.
void bind_spectroscopy(nb::module_& root) {
    auto m = root.def_submodule("spectroscopy", "Spectrum peaks, single-shot readout and DRAG crossings");

    m.def(
        "width_confidence",
        [](Vec x, Vec amp, IdxIn peaks) {
            sp::PeakScores s;
            {
                // Plain arrays in, plain vectors out: no Python object is touched.
                nb::gil_scoped_release release;
                // The braces make a view from pointer and length without copying. That works
                // because IdxIn admits only one-dimensional contiguous CPU arrays, so no stride
                // has to be carried along.
                s = sp::width_confidence(span(x), span(amp), {peaks.data(), peaks.shape(0)});
            }
            return nb::make_tuple(floats(s.confidence), floats(s.mean_cut_width));
        },
        "x"_a, "amp"_a, "peaks"_a, "(confidences, mean cut widths) of candidate peaks, as lists of floats.");

    m.def(
        "separation_score",
        [](Vec re0, Vec im0, Vec re1, Vec im1) {
            // Pure arithmetic on the four arrays.
            nb::gil_scoped_release release;
            // The guard can cover the whole body here, because the score is a plain number: the
            // lock is held again by the time the lambda has returned and nanobind converts it.
            return sp::separation_score({span(re0), span(im0)}, {span(re1), span(im1)});
        },
        "re0"_a, "im0"_a, "re1"_a, "im1"_a, "Mahalanobis separation score of two IQ clouds, in [0, 1].");

    m.def(
        "threshold_info",
        [](Vec re0, Vec im0, Vec re1, Vec im1, std::size_t grid) {
            sp::ThresholdInfo t;
            {
                // Pure arithmetic on the four arrays.
                nb::gil_scoped_release release;
                t = sp::threshold_info({span(re0), span(im0)}, {span(re1), span(im1)}, grid);
            }
            // The values are copied into a vector of their own so that to_numpy can be given one
            // to take over; the 2 by 7 shape below needs 14 of them.
            std::vector<double> params(t.params.begin(), t.params.end());
            nb::dict d;
            d["threshold"] = t.threshold;
            d["phi"] = t.phi;
            // Each vector of t is moved out once, here and below, so it must not be read again
            // afterwards. The scalars of t stay usable in any order.
            d["signal"] = nb::make_tuple(to_numpy(std::move(t.signal0)), to_numpy(std::move(t.signal1)));
            d["idle"] = nb::make_tuple(to_numpy(std::move(t.idle0)), to_numpy(std::move(t.idle1)));
            d["center"] = nb::make_tuple(t.center0, t.center1);
            d["params"] = to_numpy(std::move(params), 2, 7);
            d["std"] = nb::make_tuple(t.std[0], t.std[1]);
            d["cdf"] = nb::make_tuple(to_numpy(std::move(t.cdf_x)), to_numpy(std::move(t.cdf0)),
                                      to_numpy(std::move(t.cdf1)), to_numpy(std::move(t.cdf_diff)));
            d["fidelity"] = t.fidelity;
            return d;
        },
        "re0"_a, "im0"_a, "re1"_a, "im1"_a, "grid"_a = 201,
        "Readout threshold of two IQ clouds with the rotated shots, centres, ellipses and cumulative curves.");

    // This binding and the next run with the interpreter lock held, unlike the ones with a release
    // guard.
    m.def("mean_squared_residual", [](Vec y, Vec f) { return sp::mean_squared_residual(span(y), span(f)); },
          "y"_a, "f"_a);
    m.def("fit_confidence", [](Vec y, Vec f) { return sp::fit_confidence(span(y), span(f)); }, "y"_a, "f"_a,
          "Agreement of fitted and measured values, in [0, 1] with 4 decimals.");
    m.def(
        "crossing_confidence",
        [](Vec x, Vec y0, Vec y1, double xc) { return sp::crossing_confidence(span(x), span(y0), span(y1), xc); },
        "x"_a, "y0"_a, "y1"_a, "xc"_a);
    m.def(
        "crossings",
        [](Vec x, Vec y0, Vec y1, Vec c0, Vec c1) {
            sp::Crossings c;
            {
                // Pure arithmetic on the arrays.
                nb::gil_scoped_release release;
                c = sp::crossings(span(x), span(y0), span(y1), span(c0), span(c1));
            }
            return nb::make_tuple(points(c), floats(c.confidence));
        },
        "x"_a, "y0"_a, "y1"_a, "coef0"_a, "coef1"_a,
        "Crossings [x, y] of two polynomials within the scan, with their confidences.");
    // The temporary returned by the kernel lives until the whole expression ends, so points can
    // safely read it by reference.
    m.def("crossing_points",
          [](Vec x, Vec c0, Vec c1) { return points(sp::crossing_points(span(x), span(c0), span(c1))); }, "x"_a,
          "coef0"_a, "coef1"_a, "Crossings [x, y] of two polynomials within the scan, without confidences.");
    m.def("crossing_window", [](Vec x, double xc) { return sp::crossing_window(span(x), xc); }, "x"_a, "xc"_a,
          "(left, right) sample range of a crossing's window.");
    // Bound by address, with no lambda, since there are no arrays to turn into spans.
    m.def("angle_confidence", &sp::angle_confidence, "a0"_a, "a1"_a,
          "Score of a falling (a0) and a rising (a1) slope angle in degrees.");
    m.def(
        "drag_fit",
        [](Vec x, Vec y0, Vec y1, int degree, std::size_t grid) {
            sp::DragFit f;
            {
                // Pure arithmetic on the three arrays.
                nb::gil_scoped_release release;
                f = sp::drag_fit(span(x), span(y0), span(y1), degree, grid);
            }
            nb::dict d;
            d["coef0"] = to_numpy(std::move(f.coef0));
            d["coef1"] = to_numpy(std::move(f.coef1));
            d["loss0"] = f.loss0;
            d["loss1"] = f.loss1;
            d["conf0"] = f.conf0;
            d["conf1"] = f.conf1;
            d["grid"] = to_numpy(std::move(f.grid));
            d["pred0"] = to_numpy(std::move(f.pred0));
            d["pred1"] = to_numpy(std::move(f.pred1));
            // Still intact at this point: the moves above took other members of f, and both
            // helpers only read the crossings.
            d["intersections"] = points(f.crossings);
            d["intersections_confs"] = floats(f.crossings.confidence);
            return d;
        },
        "x"_a, "y0"_a, "y1"_a, "degree"_a = 8, "grid"_a = 1000,
        "Both polynomial fits of a DRAG scan, their grids, losses, fit confidences and crossings.");
    m.def(
        "drag_fit_all",
        [](const std::vector<std::vector<double>>& xs, const std::vector<std::vector<double>>& ys0,
           const std::vector<std::vector<double>>& ys1, int degree, std::size_t grid) {
            const std::size_t n = xs.size();
            // Compares the number of scans, not the lengths inside a scan: 3 entries in xs with 2
            // in ys0 raise here, before any fit. An empty record passes and gives five empty
            // lists.
            if (ys0.size() != n || ys1.size() != n)
                throw vantrel::ValueError("every scan needs both curves");
            // Sized up front so that scan q writes to slot q and the results keep the order of the
            // input.
            std::vector<sp::DragFit> fits(n);
            {
                // Plain vectors in, plain structs out: no Python object is touched.
                nb::gil_scoped_release release;
                // Each scan is checked just before its own fit, so a NaN in scan 2 is reported
                // after scans 0 and 1 have been fitted, and their results are dropped. A throw
                // from this block unwinds the guard first, so the lock is held again when the
                // error becomes a Python exception.
                for (std::size_t q = 0; q < n; ++q) {
                    for (const auto* v : {&xs[q], &ys0[q], &ys1[q]})
                        for (double d : *v)
                            if (!std::isfinite(d))
                                throw vantrel::ValueError("scan values and curves must be finite numbers");
                    fits[q] = sp::drag_fit(xs[q], ys0[q], ys1[q], degree, grid);
                }
            }
            // Printed only once every scan has been analysed, so a failing scan
            // leaves no partial output behind for the caller's step-by-step retry.
            std::string text;
            // The five lists grow together, one entry per scan, so index q means the same scan in
            // each of them.
            nb::list x_pred, y0_pred, y1_pred, points_list, confs_list;
            for (std::size_t q = 0; q < n; ++q) {
                const sp::DragFit& f = fits[q];
                text += "===============" + std::to_string(q) + "=================\n";
                append_params_line(text, f.coef0);
                append_params_line(text, f.coef1);
                x_pred.append(floats(f.grid));
                y0_pred.append(floats(f.pred0));
                y1_pred.append(floats(f.pred1));
                points_list.append(points(f.crossings));
                confs_list.append(floats(f.crossings.confidence));
            }
            // The text already ends in a newline, so print gets an empty end string; its default
            // would add a blank line. Going through Python's print sends the text to the current
            // sys.stdout, in a single call for all scans.
            if (!text.empty()) nb::print(nb::str(text.c_str(), text.size()), nb::str(""));
            return nb::make_tuple(x_pred, y0_pred, y1_pred, points_list, confs_list);
        },
        "xs"_a, "ys0"_a, "ys1"_a, "degree"_a = 8, "grid"_a = 1000,
        "drag_fit of every scan of a record, as the per-qubit result lists; prints the fitted coefficients.");
}

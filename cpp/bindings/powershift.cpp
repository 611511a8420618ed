/*
 * Exposes the power-shift line detection routines to Python as the powershift submodule. Each
 * binding views the NumPy arguments as flat spans, calls the C++ routine and turns its structs
 * into tuples, lists and arrays. Two groups sit side by side: dip detection with point connection
 * and clustering, and the image line detector with its classification and key points. The heavier
 * map routines run with the GIL released, so Python objects are built only after it is held again.
 * Where a routine changes columns in place, the binding works on a copy and returns it.
 */
#include "common.hpp"

#include <nanobind/stl/optional.h>

#include "vantrel/common/errors.hpp"
#include "vantrel/powershift/linemark.hpp"
#include "vantrel/powershift/shift.hpp"
#include "vantrel/powershift/trace.hpp"
#include "vantrel/signal/stats.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using vantrel::py::Mat;
using vantrel::py::span;
using vantrel::py::to_numpy;
using vantrel::py::Vec;

namespace {

namespace ps = vantrel::powershift;

using Idx = nb::ndarray<const long long, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using Mat32 = nb::ndarray<const float, nb::ndim<2>, nb::c_contig, nb::device::cpu>;

// Views the matrix as one row-major run without copying, which holds only because Mat32 demands
// C-contiguous data. The span owns nothing, so the array must outlive it.
std::span<const float> mspan32(const Mat32& m) { return {m.data(), m.shape(0) * m.shape(1)}; }

// An empty optional becomes None, so Python can tell a missing value from 0.0.
nb::object opt(const std::optional<double>& v) { return v ? nb::object(nb::float_(*v)) : nb::none(); }

// Splits the pixels into two parallel lists in their original order: (2, 5) and (3, 6) become ([2,
// 3], [5, 6]). No pixels give two empty lists, still a pair.
nb::tuple pixels(const std::vector<ps::Pixel>& px) {
    nb::list rows, cols;
    for (const ps::Pixel& p : px) {
        rows.append(p.row);
        cols.append(p.col);
    }
    return nb::make_tuple(rows, cols);
}

// Packs one line end as (original, adjusted, white indices, count). Either position can be None,
// and the order is fixed because callers unpack by place.
nb::tuple end_to_python(const ps::LineEnd& e) {
    nb::list white;
    for (std::size_t i : e.white) white.append(i);
    return nb::make_tuple(opt(e.original), opt(e.adjusted), white, e.count);
}

// One body serves both element types: the result keeps the type T of the data, while the kernel is
// double in either case. The shape is read and the output declared before the GIL is released, and
// the array is made once the inner block has taken it back.
template <class T>
nb::ndarray<nb::numpy, T, nb::ndim<2>> filter_rows(nb::ndarray<const T, nb::ndim<2>, nb::c_contig, nb::device::cpu> data,
                                                   Vec kernel) {
    const std::size_t rows = data.shape(0), cols = data.shape(1);
    std::vector<T> out;
    {
        // Plain buffers only; no Python object is touched.
        nb::gil_scoped_release release;
        out = ps::horizontal_filter<T>({data.data(), rows * cols}, rows, cols, span(kernel));
    }
    return to_numpy(std::move(out), rows, cols);
}

// These two spans borrow the array's buffer as well; mspan flattens rows x columns, so the shape
// has to be passed on separately.
std::span<const long long> ispan(const Idx& v) { return {v.data(), v.shape(0)}; }
std::span<const double> mspan(const Mat& m) { return {m.data(), m.shape(0) * m.shape(1)}; }

// Each reference becomes (source, x, y), where source is the number of the input point it came
// from, so Python can trace a result back to its input.
nb::list refs_to_python(const std::vector<ps::PointRef>& refs) {
    nb::list out;
    for (const ps::PointRef& r : refs) out.append(nb::make_tuple(r.source, r.p.x, r.p.y));
    return out;
}

// Builds points from parallel coordinate arrays and numbers them consecutively from first_source:
// with first_source = 3, two points get sources 3 and 4. Unequal lengths are refused first,
// because the loop is bounded by xs alone and would read past a shorter ys.
std::vector<ps::PointRef> refs_from(const Idx& xs, const Idx& ys, long long first_source) {
    if (xs.shape(0) != ys.shape(0)) throw vantrel::ValueError("point rows and columns must have the same length");
    std::vector<ps::PointRef> out(xs.shape(0));
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = {first_source + static_cast<long long>(i), {xs.data()[i], ys.data()[i]}};
    return out;
}

// Any turn other than left or right is reported as None.
nb::object turn_name(ps::Turn t) {
    if (t == ps::Turn::left) return nb::str("left");
    if (t == ps::Turn::right) return nb::str("right");
    return nb::none();
}

}  // namespace

void bind_powershift(nb::module_& root) {
    auto m = root.def_submodule("powershift", "Power-shift line detection");

    m.def(
        "trim_edges",
        [](Vec y, double threshold_ratio) {
            // The routine gives an offset and a count, while Python gets slice bounds: offset 3
            // and count 10 become (3, 13), so y[3:13] is the kept part.
            const ps::Trim t = ps::trim_edges(span(y), threshold_ratio);
            return nb::make_tuple(t.offset, t.offset + t.count);
        },
        "y"_a, "threshold_ratio"_a = 0.0, "Half-open (start, stop) kept after cutting the flat end runs of y.");

    m.def("smooth", [](Vec y) { return to_numpy(ps::smooth(span(y))); }, "y"_a);

    m.def(
        "prepare_phase",
        [](Mat phi) {
            std::vector<double> out;
            {
                // Plain buffers only; no Python object is touched.
                nb::gil_scoped_release release;
                // The flat span carries no shape, so the row and column counts go along with it,
                // and the same two shape the result below.
                out = ps::prepare_phase(mspan(phi), phi.shape(0), phi.shape(1));
            }
            return to_numpy(std::move(out), phi.shape(0), phi.shape(1));
        },
        "phi"_a, "Phase map (power rows x frequencies) unwrapped and detrended over power.");

    m.def("dip_candidate", [](Vec s21_amp) { return ps::dip_candidate(span(s21_amp)); }, "s21_amp"_a);

    m.def(
        "score_dip",
        [](Vec s21_amp, Vec s21_phy, std::size_t idx, Vec phi_cut, Vec x_cut) {
            return ps::score_dip(span(s21_amp), span(s21_phy), idx, span(phi_cut), span(x_cut));
        },
        "s21_amp"_a, "s21_phy"_a, "idx"_a, "phi_cut"_a, "x_cut"_a, "Confidence of the dip, or None when refused.");

    m.def(
        "detect_dips",
        [](Vec freq, Mat amp_rows, Mat phase_rows) {
            if (amp_rows.shape(0) != phase_rows.shape(0))
                throw vantrel::ValueError("magnitude and phase maps must have the same shape");
            // Declared outside the unlocked block so that the result outlives it; the Python lists
            // below need the GIL back.
            ps::Dips d;
            {
                // Plain buffers only; no Python object is touched.
                nb::gil_scoped_release release;
                d = ps::detect_dips(span(freq), mspan(amp_rows), mspan(phase_rows), amp_rows.shape(0));
            }
            // Three parallel lists: entry i of each describes the same dip.
            nb::list rows, cols, confs;
            for (long long r : d.rows) rows.append(r);
            for (long long c : d.cols) cols.append(c);
            for (double c : d.confidence) confs.append(c);
            return nb::make_tuple(rows, cols, confs);
        },
        "freq"_a, "amp_rows"_a, "phase_rows"_a, "(rows, columns, confidences) of the accepted dips.");

    m.def(
        "process_downward",
        [](Idx xs, Idx ys) {
            // The input array is read-only and the routine merges columns in place, so it gets its
            // own copy. That copy is returned last and must be read after the call.
            std::vector<long long> cols(ys.data(), ys.data() + ys.shape(0));
            const ps::Downward d = ps::process_downward(ispan(xs), cols);
            return nb::make_tuple(refs_to_python(d.run), turn_name(d.direction), d.turn_idx, cols);
        },
        "xs"_a, "ys"_a, "(run refs, direction, turn index, columns after the merge)");

    m.def(
        "process_upward",
        [](Idx xs, Idx ys) { return refs_to_python(ps::process_upward(ispan(xs), ispan(ys))); }, "xs"_a, "ys"_a);

    m.def(
        "connect_segments",
        [](Idx down_x, Idx down_y, Idx top_x, Idx top_y, bool left, long long turn_x, long long turn_y,
           std::size_t powers, std::size_t freqs) {
            const auto down = refs_from(down_x, down_y, 0);
            // Top points are numbered on from the down points, so one source number identifies a
            // point in either list: with 3 down and 2 top points, the top ones are 3 and 4.
            const auto top = refs_from(top_x, top_y, static_cast<long long>(down.size()));
            // The flag can express only the two real turns; a caller whose direction is None has
            // to decide before calling.
            const ps::Joined j = ps::connect_segments(down, top, left ? ps::Turn::left : ps::Turn::right,
                                                      {turn_x, turn_y}, powers, freqs);
            return nb::make_tuple(refs_to_python(j.path), j.class_num, refs_to_python(j.keypoints));
        },
        "down_x"_a, "down_y"_a, "top_x"_a, "top_y"_a, "left"_a, "turn_x"_a, "turn_y"_a, "powers"_a, "freqs"_a,
        "(path refs, class, key point refs); sources index down then top.");

    m.def(
        "cluster_points",
        [](Idx xs, Idx ys, std::size_t powers, std::size_t freqs) {
            // As in process_downward, the merge writes to this copy and the caller's array stays
            // unchanged.
            std::vector<long long> cols(ys.data(), ys.data() + ys.shape(0));
            const ps::Clustered c = ps::cluster_points(ispan(xs), cols, powers, freqs);
            return nb::make_tuple(c.class_num, refs_to_python(c.keypoints), cols);
        },
        "xs"_a, "ys"_a, "powers"_a, "freqs"_a, "(class, key point refs, columns after the merge)");

    // Image line detector.
    m.def("gaussian_kernel", [](long long size, double sigma) { return to_numpy(ps::gaussian_kernel(size, sigma)); },
          "kernel_size"_a, "sigma"_a);
    m.def("odd_gaussian_kernel",
          [](long long size, double sigma) { return to_numpy(ps::odd_gaussian_kernel(size, sigma)); },
          "kernel_size"_a, "sigma"_a);
    // Separate names fix the result type: the f32 entry returns float32, the other float64.
    m.def("horizontal_filter_f32", &filter_rows<float>, "data"_a, "kernel"_a);
    m.def("horizontal_filter", &filter_rows<double>, "data"_a, "kernel"_a);
    m.def(
        "closest_valid_x",
        [](double target, Vec candidate_x, Vec white_x, long long max_attempts) {
            return ps::closest_valid_x(target, span(candidate_x), span(white_x), max_attempts);
        },
        "target_x"_a, "candidate_x"_a, "white_x"_a, "max_attempts"_a);

    m.def(
        "detect_lines",
        [](Vec x, Vec y, Mat32 value, Mat32 filtered, long long min_line_length, double edge_percent,
           double nearby, long long max_adjust_attempts, nb::object closest) {
            const std::size_t rows = value.shape(0), cols = value.shape(1);
            // Both maps are described to detect_lines by one rows and cols pair, so a smoothed map
            // of another shape would be indexed wrongly. Equal element counts are not enough: 2 x
            // 6 and 3 x 4 both hold 12 values.
            if (filtered.shape(0) != rows || filtered.shape(1) != cols)
                throw vantrel::ValueError("the smoothed map must have the map's shape");
            // Filled by position, so this order must follow the fields of LineSettings.
            const ps::LineSettings settings{min_line_length, edge_percent, nearby, max_adjust_attempts};
            ps::LineSearch r;
            // Without a Python callback the search touches only buffers and can run unlocked. With
            // one, the GIL must stay held, since the callback creates and calls Python objects.
            if (closest.is_none()) {
                // Plain buffers only; no Python object is touched.
                nb::gil_scoped_release release;
                r = ps::detect_lines(span(x), span(y), mspan32(value), mspan32(filtered), rows, cols, settings);
            } else {
                // A redefined end search is called back with the GIL held.
                const ps::ClosestX cb = [&closest](double target, const std::vector<ps::Pixel>& pts,
                                                   const std::vector<ps::Pixel>& white) {
                    // The callback sees the pixels as (rows, columns) pairs. Its None means that
                    // no position was found and becomes an empty optional; anything else must
                    // convert to a float, or the cast throws and ends the search.
                    nb::object found = closest(target, pixels(pts), pixels(white));
                    return found.is_none() ? std::optional<double>() : std::optional<double>(nb::cast<double>(found));
                };
                r = ps::detect_lines(span(x), span(y), mspan32(value), mspan32(filtered), rows, cols, settings, cb);
            }
            // Made before the flat test because the high-pass map is returned in both outcomes.
            // Its buffer is moved out, so r.high_pass must not be used below.
            nb::object hp = nb::cast(to_numpy(std::move(r.high_pass), rows, cols));
            // A flat map returns the same six places as a full result, with None or empty pixel
            // lists for what was not computed, so callers can unpack both alike.
            if (r.flat) return nb::make_tuple(true, hp, nb::none(), nb::make_tuple(nb::list(), nb::list()),
                                              nb::make_tuple(nb::list(), nb::list()), nb::none());
            nb::object morph = nb::cast(to_numpy(std::move(r.morph.data), rows, cols));
            nb::object record = nb::none();
            // The record stays None unless the search filled one; otherwise it holds the minimum
            // and maximum pixels, their thresholds, then the lower and upper ends.
            if (r.has_record)
                record = nb::make_tuple(nb::make_tuple(r.y_min_at.row, r.y_min_at.col),
                                        nb::make_tuple(r.y_max_at.row, r.y_max_at.col), r.y_min_threshold,
                                        r.y_max_threshold, end_to_python(r.lower), end_to_python(r.upper));
            return nb::make_tuple(false, hp, morph, pixels(r.white), pixels(r.line), record);
        },
        "x"_a, "y"_a, "value"_a, "filtered"_a, "min_line_length"_a, "edge_percent"_a, "nearby_pixels"_a,
        "max_adjust_attempts"_a, "closest"_a = nb::none(),
        "(flat, high_pass, morph, white (rows, cols), line (rows, cols), record or None)");

    m.def(
        "classify",
        [](Vec x, double x_minavg, double x_maxavg, Vec lower_y, Vec upper_y, std::optional<double> y_extent,
           double threshold) {
            // The extremes come from the whole of x, while x_minavg and x_maxavg are supplied by
            // the caller.
            const double x_min = vantrel::signal::min_value(span(x)), x_max = vantrel::signal::max_value(span(x));
            const ps::Classification c = ps::classify(x_min, x_max, x_minavg, x_maxavg, span(lower_y), span(upper_y),
                                                      y_extent, threshold);
            return nb::make_tuple(c.class_num, c.mid_low, c.mid_high, c.x_range, c.x_min_ratio, c.x_max_ratio);
        },
        "x"_a, "x_minavg"_a, "x_maxavg"_a, "lower_y"_a, "upper_y"_a, "y_extent"_a.none(),
        "threshold"_a);

    m.def(
        "special_points",
        [](int class_num, double a, std::optional<double> b, double y_max, Vec line_x, Vec line_y) {
            nb::list out;
            // Returns (kind, index) pairs in the order the routine yields them. Both a and b are
            // handed on as given, and b may be None.
            for (const ps::KeyRef& k : ps::special_points(class_num, a, b, y_max, span(line_x), span(line_y)))
                out.append(nb::make_tuple(k.kind, k.index));
            return out;
        },
        "class_num"_a, "a"_a, "b"_a.none(), "y_max"_a, "line_x"_a, "line_y"_a);

    m.def(
        "line_confidence",
        [](Vec key_x, Vec key_y, Vec line_x, Vec line_y) {
            // Key points and line travel as separate x and y arrays, so the argument order
            // matters: all four have the same type and a swap would not be caught by conversion.
            return ps::line_confidence(span(key_x), span(key_y), span(line_x), span(line_y));
        },
        "key_x"_a, "key_y"_a, "line_x"_a, "line_y"_a);
}

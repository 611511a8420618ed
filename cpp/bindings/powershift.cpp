#include "common.hpp"

#include <nanobind/stl/optional.h>

#include "vantrel/common/errors.hpp"
#include "vantrel/powershift/shift.hpp"
#include "vantrel/powershift/trace.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using vantrel::py::Mat;
using vantrel::py::span;
using vantrel::py::to_numpy;
using vantrel::py::Vec;

namespace {

namespace ps = vantrel::powershift;

using Idx = nb::ndarray<const long long, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

std::span<const long long> ispan(const Idx& v) { return {v.data(), v.shape(0)}; }
std::span<const double> mspan(const Mat& m) { return {m.data(), m.shape(0) * m.shape(1)}; }

nb::list refs_to_python(const std::vector<ps::PointRef>& refs) {
    nb::list out;
    for (const ps::PointRef& r : refs) out.append(nb::make_tuple(r.source, r.p.x, r.p.y));
    return out;
}

std::vector<ps::PointRef> refs_from(const Idx& xs, const Idx& ys, long long first_source) {
    if (xs.shape(0) != ys.shape(0)) throw vantrel::ValueError("point rows and columns must have the same length");
    std::vector<ps::PointRef> out(xs.shape(0));
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = {first_source + static_cast<long long>(i), {xs.data()[i], ys.data()[i]}};
    return out;
}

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
            ps::Dips d;
            {
                // Plain buffers only; no Python object is touched.
                nb::gil_scoped_release release;
                d = ps::detect_dips(span(freq), mspan(amp_rows), mspan(phase_rows), amp_rows.shape(0));
            }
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
            const auto top = refs_from(top_x, top_y, static_cast<long long>(down.size()));
            const ps::Joined j = ps::connect_segments(down, top, left ? ps::Turn::left : ps::Turn::right,
                                                      {turn_x, turn_y}, powers, freqs);
            return nb::make_tuple(refs_to_python(j.path), j.class_num, refs_to_python(j.keypoints));
        },
        "down_x"_a, "down_y"_a, "top_x"_a, "top_y"_a, "left"_a, "turn_x"_a, "turn_y"_a, "powers"_a, "freqs"_a,
        "(path refs, class, key point refs); sources index down then top.");

    m.def(
        "cluster_points",
        [](Idx xs, Idx ys, std::size_t powers, std::size_t freqs) {
            std::vector<long long> cols(ys.data(), ys.data() + ys.shape(0));
            const ps::Clustered c = ps::cluster_points(ispan(xs), cols, powers, freqs);
            return nb::make_tuple(c.class_num, refs_to_python(c.keypoints), cols);
        },
        "xs"_a, "ys"_a, "powers"_a, "freqs"_a, "(class, key point refs, columns after the merge)");
}

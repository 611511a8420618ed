// Pulse-calibration peak decisions: pure decisions over fit results and the
// fused smooth-fit-decide entries of the pipelines.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/tuple.h>

#include <cstdint>
#include <optional>

#include "common.hpp"
#include "optim_results.hpp"
#include "vantrel/common/errors.hpp"
#include "vantrel/pulse/detect.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using vantrel::py::make_rng;
using vantrel::py::Mat;
using vantrel::py::span;
using vantrel::py::Vec;

namespace pulse = vantrel::pulse;

namespace {

// Gathers the settings shared by decide_common_peak and common_peak. Missing weights become an
// empty vector, so None and an empty list from Python reach the decision as the same thing. Given
// weights are moved from this function's own copy.
pulse::CommonPeakOptions common_options(double r2_threshold, double k, std::optional<std::vector<double>> weights) {
    pulse::CommonPeakOptions o;
    o.r2_threshold = r2_threshold;
    o.dist_penalty_k = k;
    o.weights = weights ? std::move(*weights) : std::vector<double>{};
    return o;
}

// Both common-peak entries return through here, which keeps their tuples in the same order.
nb::tuple common_tuple(const pulse::CommonPeak& p) { return nb::make_tuple(p.found, p.position, p.confidence); }

// The set of keys depends on the outcome: without a peak only has_peak and confidence exist, so a
// reader must test has_peak before asking for position or any other key.
nb::dict first_peak_dict(const pulse::FirstPeak& p) {
    nb::dict d;
    if (!p.has_peak) {
        d["has_peak"] = false;
        d["confidence"] = p.confidence;
        return d;
    }
    d["position"] = p.position;
    d["amplitude"] = p.amplitude;
    d["confidence"] = p.confidence;
    d["has_peak"] = true;
    d["r2"] = p.r2;
    d["baseline_ratio"] = p.baseline_ratio;
    d["start_penalty"] = p.start_penalty;
    return d;
}

}  // namespace

void bind_pulse(nb::module_& root) {
    auto m = root.def_submodule("pulse", "Common-peak and first-peak decisions of the pulse-calibration tasks");

    m.def(
        "r_squared",
        [](Vec y_true, Vec y_pred, double floor) { return pulse::r_squared(span(y_true), span(y_pred), floor); },
        "y_true"_a, "y_pred"_a, "floor"_a,
        "1 - ss_res / ss_tot, or 0.0 when ss_tot <= floor; not clipped.");
    // Returns nothing; an accepted list simply comes back as None, and the exception is the only
    // signal.
    m.def(
        "check_weights", [](std::vector<double> w) { pulse::check_weights(w); }, "weights"_a,
        "Raises ValueError when the confidence weights sum to zero.");

    m.def(
        "decide_common_peak",
        [](Vec x, std::vector<bool> success, Mat params, Vec r2, Mat smoothed, double r2_threshold, double k,
           std::optional<std::vector<double>> weights) {
            const std::size_t n = success.size();
            // Every curve needs its flag, parameter row and r2, since the loop below indexes all
            // three by i. Four columns are required because p[3] is read. With no curves the width
            // is not tested, so an empty matrix of any width passes.
            if (params.shape(0) != n || r2.shape(0) != n || (n && params.shape(1) < 4))
                throw vantrel::ValueError("one success flag, one [A, C, W, phi] row and one r2 per curve");
            if (smoothed.shape(0) != n) throw vantrel::ValueError("one smoothed curve per fit");
            std::vector<pulse::CurveFit> fits(n);
            const std::size_t c = n ? params.shape(1) : 0;
            for (std::size_t i = 0; i < n; ++i) {
                // Rows lie one after another, c values apart: with c = 4, row 2 starts at value 8,
                // so A is value 8, W is 10 and phi is 11. C at p[1] is not passed on, and columns
                // past the fourth are skipped.
                const double* p = params.data() + i * c;
                fits[i] = {success[i], p[0], p[2], p[3], r2.data()[i]};
            }
            const auto o = common_options(r2_threshold, k, std::move(weights));
            // A flat view of all smoothed curves, row after row in the same order as fits; it
            // borrows the array's buffer.
            const std::span<const double> rows(smoothed.data(), smoothed.shape(0) * smoothed.shape(1));
            return common_tuple(pulse::decide_common_peak(span(x), fits, rows, o));
        },
        "x"_a, "success"_a, "params"_a, "r2"_a, "smoothed"_a, "r2_threshold"_a, "dist_penalty_k"_a,
        "weights"_a = nb::none(),
        "(found, position, confidence) from the curves' fits: success flags, [A, C, W, phi] rows, R^2 and "
        "smoothed curves (rows of curves not kept are not read).");
    m.def(
        "common_peak",
        [](Vec x, Mat curves, double sigma, std::optional<double> phi, double r2_threshold, double k,
           std::optional<std::vector<double>> weights, std::optional<std::uint32_t> seed) {
            const auto o = common_options(r2_threshold, k, std::move(weights));
            // The generator is local to the call, so simultaneous calls share no random state
            // while the GIL is released.
            auto rng = make_rng(seed);
            pulse::CommonPeak p;
            {
                // Only the copied options, the generator and the arrays' buffers
                // (kept alive by the arguments) are touched while unlocked.
                nb::gil_scoped_release release;
                p = pulse::common_peak(span(x), {curves.data(), curves.shape(0) * curves.shape(1)},
                                       curves.shape(0), sigma, phi, o, rng);
            }
            return common_tuple(p);
        },
        "x"_a, "curves"_a, "sigma"_a, "phi"_a, "r2_threshold"_a, "dist_penalty_k"_a, "weights"_a = nb::none(),
        "seed"_a = nb::none(), "Smooth, fit and decide one qubit's curves (rows): (found, position, confidence).");

    m.def(
        "locate_first_peak",
        [](Vec x, Vec params, double r2, double r2_threshold) {
            // Position and index are returned whatever the status, so the caller should check the
            // first item before using them. Any status but ok counts as not found.
            const auto loc = pulse::locate_first_peak(span(x), span(params), r2, r2_threshold);
            const bool ok = loc.status == pulse::FirstPeakLocation::ok;
            return nb::make_tuple(ok, loc.position, static_cast<std::int64_t>(loc.index));
        },
        "x"_a, "params"_a, "r2"_a, "r2_threshold"_a,
        "(found, t0, index of the sample nearest t0) of the first fitted maximum at or after x[0].");
    m.def(
        "baseline_ratio",
        [](Vec y_fit, std::int64_t peak_idx, double a) { return pulse::baseline_ratio(span(y_fit), peak_idx, a); },
        "y_fit"_a, "peak_idx"_a, "A"_a);
    // peak_idx is unsigned here, so a negative index from Python fails argument conversion,
    // whereas baseline_ratio takes a signed one.
    m.def(
        "score_first_peak",
        [](Vec y_fit, std::size_t peak_idx, double a, double r2, double baseline, double cos_weight) {
            const double penalty = pulse::start_penalty(span(y_fit), peak_idx, a);
            // A weighted mean of R^2 and the baseline ratio, scaled by the start penalty. With
            // cos_weight 0.7, r2 0.9 and baseline 0.5 it is 0.63 + 0.15 = 0.78, and a penalty of
            // 0.5 brings the confidence to 0.39. A cos_weight of 1 ignores the baseline; one
            // outside 0 to 1 is not refused here.
            const double combined = cos_weight * r2 + (1.0 - cos_weight) * baseline;
            return nb::make_tuple(combined * penalty, penalty);
        },
        "y_fit"_a, "peak_idx"_a, "A"_a, "r2"_a, "baseline_ratio"_a, "cos_weight"_a,
        "(confidence, start penalty) from R^2 and the baseline ratio.");
    m.def(
        "decide_first_peak",
        [](Vec x, Vec y_fit, Vec params, double r2, double r2_threshold, double cos_weight) {
            // Takes an existing fit and needs no generator. The braces fill the options by
            // position, threshold before weight; both are doubles, so swapping them would still
            // compile.
            return first_peak_dict(
                pulse::decide_first_peak(span(x), span(y_fit), span(params), r2, {r2_threshold, cos_weight}));
        },
        "x"_a, "y_fit"_a, "params"_a, "r2"_a, "r2_threshold"_a, "cos_weight"_a);
    m.def(
        "first_peak",
        [](Vec x, Vec amp, double sigma, std::optional<double> phi, double r2_threshold, double cos_weight,
           std::optional<std::uint32_t> seed) {
            auto rng = make_rng(seed);
            // Lives outside the unlocked block because the dict is built from it only once the GIL
            // is held again.
            pulse::FirstPeak p;
            {
                // Plain buffers and a local generator only: no Python object is touched.
                nb::gil_scoped_release release;
                p = pulse::first_peak(span(x), span(amp), sigma, phi, {r2_threshold, cos_weight}, rng);
            }
            // The same conversion as in decide_first_peak, so both entries give dicts with the
            // same keys for the same outcome.
            return first_peak_dict(p);
        },
        "x"_a, "amp"_a, "sigma"_a, "phi"_a, "r2_threshold"_a, "cos_weight"_a, "seed"_a = nb::none(),
        "Smooth, fit and decide one scan: the detector's peak_info mapping.");
    m.def(
        "trailing_keep", [](Vec amp) { return pulse::trailing_keep(span(amp)); }, "amp"_a,
        "How many leading samples remain once the tail of |amp| <= 1e-10 is cut (at least one of a non-empty "
        "scan).");
}

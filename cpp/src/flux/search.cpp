/*
 * Looks for curves and dips in two-dimensional measurement maps stored row by row in flat arrays.
 * Both searches slide overlapping windows along the frequency axis, reduce each window to a trace
 * of extreme positions, fit a sine and a line to that trace, and keep the fit with the lowest
 * accepted loss. The raw map is tried first, and the first smoothed map follows when the raw one
 * yields nothing good enough. The sweep search then needs a dip in the middle row of the second
 * smoothed map to confirm its curve, while the spectrum search picks line or arc by loss
 * thresholds. Fits come from the caller's models or from own_models, whose sine state persists
 * from window to window.
 */
#include "vantrel/flux/search.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "vantrel/common/errors.hpp"
#include "vantrel/common/pyformat.hpp"
#include "vantrel/common/timebound.hpp"
#include "vantrel/linalg/polyfit.hpp"
#include "vantrel/signal/gradient.hpp"
#include "vantrel/signal/peaks.hpp"
#include "vantrel/signal/stats.hpp"

namespace vantrel::flux {

namespace {

// Both searches use this as the number of windows. linspace divides by num - 1, so it must stay at
// 2 or more.
constexpr int kBands = 10;
// Stands for a loss that must not win. The running minima start at this same value and are
// replaced on strict <, so a rejected window can never be kept.
constexpr double kRejected = 1e10;

// num evenly spaced values from start to stop, both included, with the
// rounding of NumPy's linspace (k * step + start, the last set to stop).
std::vector<double> linspace(double start, double stop, int num) {
    std::vector<double> y(static_cast<std::size_t>(num));
    const double div = num - 1;
    const double delta = stop - start;
    const double step = delta / div;
    for (int k = 0; k < num; ++k)
        y[static_cast<std::size_t>(k)] = (step == 0 ? (k / div) * delta : k * step) + start;
    y.back() = stop;
    return y;
}

// Indices whose value lies in [lo, lo + width], in axis order.
std::vector<std::size_t> band(std::span<const double> axis, double lo, double width) {
    // Both ends are inclusive, so neighbouring windows may share points. The scan covers the whole
    // axis, so ascending and descending axes both work, and a NaN entry fails both comparisons and
    // is left out.
    const double hi = lo + width;
    std::vector<std::size_t> sel;
    for (std::size_t i = 0; i < axis.size(); ++i)
        if (lo <= axis[i] && axis[i] <= hi) sel.push_back(i);
    return sel;
}

// First index of the smallest |axis[j] - target|; a NaN distance wins at
// once, as NumPy's argmin lets it.
std::size_t nearest(std::span<const double> axis, double target) {
    std::size_t best = 0;
    double best_d = std::numeric_limits<double>::infinity();
    for (std::size_t j = 0; j < axis.size(); ++j) {
        const double d = std::abs(axis[j] - target);
        if (std::isnan(d)) return j;
        // Strict < keeps the first of equal distances: for the axis {1, 3} and target 2 the result
        // is index 0. An empty axis also gives 0, so callers must rule that out before indexing
        // with it.
        if (j == 0 || d < best_d) {
            best = j;
            best_d = d;
        }
    }
    return best;
}

// Checks for emptiness before reducing, so the searches also use it to validate their axes. The
// label must not be null, since its first character is read; a label with text is added in
// parentheses.
double max_of(std::span<const double> v, const char* what) {
    if (v.empty()) throw ValueError(std::string("zero-size array to reduction operation maximum which has no identity") +
                                    (what[0] ? std::string(" (") + what + ")" : std::string()));
    return signal::max_value(v);
}

std::string join(std::initializer_list<std::string> parts) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += ' ';
        out += p;
    }
    return out;
}

// Each sub-model's coefficients before its first fit: [200, start, 0, 256].
std::vector<Coeffs> start_states(std::span<const double> starts) {
    std::vector<Coeffs> states(starts.size());
    for (std::size_t i = 0; i < starts.size(); ++i) states[i] = Coeffs{200, starts[i], 0, 256};
    return states;
}

const char* const kHeader = "===============min 曲线: 方差, cos line 拟合误差========================";

}  // namespace

std::vector<double> search_starts() {
    const double edges[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 100, 200};
    return loop_starts(edges);
}

// The closures capture the log pointer, so the log must outlive the returned models. The sine
// state sits behind a shared pointer, so copies of that closure keep using one set of coefficients
// and one remembered trace.
SearchModels own_models(Variant variant, Log* log) {
    // Overlapping bands often trace the very same points. Each sub-model's
    // fit depends only on the points and its start (a failed one keeps the
    // coefficients it had, which the same failure left unchanged last
    // time), so a repeat of the previous call's points reuses its outcome
    // and replays its diagnostic lines instead of fitting again.
    struct Sine {
        std::vector<double> starts = search_starts();
        // Members are initialised in declaration order, so starts must stay declared above states,
        // which is sized and filled from it.
        std::vector<Coeffs> states = start_states(starts);
        bool have_last = false;
        std::vector<double> last_x, last_y;
        std::size_t last_best = 0;
        double last_loss = 0;
        Log last_lines;
    };
    auto sine = std::make_shared<Sine>();
    SearchModels m;
    m.sine = [sine, variant, log](std::span<const double> px, std::span<const double> py, std::span<const double> xs,
                                  std::vector<double>& pred) {
        // Compares bits rather than values: a trace holding NaN can still match its repeat, while
        // 0.0 and -0.0 count as different. The empty test keeps possibly null pointers away from
        // memcmp.
        const auto same_bits = [](std::span<const double> a, const std::vector<double>& b) {
            return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
        };
        Sine& st = *sine;
        // xs is not part of the comparison because the prediction below is computed afresh on
        // every call, whether the fit was reused or not.
        if (st.have_last && same_bits(px, st.last_x) && same_bits(py, st.last_y)) {
            if (log) log->insert(log->end(), st.last_lines.begin(), st.last_lines.end());
        } else {
            // Marks where this fit's lines begin in the shared log, so that just that tail is
            // stored for replay.
            const std::size_t first_line = log ? log->size() : 0;
            const SineLoopFit fit = sine_loop_fit(px, py, st.starts, st.states, variant, log);
            st.last_x.assign(px.begin(), px.end());
            st.last_y.assign(py.begin(), py.end());
            st.last_best = fit.best;
            st.last_loss = fit.loss;
            if (log) st.last_lines.assign(log->begin() + static_cast<std::ptrdiff_t>(first_line), log->end());
            st.have_last = true;
        }
        pred.resize(xs.size());
        // Evaluates the winning sub-model on the full xs, which may be longer than the points it
        // was fitted to.
        sine_values(xs, st.states[st.last_best], pred);
        return st.last_loss;
    };
    m.line = [variant, log](std::span<const double> px, std::span<const double> py, std::span<const double> xs,
                            std::vector<double>& pred) {
        const LineFit fit = line_model_fit(px, py, variant, log);
        // An empty xs leaves pred empty, which suits a caller that needs the loss alone.
        pred.resize(xs.size());
        for (std::size_t j = 0; j < xs.size(); ++j) pred[j] = fit.slope * xs[j] + fit.intercept;
        return fit.loss;
    };
    m.dips = [log](std::span<const double> x, std::span<const double> amp) { return row_dips(x, amp, log); };
    return m;
}

double loss_confidence(double loss) { return 1.0 - 1.0 / (1.0 + std::exp(-200.0 * (loss - 0.009))); }

// Measures the longest flat stretch of a trace as a share of its steps, where a flat step is below
// 1% of span.
double trace_compress(std::span<const double> y, double span) {
    if (y.size() < 2) return 0.0;
    std::vector<double> d(y.size() - 1);
    for (std::size_t k = 1; k < y.size(); ++k) d[k - 1] = std::abs(y[k] - y[k - 1]) / span;
    int max_count = 0, current = 0;
    // Counts pairs of adjacent flat steps, so a run of n flat steps scores n - 1. With span 1, the
    // trace {0, 0, 0, 0, 1} has steps {0, 0, 0, 1}, a longest count of 2 and a result of 2 / 4 =
    // 0.5.
    for (std::size_t k = 1; k < d.size(); ++k) {
        if (d[k] < 0.01 && d[k - 1] < 0.01) {
            ++current;
            max_count = std::max(max_count, current);
        } else {
            current = 0;
        }
    }
    return static_cast<double>(max_count) / static_cast<double>(d.size());
}

// Finds dips as peaks of the negated row and scores them from their sharpness, the slopes of both
// flanks and the ratio of the flank heights.
RowDips row_dips(std::span<const double> x, std::span<const double> amp, Log* log) {
    const std::size_t n = amp.size();
    if (n < 2)
        throw ValueError("Shape of array too small to calculate a numerical gradient, at least (edge_order + 1) "
                         "elements are required.");
    if (x.size() != n) throw ValueError("x and amp must have the same length");
    constexpr std::size_t window = 5;
    const std::vector<double> sharpness = signal::curvature(amp);
    std::vector<double> neg(n);
    for (std::size_t i = 0; i < n; ++i) neg[i] = -amp[i];
    // Tying the threshold to the row's own spread makes the search independent of the signal's
    // overall scale.
    const double prominence = signal::population_std(neg) / 10;
    RowDips out;
    for (std::size_t i : signal::find_peaks_prominence(neg, prominence)) {
        // Keeps i from 5 to n - 6 so that both windows fit: with n = 20 that is 5 to 14. For n
        // below 5 the subtraction wraps, but i < window has already skipped the peak by then.
        if (i < window || i >= n - window) continue;
        // The left window ends just before the dip, and the right one begins on it.
        const auto lx = x.subspan(i - window, window), la = amp.subspan(i - window, window);
        const auto rx = x.subspan(i, window), ra = amp.subspan(i, window);
        // polyfit returns the highest power first, so coef[0] of a degree 1 fit is the slope.
        const double left_slope = std::abs(linalg::polyfit(lx, la, 1).coef[0]);
        const double right_slope = std::abs(linalg::polyfit(rx, ra, 1).coef[0]);
        const double left_add = signal::max_value(la) - signal::min_value(la);
        const double right_add = signal::max_value(ra) - signal::min_value(ra);
        // The ratio has a direction: ranges of 2 on the left and 4 on the right give 0.5, and the
        // reverse gives 2.
        const double ratio = left_add / right_add;
        const double left_norm = signal::logistic(left_slope, 1e8, 1.5e-08);
        const double right_norm = signal::logistic(right_slope, 1e8, 1.5e-08);
        const double ratio_norm = signal::logistic(ratio, 10, 0.8);
        const double sharp_norm = signal::logistic(sharpness[i], 20, 0.05);
        // The weights add up to 1, with the flank ratio counting twice as much as each other term.
        double conf = 0.2 * sharp_norm + 0.2 * left_norm + 0.2 * right_norm + 0.4 * ratio_norm;
        // Two level flanks leave the ratio undefined: no evidence of a dip.
        if (!std::isfinite(conf)) conf = 0.0;
        // index and confidence grow together and must stay parallel, since flux_sweep_search pairs
        // them by position.
        out.index.push_back(i);
        out.confidence.push_back(conf);
        log_line(log, join({py_repr(sharp_norm), py_repr(left_norm), py_repr(right_norm), py_repr(ratio_norm),
                            py_repr(conf), py_repr(ratio)}));
    }
    return out;
}

// Expects maps of n_rows by n_cols, with cols as the frequency axis. An arc is returned when a
// sine fit passes the limits and a dip confirms it; strong dips that did not serve as confirmation
// are returned as line columns.
FluxSweepResult flux_sweep_search(std::span<const double> cols, std::span<const double> rows,
                                  std::span<const double> s, std::size_t n_rows, std::size_t n_cols,
                                  std::span<const double> smooth1, std::span<const double> smooth2, Log* log,
                                  const SearchModels* models) {
    if (n_cols != cols.size())
        throw IndexError("boolean index did not match indexed array along axis 1; size of axis is " +
                         std::to_string(n_cols) + " but size of corresponding boolean axis is " +
                         std::to_string(cols.size()));
    // Must come first, as it rejects an empty axis before the minimum is taken.
    const double vmax = max_of(cols, "");
    const double vmin = signal::min_value(cols);
    // Windows are a third of the axis wide. For an axis from 0 to 9, sub is 3 and the starts run
    // from 0 to 6 in steps of about 0.67, so neighbours overlap heavily.
    const double sub = (vmax - vmin) / 3;
    const std::vector<double> starts = linspace(vmin, vmax - sub, kBands);
    const SearchModels own = models ? SearchModels{} : own_models(Variant::flux_sweep, log);
    // m may refer to own, so own has to live as long as the passes and the dip search below.
    const SearchModels& m = models ? *models : own;

    const std::size_t n_f = rows.size();
    // The row axis and the map may differ in length. Fits use the part they share, while
    // predictions cover the whole row axis.
    const std::size_t n_pts = std::min(n_f, n_rows);
    double min_loss_cos = kRejected;
    bool accepted = false;
    std::vector<double> final_y;

    auto run_pass = [&](std::span<const double> map, int pass) {
        std::vector<double> y2(n_rows), pred(n_f), line_pred;
        for (int k = 0; k < kBands; ++k) {
            timebound::check();
            const std::vector<std::size_t> sel = band(cols, starts[static_cast<std::size_t>(k)], sub);
            if (sel.empty()) continue;
            for (std::size_t r = 0; r < n_rows; ++r) {
                const double* row = map.data() + r * n_cols;
                std::size_t best = sel[0];
                // Picks the column of the smallest value, the first one on ties. A NaN is taken at
                // once, as NumPy's argmin does.
                for (std::size_t j : sel) {
                    if (std::isnan(row[j])) {
                        best = j;
                        break;
                    }
                    if (row[j] < row[best]) best = j;
                }
                y2[r] = cols[best];
            }
            const auto px = rows.first(n_pts);
            const auto py = std::span<const double>(y2).first(n_pts);
            const double loss_sine = m.sine(px, py, rows, pred);
            const double loss_fit_line = m.line(px, py, {}, line_pred);

            // Spread of the trace in GHz without its largest values.
            const double max_val = max_of(y2, "trace");
            // Every copy of the maximum is dropped, so a constant trace leaves v2 empty and the
            // variance at 0, which both passes reject.
            std::vector<double> v2;
            for (double v : y2)
                if (v != max_val) v2.push_back(v / 1e9);
            double variance2 = 0;
            std::string variance_text = "0";
            if (!v2.empty()) {
                double sum = 0;
                for (double v : v2) sum += v;
                const double mean2 = sum / static_cast<double>(v2.size());
                double sq = 0;
                for (double v : v2) sq += (v - mean2) * (v - mean2);
                variance2 = sq / static_cast<double>(v2.size());
                variance_text = py_repr(variance2);
            }
            log_line(log, kHeader);
            log_line(log, join({variance_text, py_repr(loss_sine / 1e9), py_repr(loss_fit_line / 1e9),
                                py_repr(loss_sine / loss_fit_line)}));
            double loss_cos = loss_sine / 1e9;
            const double loss_line = loss_fit_line / 1e9;
            // A 0 / 0 ratio is NaN, fails the comparisons below and so rejects the window.
            const double r = loss_cos / loss_line;
            bool ok;
            if (pass == 1) {
                // Ratios under 0.15 pass with a loss up to 1000 whatever this limit is, so it
                // matters for ratios from 0.15 to 0.25. A ratio of 0.2 with loss 400 passes at
                // variance 1e-5 but fails at 1e-7.
                const double thred_min = variance2 < 1e-06 ? 0.1 : 0.25;
                ok = variance2 > 1e-10 && ((r < thred_min && loss_cos < 500) || (r < 0.15 && loss_cos < 1000));
            } else {
                // On the smoothed map the ratio limit is looser, but the loss and variance limits
                // are tighter than in the first pass.
                ok = r < 0.3 && loss_cos < 300 && variance2 > 5e-07;
            }
            if (!ok) loss_cos = kRejected;
            log_line(log, "cos loss: " + py_repr(loss_cos));
            if (loss_cos < min_loss_cos) {
                min_loss_cos = loss_cos;
                // Copied, because the next window overwrites pred.
                final_y = pred;
                accepted = true;
            }
        }
    };

    run_pass(s, 1);
    if (!(accepted && n_f > 1)) run_pass(smooth1, 2);
    // A curve needs at least two rows; with one, the dips alone decide the result.
    const bool candidate = accepted && n_f > 1;

    const std::size_t centcol = n_f / 2;
    if (centcol >= n_rows)
        throw IndexError("index " + std::to_string(centcol) + " is out of bounds for axis 0 with size " +
                         std::to_string(n_rows));
    // Dips come from smooth2, a different map from those the curve was fitted on, and from the
    // middle row alone.
    RowDips dips = m.dips(cols, smooth2.subspan(centcol * n_cols, n_cols));
    // Models may be supplied by the caller, so their output is checked before it is used for
    // indexing. Confidences that are not finite become 0 and then fall under the 0.5 cut at the
    // end.
    if (dips.confidence.size() != dips.index.size())
        throw ValueError("the dip finder must give one confidence per dip");
    for (std::size_t k = 0; k < dips.index.size(); ++k) {
        if (dips.index[k] >= n_cols) throw IndexError("dip index " + std::to_string(dips.index[k]) + " is out of range");
        if (!std::isfinite(dips.confidence[k])) dips.confidence[k] = 0.0;
    }

    FluxSweepResult out;
    // Without a candidate curve, all dips compete as lines. With one, the lists are rebuilt from
    // the dips outside its range.
    std::vector<std::size_t> other_idx = dips.index;
    std::vector<double> other_conf = dips.confidence;
    if (candidate) {
        other_idx.clear();
        other_conf.clear();
        const auto [lo_it, hi_it] = std::minmax_element(final_y.begin(), final_y.end());
        // minmax_element gives no useful order when NaN is present, so one NaN in the curve turns
        // both ends into NaN, and nearest then returns index 0 for each.
        double top = *hi_it, bottom = *lo_it;
        for (double v : final_y)
            if (std::isnan(v)) top = bottom = v;
        // Signed values let the margin of 10 go below zero without wrapping: indices 4 and 30 give
        // the range -6 to 40.
        const auto max_index = static_cast<long long>(nearest(cols, top));
        const auto min_index = static_cast<long long>(nearest(cols, bottom));
        // On a descending axis the smaller value sits at the larger index.
        const long long lo = std::min(min_index, max_index) - 10;
        const long long hi = std::max(min_index, max_index) + 10;
        log_line(log, py_repr(rows[centcol]) + " " + py_repr(final_y[centcol]));
        bool confirmed = false;
        double conf = 0;
        for (std::size_t k = 0; k < dips.index.size(); ++k) {
            const auto p = static_cast<long long>(dips.index[k]);
            if (lo <= p && p <= hi) {
                confirmed = true;
                // When several dips lie in range, the last one sets the confidence.
                conf = dips.confidence[k];
            } else {
                other_idx.push_back(dips.index[k]);
                other_conf.push_back(dips.confidence[k]);
            }
        }
        // An unconfirmed curve is dropped, leaving arc unset, though the dips outside its range
        // still go on to the line test.
        if (confirmed) {
            out.arc = final_y;
            out.arc_confidence = conf;
        }
    }
    for (std::size_t k = 0; k < other_idx.size(); ++k) {
        if (other_conf[k] > 0.5) {
            out.line_columns.push_back(other_idx[k]);
            out.line_confidences.push_back(other_conf[k]);
        }
    }
    return out;
}

// Here rows of the map are frequencies and columns are voltages, and the trace follows the largest
// value in each column. Returns a line, an arc, or the default result when neither meets its
// limit.
Spectrum2DResult spectrum_2d_search(std::span<const double> volt, std::span<const double> freq,
                                    std::span<const double> s, std::size_t n_rows, std::size_t n_cols,
                                    std::span<const double> smooth1, Log* log, const SearchModels* models) {
    if (n_rows != freq.size())
        throw IndexError("boolean index did not match indexed array along axis 0; size of axis is " +
                         std::to_string(n_rows) + " but size of corresponding boolean axis is " +
                         std::to_string(freq.size()));
    const double fmax = max_of(freq, "");
    const double fmin = signal::min_value(freq);
    const double span = fmax - fmin;
    const double third2 = span / 1.5;
    if (std::isnan(third2)) throw ValueError("cannot convert float NaN to integer");
    if (std::isinf(third2)) throw ValueError("cannot convert float infinity to integer");
    // Windows are two thirds of the span, cut to a whole number: a span of 1e9 gives 666666666. A
    // span under 1.5 would give zero width, so the axis needs a fine unit such as Hz.
    const double sub = std::trunc(third2);
    const std::vector<double> starts = linspace(fmin, fmax - sub, kBands);
    const SearchModels own = models ? SearchModels{} : own_models(Variant::spectrum_2d, log);
    const SearchModels& m = models ? *models : own;

    const std::size_t n_v = volt.size();
    const std::size_t n_pts = std::min(n_v, n_cols);
    double min_loss_cos, min_loss_line, min_ratio;
    std::vector<double> final_cos_pred, final_line_pred, final_y_cos;

    auto run_pass = [&](std::span<const double> map, int pass) {
        // Everything is reset here, so a second pass fully replaces the first one's results, even
        // where the first had a lower loss.
        min_loss_cos = kRejected;
        min_loss_line = kRejected;
        min_ratio = 1e9;
        final_cos_pred.clear();
        final_line_pred.clear();
        final_y_cos.clear();
        std::vector<double> y(n_cols), y_ghz(n_cols), pred_cos(n_v), pred_line(n_v);
        for (int k = 0; k < kBands; ++k) {
            timebound::check();
            const std::vector<std::size_t> sel = band(freq, starts[static_cast<std::size_t>(k)], sub);
            if (sel.empty()) continue;
            for (std::size_t j = 0; j < n_cols; ++j) {
                std::size_t best = sel[0];
                for (std::size_t i : sel) {
                    const double v = map[i * n_cols + j];
                    if (std::isnan(v)) {
                        best = i;
                        break;
                    }
                    if (v > map[best * n_cols + j]) best = i;
                }
                // The trace is kept in two units: GHz for the fits, and the axis unit for
                // trace_compress, which divides by span.
                y[j] = freq[best];
                y_ghz[j] = y[j] / 1e9;
            }
            const auto px = volt.first(n_pts);
            const auto py = std::span<const double>(y_ghz).first(n_pts);
            // The reported curves are the GHz fits' predictions in Hz.
            double loss_cos = m.sine(px, py, volt, pred_cos);
            for (double& v : pred_cos) v *= 1e9;
            double loss_line = m.line(px, py, volt, pred_line);
            for (double& v : pred_line) v *= 1e9;
            const double ratio = loss_cos / loss_line;
            // Losses this close to zero are barred from winning. The ratio is computed before this
            // step, so it still reflects the real losses.
            if (loss_cos < 1e-10) loss_cos = kRejected;
            if (loss_line < 1e-10) loss_line = kRejected;
            if (pass == 2) {
                log_line(log, kHeader);
                log_line(log, join({py_repr(loss_cos), py_repr(loss_line), py_repr(ratio)}));
            }
            // Line and sine minima are tracked separately and may come from different windows;
            // min_ratio belongs to the best sine window.
            if (loss_line < min_loss_line) {
                min_loss_line = loss_line;
                final_line_pred = pred_line;
            }
            if (loss_cos < min_loss_cos) {
                min_loss_cos = loss_cos;
                min_ratio = ratio;
                final_y_cos = y;
                final_cos_pred = pred_cos;
                // Affects the log only: the number of steps below 1% of the span, then the steps
                // themselves.
                if (pass == 1) {
                    std::vector<double> steps;
                    for (std::size_t i = 1; i < y.size(); ++i) steps.push_back(std::abs(y[i] - y[i - 1]) / span);
                    const auto count = std::count_if(steps.begin(), steps.end(), [](double d) { return d < 0.01; });
                    log_line(log, std::to_string(count));
                    log_line(log, py_list(steps));
                }
            }
        }
    };
    // Repeats the conditions of the final branches, so both places must change together. A sine
    // loss of 0.015 passes with ratio 0.5 but not with 0.7, while one of 0.009 passes at any
    // ratio.
    auto acceptable = [&] {
        return min_loss_line < 1e-05 || (min_loss_cos < 0.02 && min_ratio < 0.6) || min_loss_cos < 0.01;
    };

    run_pass(s, 1);
    if (!acceptable()) run_pass(smooth1, 2);

    Spectrum2DResult out;
    // Tested first, so a line wins when both shapes qualify.
    if (min_loss_line < 1e-05) {
        out.kind = Spectrum2DResult::Kind::line;
        out.curve = final_line_pred;
        out.confidence = loss_confidence(min_loss_line);
    } else if ((min_loss_cos < 0.02 && min_ratio < 0.6) || min_loss_cos < 0.01) {
        out.kind = Spectrum2DResult::Kind::arc;
        out.curve = final_cos_pred;
        out.confidence = loss_confidence(min_loss_cos);
        out.compress = trace_compress(final_y_cos, span);
    }
    return out;
}

}  // namespace vantrel::flux

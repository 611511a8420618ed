/*
 * Traces a line of low values through a two-dimensional map and rates it. horizontal_filter()
 * smooths rows with an odd kernel, and detect_lines() thresholds the difference between a map and
 * its filtered copy, merges the surviving contours into one line ordered by x and locates that
 * line's lower and upper ends. classify() turns figures about the two ends into a class number,
 * special_points() picks key points for a class, and line_confidence() measures how closely a line
 * follows the path through key points. These functions share no state, so the caller passes
 * results from one to the next.
 */
#include "vantrel/powershift/linemark.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "vantrel/common/errors.hpp"
#include "vantrel/signal/interp.hpp"
#include "vantrel/signal/stats.hpp"

namespace vantrel::powershift {

namespace {

// Absolute tolerance in axis units. It decides both whether a point lies on a column and whether
// two points are duplicates, so axis steps have to be larger than this for columns to stay
// distinct.
constexpr double kSame = 1e-6;

// Keeps axis coordinates next to the {row, column} pixel, so distances are measured on the axes
// while results are reported as pixels.
struct Pt {
    double x, y;
    Pixel px;
};

// x and y differences go in unscaled, so a limit compared with this distance depends on the units
// of both axes.
double dist(const Pt& a, const Pt& b) {
    const double dx = a.x - b.x, dy = a.y - b.y;
    return std::sqrt(dx * dx + dy * dy);
}

// Averages the x of one end's points, then settles on a column that holds white points: the mean
// itself if it has some, otherwise the choice of closest or closest_valid_x(). The early returns
// leave a partial result: without end points only count is set, and without white points only
// count and original.
LineEnd locate_end(const std::vector<Pt>& end_points, const std::vector<Pt>& white, long long max_attempts,
                   const ClosestX& closest) {
    LineEnd e;
    e.count = end_points.size();
    if (end_points.empty()) return e;
    std::vector<double> xs(end_points.size());
    for (std::size_t i = 0; i < xs.size(); ++i) xs[i] = end_points[i].x;
    e.original = signal::mean(xs);
    if (white.empty()) return e;
    // Returns indices into white. detect_lines() fills that vector in step with out.white, so the
    // same indices are valid there.
    const auto on_column = [&white](double c) {
        std::vector<std::size_t> idx;
        for (std::size_t i = 0; i < white.size(); ++i)
            if (std::abs(white[i].x - c) < kSame) idx.push_back(i);
        return idx;
    };
    e.white = on_column(*e.original);
    if (!e.white.empty()) {
        e.adjusted = e.original;
        return e;
    }
    // A supplied callback replaces the built-in search and receives pixels instead of x values;
    // max_attempts then has no effect.
    if (closest) {
        std::vector<Pixel> px(end_points.size()), wpx(white.size());
        for (std::size_t i = 0; i < px.size(); ++i) px[i] = end_points[i].px;
        for (std::size_t i = 0; i < wpx.size(); ++i) wpx[i] = white[i].px;
        e.adjusted = closest(*e.original, px, wpx);
    } else {
        std::vector<double> wx(white.size());
        for (std::size_t i = 0; i < wx.size(); ++i) wx[i] = white[i].x;
        e.adjusted = closest_valid_x(*e.original, xs, wx, max_attempts);
    }
    // Looks the column up again because the x has moved. If the new x matches no white point,
    // e.white ends up empty although e.adjusted is set.
    if (e.adjusted) e.white = on_column(*e.adjusted);
    return e;
}

}  // namespace

// Samples the bell curve at evenly spaced points from -h to h and scales the weights to sum to 1.
// Size 5 samples -2, -1, 0, 1, 2; size 4 spreads four points over the same span, 4/3 apart, with
// none at the centre. sigma must not be 0, since the centre weight of an odd kernel would then be
// 0 / 0.
std::vector<double> gaussian_kernel(long long kernel_size, double sigma) {
    if (kernel_size <= 0) return {};
    const double h = static_cast<double>(kernel_size / 2);
    std::vector<double> k = signal::linspace(-h, h, static_cast<std::size_t>(kernel_size));
    for (double& p : k) p = std::exp(-(p * p) / (2.0 * sigma * sigma));
    const double total = signal::pairwise_sum(k);
    for (double& w : k) w /= total;
    return k;
}

// Raises an even size by one, 4 to 5 for example, because horizontal_filter() rejects kernels of
// even length.
std::vector<double> odd_gaussian_kernel(long long kernel_size, double sigma) {
    return gaussian_kernel(kernel_size % 2 == 0 ? kernel_size + 1 : kernel_size, sigma);
}

// Each output is a weighted sum over the samples up to half a kernel either side of column j, with
// an edge sample repeated where the row runs out. Rows are filtered independently, and the kernel
// is applied without flipping it.
template <class T>
std::vector<T> horizontal_filter(std::span<const T> data, std::size_t rows, std::size_t cols,
                                 std::span<const double> kernel) {
    if (data.size() != rows * cols) throw ValueError("map buffer does not match its shape");
    if (kernel.size() % 2 == 0) throw ValueError("the row kernel must have an odd length");
    const std::size_t size = kernel.size();
    const std::size_t half = size / 2;
    std::vector<T> out(data.size());
    std::vector<double> prod(size);
    for (std::size_t i = 0; i < rows; ++i) {
        const T* row = data.data() + i * cols;
        for (std::size_t j = 0; j < cols; ++j) {
            // With a kernel of 5 and 10 columns, j = 0 gives start 0, len 3 and pad 2, so the
            // sources are columns 0, 1, 2, 2, 2. At j = 9 the window is 7 to 9 and the sources are
            // 7, 7, 7, 8, 9.
            const std::size_t start = j >= half ? j - half : 0;
            const std::size_t end = std::min(cols, j + half + 1);
            const std::size_t len = end - start;
            const std::size_t pad = size - len;
            // Padding goes opposite the cut side: at the end of a window cut
            // at the row's start, at the front otherwise.
            for (std::size_t k = 0; k < size; ++k) {
                std::size_t src;
                if (start == 0)
                    src = k < len ? start + k : end - 1;
                else
                    src = k < pad ? start : start + (k - pad);
                prod[k] = static_cast<double>(row[src]) * kernel[k];
            }
            out[i * cols + j] = static_cast<T>(signal::pairwise_sum(prod));
        }
    }
    return out;
}

template std::vector<float> horizontal_filter<float>(std::span<const float>, std::size_t, std::size_t,
                                                     std::span<const double>);
template std::vector<double> horizontal_filter<double>(std::span<const double>, std::size_t, std::size_t,
                                                       std::span<const double>);

// Walks the candidates from nearest to farthest from target_x and returns the first that lies on a
// white column. If none of those tried does, it falls back to the white x nearest the target, so
// the result is empty only when one of the inputs is.
std::optional<double> closest_valid_x(double target_x, std::span<const double> candidate_x,
                                      std::span<const double> white_x, long long max_attempts) {
    if (white_x.empty() || candidate_x.empty()) return std::nullopt;
    std::vector<double> cand(candidate_x.begin(), candidate_x.end());
    // Sorting by value first lets the stable sort by distance settle ties in favour of the smaller
    // x: for a target of 5, candidate 4 is tried before 6. It also puts equal values side by side,
    // as std::unique needs.
    std::sort(cand.begin(), cand.end());
    cand.erase(std::unique(cand.begin(), cand.end()), cand.end());
    std::stable_sort(cand.begin(), cand.end(), [target_x](double a, double b) {
        return std::abs(a - target_x) < std::abs(b - target_x);
    });
    const auto n = static_cast<long long>(cand.size());
    // A negative max_attempts leaves that many candidates off the end: with 10 candidates, -3
    // tries the nearest 7. Zero goes straight to the fallback.
    const long long tries = max_attempts >= 0 ? std::min(max_attempts, n) : std::max(0LL, n + max_attempts);
    for (long long i = 0; i < tries; ++i) {
        const double c = cand[static_cast<std::size_t>(i)];
        for (double w : white_x)
            if (std::abs(w - c) < kSame) return c;
    }
    std::size_t best = 0;
    for (std::size_t i = 1; i < white_x.size(); ++i)
        if (std::abs(white_x[i] - target_x) < std::abs(white_x[best] - target_x)) best = i;
    return white_x[best];
}

// Fills the result stage by stage and returns early when a stage finds nothing, so high_pass,
// white and morph can be present without a line. has_record is assigned only after both ends have
// been located.
LineSearch detect_lines(std::span<const double> x, std::span<const double> y, std::span<const float> value,
                        std::span<const float> filtered, std::size_t rows, std::size_t cols,
                        const LineSettings& s, const ClosestX& closest) {
    if (value.size() != rows * cols || filtered.size() != rows * cols)
        throw ValueError("map buffer does not match its shape");
    if (rows == 0 || cols == 0)
        throw ValueError("zero-size array to reduction operation maximum which has no identity");
    LineSearch out;
    out.high_pass.resize(value.size());
    float max_high = -std::numeric_limits<float>::infinity();
    bool nan_seen = false;
    for (std::size_t i = 0; i < value.size(); ++i) {
        // Filtered minus raw makes samples below the filtered map positive, which is why the line
        // is sought among low values.
        out.high_pass[i] = filtered[i] - value[i];
        nan_seen = nan_seen || std::isnan(out.high_pass[i]);
        max_high = std::max(max_high, out.high_pass[i]);
    }
    // std::max(max_high, NaN) keeps max_high, so NaN has to be tracked separately; otherwise a map
    // of zeros and NaN would count as flat.
    if (!nan_seen && max_high == 0.0f) {
        out.flat = true;
        return out;
    }
    const std::span<const float> hp(out.high_pass);
    // A mean of 1 and a deviation of 5 give a threshold of 4; a sample has to exceed it, not just
    // equal it, to become white.
    const float threshold = signal::mean(hp) + 0.6f * signal::population_std(hp);
    image::Mask mask{rows, cols, std::vector<std::uint8_t>(value.size(), 0)};
    for (std::size_t i = 0; i < value.size(); ++i) mask.data[i] = out.high_pass[i] > threshold ? 255 : 0;

    std::vector<Pt> white;
    // x and y are not checked against the map's shape, so the loop limits keep pixels beyond a
    // short axis from being looked up.
    for (std::size_t r = 0; r < std::min(rows, y.size()); ++r)
        for (std::size_t c = 0; c < std::min(cols, x.size()); ++c)
            if (mask.data[r * cols + c] == 255) {
                out.white.push_back({r, c});
                white.push_back({x[c], y[r], {r, c}});
            }

    // Eroding first removes small specks before the dilation can thicken them; the reverse order
    // could fuse noise into the line.
    out.morph = image::dilate_rect(image::erode_rect(mask, 1, 3), 1, 5);

    std::vector<std::vector<Pt>> lines;
    for (const image::Contour& contour : image::external_contours(out.morph)) {
        // Length here is the number of contour points, not a distance along the axes.
        if (static_cast<long long>(contour.size()) < s.min_line_length) continue;
        std::vector<Pt> pts;
        // Contour points arrive as (column, row), the reverse of the order in Pixel, so they are
        // swapped on the way in.
        for (const auto& [c, r] : contour) {
            const auto uc = static_cast<std::size_t>(c), ur = static_cast<std::size_t>(r);
            if (ur < y.size() && uc < x.size()) pts.push_back({x[uc], y[ur], {ur, uc}});
        }
        if (!pts.empty()) lines.push_back(std::move(pts));
    }
    if (lines.empty()) return out;

    const double x_min = signal::min_value(x), x_max = signal::max_value(x);
    const double x_range = x_max - x_min;
    // For x from 0 to 10 and edge_percent 10, the central band runs from 1 to 9. A single point
    // inside it, limits included, makes a whole contour centred.
    const double left_edge = x_min + x_range * s.edge_percent / 100.0;
    const double right_edge = x_max - x_range * s.edge_percent / 100.0;
    std::vector<char> centred(lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i)
        centred[i] = std::any_of(lines[i].begin(), lines[i].end(),
                                 [&](const Pt& p) { return left_edge <= p.x && p.x <= right_edge; });
    const auto same_line = [](const std::vector<Pt>& a, const std::vector<Pt>& b) {
        return a.size() == b.size() &&
               std::equal(a.begin(), a.end(), b.begin(), [](const Pt& p, const Pt& q) { return p.x == q.x && p.y == q.y; });
    };
    const auto nearby = [&s](const std::vector<Pt>& a, const std::vector<Pt>& b) {
        for (const Pt& p : a)
            for (const Pt& q : b)
                if (dist(p, q) < s.nearby) return true;
        return false;
    };
    std::vector<Pt> merged;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // An uncentred contour survives only if it comes within s.nearby of a centred one. This
        // doesn't chain: being near another uncentred contour that was itself kept is not enough.
        bool keep = centred[i];
        for (std::size_t k = 0; !keep && k < lines.size(); ++k)
            keep = !same_line(lines[k], lines[i]) && centred[k] && nearby(lines[i], lines[k]);
        if (keep) merged.insert(merged.end(), lines[i].begin(), lines[i].end());
    }
    if (merged.empty()) return out;
    // Ordering by x and then y brings repeated points together, which the next loop relies on
    // because it compares only with the last point kept.
    std::stable_sort(merged.begin(), merged.end(),
                     [](const Pt& a, const Pt& b) { return a.x < b.x || (a.x == b.x && a.y < b.y); });
    std::vector<Pt> line = {merged.front()};
    for (std::size_t i = 1; i < merged.size(); ++i)
        if (dist(merged[i], line.back()) > kSame) line.push_back(merged[i]);
    for (const Pt& p : line) out.line.push_back(p.px);

    std::size_t lo = 0, hi = 0;
    // Strict comparisons keep the first of equal extremes, which is the one with the smallest x.
    for (std::size_t i = 1; i < line.size(); ++i) {
        if (line[i].y < line[lo].y) lo = i;
        if (line[i].y > line[hi].y) hi = i;
    }
    const double y_min = line[lo].y, y_max = line[hi].y, y_range = y_max - y_min;
    out.y_min_at = line[lo].px;
    out.y_max_at = line[hi].px;
    // For y from 0 to 100 the end bands are y <= 5 and y >= 95. Both limits are inclusive, so each
    // band holds at least its extreme point, and a level line puts all its points in both.
    out.y_min_threshold = y_min + 0.05 * y_range;
    out.y_max_threshold = y_max - 0.05 * y_range;
    std::vector<Pt> low_end, high_end;
    for (const Pt& p : line) {
        if (p.y <= out.y_min_threshold) low_end.push_back(p);
        if (p.y >= out.y_max_threshold) high_end.push_back(p);
    }
    out.lower = locate_end(low_end, white, s.max_adjust_attempts, closest);
    out.upper = locate_end(high_end, white, s.max_adjust_attempts, closest);
    out.has_record = out.lower.adjusted.has_value() || out.upper.adjusted.has_value();
    return out;
}

Classification classify(double x_min, double x_max, double x_minavg, double x_maxavg,
                        std::span<const double> lower_y, std::span<const double> upper_y,
                        std::optional<double> y_extent, double t) {
    Classification c;
    c.x_range = x_max - x_min;
    c.mid_low = x_min + 0.3 * c.x_range;
    c.mid_high = x_min + 0.7 * c.x_range;
    const auto extent = [](std::span<const double> v) {
        return v.size() >= 2 ? *std::max_element(v.begin(), v.end()) - *std::min_element(v.begin(), v.end()) : 0.0;
    };
    double total;
    // Without a given extent, the spread of both ends taken together is the reference. Fewer than
    // two values give 1.0, and the ratios are then 0 because extent() is 0 as well. A total of 0
    // also yields ratios of 0 instead of a division by zero.
    if (y_extent) {
        total = *y_extent;
    } else {
        std::vector<double> both(lower_y.begin(), lower_y.end());
        both.insert(both.end(), upper_y.begin(), upper_y.end());
        total = both.size() >= 2 ? extent(both) : 1.0;
    }
    c.x_min_ratio = total != 0.0 ? extent(lower_y) / total : 0.0;
    c.x_max_ratio = total != 0.0 ? extent(upper_y) / total : 0.0;
    const bool much_right = (x_maxavg - x_minavg) > 0.15 * c.x_range;
    const bool in_middle = c.mid_low <= x_minavg && x_minavg <= c.mid_high;
    // The order of the tests matters, as class 5 overrides the rest and class 1 overrides the
    // ratios. For x from 0 to 10 and x_minavg 5, an x_maxavg of 7 gives class 5 (2 > 1.5), 5.2
    // gives class 1 (0.2 < 0.5), and 4 leaves the choice to the ratios. Class 4 also takes the
    // case where only x_max_ratio reaches t.
    if (!in_middle || much_right)
        c.class_num = 5;
    else if (std::abs(x_maxavg - x_minavg) < 0.05 * c.x_range)
        c.class_num = 1;
    else if (c.x_min_ratio >= t && c.x_max_ratio >= t)
        c.class_num = 2;
    else if (c.x_min_ratio >= t)
        c.class_num = 3;
    else
        c.class_num = 4;
    return c;
}

// Returns references instead of coordinates: kind 0 is (a, 0), kind 1 is (a, y_max), kind 2 is (b,
// y_max), and kind 3 is the line point at index. Classes outside 1 to 4 give an empty list, as do
// classes 2 to 4 without b.
std::vector<KeyRef> special_points(int class_num, double a, std::optional<double> b, double y_max,
                                   std::span<const double> line_x, std::span<const double> line_y) {
    std::vector<KeyRef> refs;
    // Finds the highest or lowest line point on the column at col, taking the first of equals, or
    // nothing if no point lies there.
    const auto first_extreme = [&](double col, bool largest) -> std::optional<std::size_t> {
        std::optional<std::size_t> best;
        for (std::size_t i = 0; i < line_x.size(); ++i) {
            if (!(std::abs(line_x[i] - col) < kSame)) continue;
            if (!best || (largest ? line_y[i] > line_y[*best] : line_y[i] < line_y[*best])) best = i;
        }
        return best;
    };
    if (class_num == 1) {
        refs = {{0, 0}, {1, 0}};
    } else if (class_num >= 2 && class_num <= 4 && b) {
        // Class 4 stops at these two, class 3 can add the highest line point at a, and class 2 can
        // also add the lowest one at b.
        refs = {{0, 0}, {2, 0}};
        if (class_num == 2 || class_num == 3)
            if (auto i = first_extreme(a, true)) refs.push_back({3, *i});
        if (class_num == 2)
            if (auto i = first_extreme(*b, false)) refs.push_back({3, *i});
    }
    // Reading *b is valid because kind 2 is only created after b has been checked.
    const auto coords = [&](const KeyRef& r) -> std::pair<double, double> {
        switch (r.kind) {
            case 0: return {a, 0.0};
            case 1: return {a, y_max};
            case 2: return {*b, y_max};
            default: return {line_x[r.index], line_y[r.index]};
        }
    };
    // Rounding to millionths makes close coordinates compare equal: 1.0000001 and 1.0 both become
    // 1000000. The earlier reference wins, so a line point that coincides with (a, 0) is dropped
    // in favour of kind 0.
    const auto key = [](double v) { return std::nearbyint(v * 1e6); };
    std::vector<KeyRef> unique;
    std::vector<std::pair<double, double>> seen;
    for (const KeyRef& r : refs) {
        const auto [px, py] = coords(r);
        const std::pair<double, double> k{key(px), key(py)};
        if (std::find(seen.begin(), seen.end(), k) != seen.end()) continue;
        seen.push_back(k);
        unique.push_back(r);
    }
    std::stable_sort(unique.begin(), unique.end(),
                     [&](const KeyRef& p, const KeyRef& q) { return coords(p).first < coords(q).first; });
    return unique;
}

// Takes the mean distance from the line points to the path through the key points, divides it by
// the diagonal of the line's bounding box and subtracts that from 1, with a floor of 0. A mean
// distance of 1 and a 3 by 4 box give 1 - 1/5 = 0.8.
double line_confidence(std::span<const double> key_x, std::span<const double> key_y,
                       std::span<const double> line_x, std::span<const double> line_y) {
    const std::size_t nk = key_x.size(), np = line_x.size();
    if (nk < 2 || np == 0) return 0.0;
    std::vector<std::size_t> order(nk);
    std::iota(order.begin(), order.end(), 0);
    // The path runs from the highest y to the lowest, with ties going to the smaller x, whatever
    // order the keys arrive in; special_points() sorts by x instead.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t i, std::size_t j) {
        return key_y[i] > key_y[j] || (key_y[i] == key_y[j] && key_x[i] < key_x[j]);
    });
    double total = 0.0;
    for (std::size_t p = 0; p < np; ++p) {
        const double px = line_x[p], py = line_y[p];
        double nearest = std::numeric_limits<double>::infinity();
        for (std::size_t s = 0; s + 1 < nk; ++s) {
            const double x1 = key_x[order[s]], y1 = key_y[order[s]];
            const double x2 = key_x[order[s + 1]], y2 = key_y[order[s + 1]];
            const double len = std::sqrt((x2 - x1) * (x2 - x1) + (y2 - y1) * (y2 - y1));
            // Coincident keys form no segment, and the projection below would divide by zero.
            if (len < 1e-6) continue;
            double t = ((px - x1) * (x2 - x1) + (py - y1) * (y2 - y1)) / (len * len);
            // Clamping measures to an end point when the projection falls outside the segment. For
            // (0, 0) to (10, 0) and the point (12, 3), t goes from 1.2 to 1 and the distance is
            // sqrt(4 + 9), about 3.61.
            t = std::max(0.0, std::min(1.0, t));
            const double qx = x1 + t * (x2 - x1), qy = y1 + t * (y2 - y1);
            nearest = std::min(nearest, std::sqrt((px - qx) * (px - qx) + (py - qy) * (py - qy)));
        }
        if (std::isfinite(nearest)) total += nearest;
    }
    const double avg = total / static_cast<double>(np);
    const double dx = *std::max_element(line_x.begin(), line_x.end()) - *std::min_element(line_x.begin(), line_x.end());
    const double dy = *std::max_element(line_y.begin(), line_y.end()) - *std::min_element(line_y.begin(), line_y.end());
    const double diag = std::sqrt(dx * dx + dy * dy);
    if (diag < 1e-6) return 1.0;
    return std::max(0.0, 1.0 - avg / diag);
}

}  // namespace vantrel::powershift

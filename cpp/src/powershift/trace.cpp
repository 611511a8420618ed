/*
 * Traces a line through a grid of points, one column per row, and sorts its shape into class 1
 * (one column throughout), 2 (two runs joined across a turn) or 3 (a run continued along a slanted
 * line). cluster_points drives it: process_downward follows the line from the first row to its
 * turn, process_upward follows it back from the last row, and connect_segments chooses between
 * classes 2 and 3. Points carry the index they were read from, or -1 where a column was filled in,
 * so edits reach only real samples.
 */
#include "vantrel/powershift/trace.hpp"

#include <cmath>

#include "vantrel/common/errors.hpp"

namespace vantrel::powershift {

namespace {

// The span accessors below index both arrays without a bounds check, so each entry point that
// reads them calls this first.
void require_same_length(std::span<const long long> xs, std::span<const long long> ys) {
    if (xs.size() != ys.size()) throw ValueError("point rows and columns must have the same length");
}

PointRef at(std::span<const long long> xs, std::span<const long long> ys, long long i) {
    const auto k = static_cast<std::size_t>(i);
    return {i, {xs[k], ys[k]}};
}

}  // namespace

Downward process_downward(std::span<const long long> xs, std::vector<long long>& ys) {
    require_same_length(xs, ys);
    Downward out;
    const auto m = static_cast<long long>(xs.size());
    if (m == 0) return out;
    const auto y = [&ys](long long i) { return ys[static_cast<std::size_t>(i)]; };
    out.run.push_back(at(xs, ys, 0));
    long long i = 1;
    while (i < m) {
        const long long current = y(i);
        const long long prev = out.run.back().p.y;
        // Comparison is always with the last accepted column, so a filled excursion counts as part
        // of the line.
        if (current == prev) {
            out.run.push_back(at(xs, ys, i++));
            continue;
        }
        const long long diff1 = current - prev;
        long long j = i;
        while (j < m && y(j) == current) ++j;
        bool second_move_direct = true;
        if (j < m) {
            const long long back = y(j);
            long long k = j;
            while (k < m && y(k) == back) ++k;
            // Columns 5 5 7 7 5 become a run of five points at 5, the two middle ones marked -1;
            // ys itself keeps the 7s.
            if (back == prev) {
                // The excursion returns: it was noise around the line's column.
                for (long long t = i; t < j; ++t) out.run.push_back({-1, {xs[static_cast<std::size_t>(t)], prev}});
                for (long long t = j; t < k; ++t) out.run.push_back(at(xs, ys, t));
                i = k;
                continue;
            }
            const long long diff2 = back - current, diff3 = back - prev;
            // The second move is indirect only if it reverses and overshoots the line's column.
            // From 5 to 3 to 6 the differences are -2, 3 and 1, both products are negative, and
            // the turn counts as right although the first step went left; 5 to 3 to 4 stays left.
            if (diff2 * diff1 < 0 && diff3 * diff1 < 0) second_move_direct = false;
        } else {
            // A last step that never comes back: the shorter part joins the longer.
            const long long down_y = out.run.back().p.y;
            const long long top_y = y(m - 1);
            // Columns 5 5 5 7 give a run of 3 against a tail of 1, so the 7 becomes 5 in the
            // caller's ys; a tie also favours the run. No direction is set here, which leaves a
            // single column for class 1.
            if (static_cast<long long>(out.run.size()) >= j - i) {
                for (long long t = i; t < j; ++t) ys[static_cast<std::size_t>(t)] = down_y;
            } else {
                for (PointRef& r : out.run) {
                    r.p.y = top_y;
                    // Filled points have no sample behind them, and the check keeps -1 from being
                    // used as an index.
                    if (r.source >= 0) ys[static_cast<std::size_t>(r.source)] = top_y;
                }
            }
            for (long long t = i; t < j; ++t) out.run.push_back(at(xs, ys, t));
            break;
        }
        if (diff1 < 0)
            out.direction = second_move_direct ? Turn::left : Turn::right;
        else
            out.direction = second_move_direct ? Turn::right : Turn::left;
        out.turn_idx = i;
        break;
    }
    return out;
}

// Mirrors process_downward from the last row, but only extends the run: a step that does not come
// back to the same column ends it, and ys is left unchanged. The result is therefore ordered from
// last row to first.
std::vector<PointRef> process_upward(std::span<const long long> xs, std::span<const long long> ys) {
    require_same_length(xs, ys);
    std::vector<PointRef> top;
    const auto m = static_cast<long long>(xs.size());
    if (m == 0) return top;
    const auto y = [&ys](long long i) { return ys[static_cast<std::size_t>(i)]; };
    top.push_back(at(xs, ys, m - 1));
    long long i = m - 2;
    while (i >= 0) {
        const long long current = y(i);
        const long long prev = top.back().p.y;
        if (current == prev) {
            top.push_back(at(xs, ys, i--));
            continue;
        }
        long long j = i;
        while (j >= 0 && y(j) == current) --j;
        // j < 0 must be tested first, since the plateau may reach row 0 and leave nothing to read.
        if (j < 0 || y(j) != prev) break;
        long long k = j;
        while (k >= 0 && y(k) == y(j)) --k;
        for (long long t = i; t > j; --t) top.push_back({-1, {xs[static_cast<std::size_t>(t)], prev}});
        for (long long t = j; t > k; --t) top.push_back(at(xs, ys, t));
        i = k;
    }
    return top;
}

Joined connect_segments(std::span<const PointRef> down, std::span<const PointRef> top, Turn direction,
                        GridPoint turn_point, std::size_t powers, std::size_t freqs) {
    if (down.empty() || top.empty()) throw ValueError("both traced runs must hold points");
    const GridPoint down_last = down.back().p;
    const GridPoint top_last = top.back().p;
    Joined out;
    out.path.assign(down.begin(), down.end());
    // Any direction other than left is handled as right, so the caller has to filter out none
    // beforehand.
    const bool on_turn_side = direction == Turn::left ? top_last.y < down_last.y : top_last.y > down_last.y;
    if (on_turn_side) {
        // Reversed because top starts at the last row, while the path continues onward from down's
        // end.
        for (auto it = top.rbegin(); it != top.rend(); ++it) out.path.push_back(*it);
        out.class_num = 2;
        out.keypoints = {top.front(), top.back(), down.back(), down.front()};
        return out;
    }
    // Cast before subtracting, so that zero powers gives -1 and an empty loop instead of an
    // unsigned wrap.
    const long long max_row = static_cast<long long>(powers) - 1;
    const long long max_col = static_cast<long long>(freqs) - 1;
    const long long dy = down_last.y - turn_point.y;
    const long long dx = down_last.x - turn_point.x;
    if (dx != 0) {
        // Columns per row: with the run ending at row 4, column 10 and the turn at row 5, column
        // 8, the slope is 2 / -1 = -2, so rows 5 and 6 get columns 8 and 6.
        const double slope = static_cast<double>(dy) / static_cast<double>(dx);
        for (long long row = down_last.x + 1; row <= max_row; ++row) {
            const double col = static_cast<double>(down_last.y) + slope * static_cast<double>(row - down_last.x);
            const double rounded = std::nearbyint(col);  // halves to even
            // A straight line that has left the grid does not re-enter it, so later rows need no
            // test.
            if (!(rounded >= 0.0 && rounded <= static_cast<double>(max_col))) break;
            out.path.push_back({-1, {row, static_cast<long long>(rounded)}});
        }
    } else {
        for (long long row = down_last.x + 1; row <= max_row; ++row) out.path.push_back({-1, {row, down_last.y}});
    }
    out.class_num = 3;
    // If no row was added, path.back() is the run's own end and the first two keypoints coincide.
    out.keypoints = {out.path.back(), down.back(), down.front()};
    return out;
}

Clustered cluster_points(std::span<const long long> xs, std::vector<long long>& ys, std::size_t powers,
                         std::size_t freqs) {
    Clustered out;
    const Downward down = process_downward(xs, ys);
    if (down.run.empty()) return out;
    if (down.direction == Turn::none || down.turn_idx == -1) {
        out.class_num = 1;
        out.keypoints = {down.run.back(), down.run.front()};
        return out;
    }
    const std::vector<PointRef> top = process_upward(xs, ys);
    const auto t = static_cast<std::size_t>(down.turn_idx);
    // Only the class and keypoints are passed on; the joined path is dropped here.
    Joined joined = connect_segments(down.run, top, down.direction, {xs[t], ys[t]}, powers, freqs);
    out.class_num = joined.class_num;
    out.keypoints = std::move(joined.keypoints);
    return out;
}

}  // namespace vantrel::powershift

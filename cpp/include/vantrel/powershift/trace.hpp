#pragma once
// Tracing of dip points (power row x, frequency column y) into vertical runs
// and classification of the resulting line.
//
// The caller keeps the point objects; these routines work on their
// coordinates and answer with references: an entry whose `source` is an
// index into the caller's list stands for that very point, `source` == -1
// for a point made here. Column changes made in place are reported through
// the `ys` vector the caller passes in.
#include <cstddef>
#include <span>
#include <vector>

namespace vantrel::powershift {

struct GridPoint {
    long long x = 0;
    long long y = 0;
};

struct PointRef {
    long long source = -1;  // index into the caller's list, -1 for a new point
    GridPoint p;
};

enum class Turn { none, left, right };

struct Downward {
    std::vector<PointRef> run;  // vpoints_down, increasing rows
    Turn direction = Turn::none;
    long long turn_idx = -1;  // index of the first point of the turning excursion
};

// Follows the points (sorted by row) from the first one: excursions that
// come back to the column are replaced by new points on it, an excursion
// that reaches the end is merged (the shorter part takes the longer part's
// column, ties to the traced part; written into ys in place), and the first
// excursion followed by a run on a third column ends the trace as a turn.
// xs and ys must have the same length (ValueError).
Downward process_downward(std::span<const long long> xs, std::vector<long long>& ys);

// The same from the last point toward the first, without merge or
// direction: the trace stops at the first excursion that does not return.
std::vector<PointRef> process_upward(std::span<const long long> xs, std::span<const long long> ys);

// Joins the lower run and the upper run. When the upper run's lowest-row
// point lies on the side of the turn (strictly), the line is class 2 with
// the key points [first of top, last of top, last of down, first of down];
// otherwise class 3: the lower run is extended row by row to the last power
// row along the line through its last point and `turn_point` (columns
// rounded half to even, stopping at the first column outside
// 0 .. freqs - 1), and the key points are [last of path, last of down,
// first of down]. References keep the `source` of the runs' entries.
// Throws ValueError for an empty run.
struct Joined {
    std::vector<PointRef> path;
    int class_num = 0;
    std::vector<PointRef> keypoints;
};
Joined connect_segments(std::span<const PointRef> down, std::span<const PointRef> top, Turn direction,
                        GridPoint turn_point, std::size_t powers, std::size_t freqs);

// Class and key points of points already sorted by row: no points give 5,
// a trace without a turn gives 1 with [last, first] of the lower run, a turn
// gives the class of connect_segments. Column merges are written into ys.
struct Clustered {
    int class_num = 5;
    std::vector<PointRef> keypoints;
};
Clustered cluster_points(std::span<const long long> xs, std::vector<long long>& ys, std::size_t powers,
                         std::size_t freqs);

}  // namespace vantrel::powershift

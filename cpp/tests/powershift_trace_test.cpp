/*
 * Follows a line given as one column per row and checks how it is split into a lower run, a turn
 * and an upper run, then joined again into a class and key points. process_downward works from the
 * first row and may rewrite the caller's columns, while process_upward works back from the last.
 * cluster_points gives the combined result, and connect_segments is also tested alone.
 */
#include <gtest/gtest.h>

#include <vector>

#include "vantrel/common/errors.hpp"
#include "vantrel/powershift/trace.hpp"

namespace ps = vantrel::powershift;
using L = std::vector<long long>;

namespace {

L rows_of(std::size_t n) {
    L xs(n);
    for (std::size_t i = 0; i < n; ++i) xs[i] = static_cast<long long>(i);
    return xs;
}

L cols(const std::vector<ps::PointRef>& refs) {
    L out;
    for (const auto& r : refs) out.push_back(r.p.y);
    return out;
}

}  // namespace

TEST(PowershiftTrace, DownwardRepairMergeAndTurn) {
    struct Case {
        L ys;
        // run holds the columns of the returned lower run; ys_after is what the caller's vector
        // holds after the call.
        L run, ys_after;
        ps::Turn turn;
        long long turn_idx;
    };
    // A single 12 among tens is replaced in the run, but ys keeps it. Two tens before three
    // twelves are too short a start and are merged, which does rewrite ys. In the last two cases
    // the line leaves column 10 at index 5; the turn is left when it later settles at 8, although
    // its first step went up to 12.
    const std::vector<Case> cases = {
        {{}, {}, {}, ps::Turn::none, -1},
        {{10, 10, 10, 12, 10, 10}, {10, 10, 10, 10, 10, 10}, {10, 10, 10, 12, 10, 10}, ps::Turn::none, -1},
        {{10, 10, 12, 12, 12}, {12, 12, 12, 12, 12}, {12, 12, 12, 12, 12}, ps::Turn::none, -1},
        {{10, 10, 10, 10, 10, 12, 12, 14, 14, 14}, {10, 10, 10, 10, 10}, {10, 10, 10, 10, 10, 12, 12, 14, 14, 14},
         ps::Turn::right, 5},
        {{10, 10, 10, 10, 10, 12, 12, 8, 8, 8}, {10, 10, 10, 10, 10}, {10, 10, 10, 10, 10, 12, 12, 8, 8, 8},
         ps::Turn::left, 5},
    };
    for (const Case& c : cases) {
        // A fresh copy, since the call may change its argument and the table is const.
        L ys = c.ys;
        const ps::Downward d = ps::process_downward(rows_of(ys.size()), ys);
        EXPECT_EQ(cols(d.run), c.run);
        EXPECT_EQ(ys, c.ys_after);
        EXPECT_EQ(d.direction, c.turn);
        EXPECT_EQ(d.turn_idx, c.turn_idx);
    }
    L ys = {10, 10, 10, 12, 10, 10};
    const ps::Downward d = ps::process_downward(rows_of(6), ys);
    EXPECT_EQ(d.run[3].source, -1);  // a new point stands in for the excursion
    EXPECT_EQ(d.run[4].source, 4);
    L short_ys = {1};
    EXPECT_THROW(ps::process_downward(rows_of(2), short_ys), vantrel::ValueError);
}

TEST(PowershiftTrace, UpwardStopsAtTheFirstRealTurn) {
    const L ys = {10, 10, 12, 14, 12, 12};
    const auto top = ps::process_upward(rows_of(ys.size()), ys);
    // Read from row 5 downwards: 12, 12, a new 12 in place of the lone 14 at row 3, then 12 at row
    // 2. The tens at rows 1 and 0 end the walk.
    EXPECT_EQ(cols(top), (L{12, 12, 12, 12}));
    EXPECT_EQ(top[2].source, -1);
    EXPECT_EQ(top[2].p.x, 3);
    EXPECT_EQ(top[3].source, 2);
}

TEST(PowershiftTrace, Classes) {
    struct Case {
        L ys;
        std::size_t powers, freqs;
        int cls;
        // Expected (row, column) pairs, from the highest row down to row 0.
        std::vector<std::pair<long long, long long>> keys;
    };
    // Class 3 extends the line from the run's end through the turn. From (4, 10) to (5, 12) is two
    // columns per row, which reaches (9, 20) at the last row. With 15 columns it stops at (6, 14).
    // With 13 columns and a turn at column 13 the first step already leaves the grid, so the end
    // point stays at (4, 10) and appears twice.
    const std::vector<Case> cases = {
        {{}, 5, 30, 5, {}},
        {{10, 10, 10, 10}, 4, 30, 1, {{3, 10}, {0, 10}}},
        {{10, 10, 10, 10, 10, 12, 12, 14, 14, 14}, 10, 30, 2, {{9, 14}, {7, 14}, {4, 10}, {0, 10}}},
        {{10, 10, 10, 10, 10, 12, 12, 13, 13, 9}, 10, 30, 3, {{9, 20}, {4, 10}, {0, 10}}},
        {{10, 10, 10, 10, 10, 12, 12, 13, 13, 9}, 10, 15, 3, {{6, 14}, {4, 10}, {0, 10}}},
        {{10, 10, 10, 10, 10, 13, 13, 14, 14, 9}, 10, 13, 3, {{4, 10}, {4, 10}, {0, 10}}},
    };
    for (const Case& c : cases) {
        L ys = c.ys;
        const ps::Clustered r = ps::cluster_points(rows_of(ys.size()), ys, c.powers, c.freqs);
        EXPECT_EQ(r.class_num, c.cls);
        ASSERT_EQ(r.keypoints.size(), c.keys.size());
        for (std::size_t i = 0; i < c.keys.size(); ++i) {
            EXPECT_EQ(r.keypoints[i].p.x, c.keys[i].first);
            EXPECT_EQ(r.keypoints[i].p.y, c.keys[i].second);
        }
    }
    // Straight continuation when the turn lies in the same row as the run's end.
    const std::vector<ps::PointRef> down = {{0, {0, 5}}, {1, {1, 5}}};
    const std::vector<ps::PointRef> top = {{3, {3, 2}}};
    // The turn at row 1 is in the row where the run ends, so no slope can be formed. The column
    // stays at 5 through rows 2 and 3, giving four points.
    const ps::Joined j = ps::connect_segments(down, top, ps::Turn::right, {1, 7}, 4, 10);
    EXPECT_EQ(j.class_num, 3);
    EXPECT_EQ(j.path.size(), 4u);
    EXPECT_EQ(j.path.back().p.y, 5);
    // An empty lower run has no end to connect from.
    EXPECT_THROW(ps::connect_segments({}, top, ps::Turn::left, {0, 0}, 4, 10), vantrel::ValueError);
}

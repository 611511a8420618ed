#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "vantrel/common/errors.hpp"
#include "vantrel/powershift/shift.hpp"
#include "vantrel/signal/stats.hpp"

namespace ps = vantrel::powershift;
using V = std::vector<double>;

TEST(PowershiftTrim, FlatEndRuns) {
    struct Case {
        V y;
        double ratio;
        std::size_t offset, count;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<Case> cases = {
        {{5, 5, 5, 3, 2, 7, 7}, 0, 3, 2},
        {{1, 2, 3}, 0, 0, 3},
        {{4, 4, 4, 4}, 0, 3, 1},
        {{9}, 0, 0, 1},
        {{}, 0, 0, 0},
        {{1, 1, 1, 1, 2, 3, 4, 5, 6, 7}, 0.5, 0, 10},
        {{1, 1, 1, 1, 1, 1, 2, 3, 4, 5}, 0.5, 6, 4},
        {{nan, nan, 1, 2}, 0, 0, 4},
        {{inf, inf, 1, 2, -inf, -inf}, 0, 0, 6},  // equal infinities differ by NaN
        {{inf, 1, 1}, 0, 0, 1},
        {{1, 1, 2, 3, 3}, 1e300, 0, 5},  // a run length beyond every integer type
        {{1, 1, 2, 3, 3}, -1e300, 2, 1},
    };
    for (const Case& c : cases) {
        const ps::Trim t = ps::trim_edges(c.y, c.ratio);
        EXPECT_EQ(t.offset, c.offset);
        EXPECT_EQ(t.count, c.count);
    }
    EXPECT_THROW(ps::trim_edges(V{1, 2}, nan), vantrel::ValueError);
    EXPECT_THROW(ps::trim_edges(V{1, 2}, inf), vantrel::ValueError);
}

TEST(PowershiftSmooth, KeepsLengthAndConstants) {
    for (std::size_t n : {1u, 15u, 16u, 40u}) {
        const V out = ps::smooth(V(n, 3.25));
        ASSERT_EQ(out.size(), n);
        for (double v : out) EXPECT_NEAR(v, 3.25, 1e-12);
    }
    EXPECT_THROW(ps::smooth(V{}), vantrel::IndexError);
}

TEST(PowershiftPhase, NonFiniteSpreadsAlongPowerThenBecomesZero) {
    // Two powers x three frequencies; the NaN at power 0 of frequency 1 makes
    // that frequency's whole series zero before the line is removed.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const V phi = {0.1, nan, 0.3, 0.2, 0.5, 0.9};
    const V out = ps::prepare_phase(phi, 2, 3);
    EXPECT_DOUBLE_EQ(out[1], 0.0);
    EXPECT_DOUBLE_EQ(out[4], 0.0);
    EXPECT_NEAR(out[0], 0.0, 1e-15);  // two points lie on their line
    EXPECT_THROW(ps::prepare_phase(phi, 3, 3), vantrel::ValueError);
}

TEST(PowershiftScore, AcceptanceAndFlatWindow) {
    const V unit_x = {0, 0.5, 1};
    // Amplitude range exactly 10 fails; 30 passes.
    EXPECT_FALSE(ps::score_dip(V{10, 0, 10}, V{1, 0, -1}, 1, V{1, 0.5, 0}, unit_x));
    const auto conf = ps::score_dip(V{30, 0, 30}, V{1, 0, -1}, 1, V{1, 0.5, 0}, unit_x);
    ASSERT_TRUE(conf);
    const double h = vantrel::signal::logistic(1.0, 10, 0.3);
    EXPECT_NEAR(*conf, h * h * std::exp(-45.0 * 45.0 / 5000.0), 1e-12);
    // Equal phases in the window: NaN cut, scored as a flat slope.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const auto flat = ps::score_dip(V{30, 20, 0, 20, 30}, V{2, 0, 0, 0, 2}, 2, V{nan, nan, nan}, unit_x);
    ASSERT_TRUE(flat);
    EXPECT_NEAR(*flat, h * h * std::exp(-90.0 * 90.0 / 5000.0), 1e-12);
    EXPECT_THROW(ps::score_dip(V{1, 2}, V{1, 2, 3}, 1, unit_x, unit_x), vantrel::ValueError);
    EXPECT_THROW(ps::score_dip(V{1, 0, 1}, V{1, 0, 1}, 2, unit_x, unit_x), vantrel::ValueError);
}

TEST(PowershiftDips, OneDipPerRowInUntrimmedColumns) {
    // Two power rows of 40 frequencies with a dip at column 20 (row 0) and
    // 25 (row 1); leading flat samples shift the trimmed index back.
    const std::size_t nf = 40;
    V freq(nf), amp(2 * nf), phase(2 * nf);
    for (std::size_t i = 0; i < nf; ++i) freq[i] = 7e9 + 1e5 * static_cast<double>(i);
    for (std::size_t j = 0; j < 2; ++j) {
        const double c = j == 0 ? 20.0 : 25.0;
        for (std::size_t i = 0; i < nf; ++i) {
            const double u = (static_cast<double>(i) - c) / 2.0;
            amp[j * nf + i] = 100.0 - 80.0 / (1.0 + u * u);
            phase[j * nf + i] = std::atan(u) * (j == 0 ? 1.0 : -1.0);
        }
        for (std::size_t i = 0; i < 4; ++i) amp[j * nf + i] = amp[j * nf + 4];
    }
    const ps::Dips d = ps::detect_dips(freq, amp, phase, 2);
    ASSERT_EQ(d.rows.size(), 2u);
    EXPECT_EQ(d.cols[0], 20);
    EXPECT_EQ(d.cols[1], 25);
    EXPECT_THROW(ps::detect_dips(freq, amp, phase, 3), vantrel::ValueError);
    EXPECT_TRUE(ps::detect_dips(freq, V{}, V{}, 0).rows.empty());
}

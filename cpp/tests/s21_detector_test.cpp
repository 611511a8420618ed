/*
 * Checks edge trimming, phase preparation, smoothing and scoring in the single and multi detectors
 * on synthetic sweeps whose dip position is known. A sweep goes through prepare, a View joins the
 * resulting arrays with the matching stretch of raw x and amplitude, and score returns the dips it
 * finds there. Calls that take a Workspace and an output object must equal calls that start from
 * nothing, because memory and guesses left in the workspace may change the work done but not the
 * result. Sweeps prepared two at a time are held to the same standard.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <numbers>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "vantrel/common/errors.hpp"
#include "vantrel/s21/multi.hpp"
#include "vantrel/s21/prepare.hpp"
#include "vantrel/s21/single.hpp"
#include "vantrel/signal/filter.hpp"

namespace s21 = vantrel::s21;
using V = std::vector<double>;

namespace {

// A noiseless sweep: Lorentzian dip at `centre` with an arctangent phase
// step through it, on a slow phase ramp.
struct Sweep {
    // The three vectors hold one entry per sample and have equal lengths. The sample index is also
    // the unit in which lorentzian takes its centre and width.
    V x, amp, phi;
};

// Width is the full width at half depth, in samples. With centre 200 and width 12, sample 206
// gives u = 1, so the dip is 0.8 / 2 = 0.4 deep there against 0.8 at sample 200, and the phase has
// gone half of the way from its centre value towards pi / 2.
Sweep lorentzian(std::size_t n, double centre, double width) {
    Sweep s;
    for (std::size_t i = 0; i < n; ++i) {
        const double u = 2.0 * (static_cast<double>(i) - centre) / width;
        // Start and step are whole numbers far below 2^53, so each x is exact and strictly rising;
        // sample 200 lies at 6.004e9.
        s.x.push_back(6e9 + 2e4 * static_cast<double>(i));
        // A faint ripple keeps the flanks from being exactly flat.
        s.amp.push_back(1.0 - 0.8 / (1.0 + u * u) + 1e-3 * std::sin(0.37 * static_cast<double>(i)));
        s.phi.push_back(std::atan(u) - 0.01 * static_cast<double>(i));
    }
    s.phi = s21::prepare_phase(s.phi);
    return s;
}

// Both detectors' Prepared share these members: equal, value for value.
template <class Prepared>
void expect_same_prepared(const Prepared& got, const Prepared& want, std::size_t k) {
    // k only labels a failure: callers pass a sweep length, a case number or a sweep index.
    EXPECT_EQ(got.trim.start, want.trim.start) << k;
    EXPECT_EQ(got.trim.stop, want.trim.stop) << k;
    // The first element is spelled std::pair to fix the list's element type, which the bare braces
    // after it convert to. The comparison is exact, and a NaN is unequal even to itself, so this
    // helper suits only sweeps whose amplitude varies.
    for (const auto& [g, w] : {std::pair{&got.x_norm, &want.x_norm}, {&got.amp_norm, &want.amp_norm},
                               {&got.phi_norm, &want.phi_norm}, {&got.amp_smooth, &want.amp_smooth},
                               {&got.phi_smooth, &want.phi_smooth}, {&got.amp_smooth_norm, &want.amp_smooth_norm},
                               {&got.phi_smooth_norm, &want.phi_smooth_norm}})
        EXPECT_EQ(*g, *w) << k;
}

}  // namespace

TEST(S21Trim, ThresholdOfTheLeadingAndTrailingRuns) {
    V y(100);
    for (std::size_t i = 0; i < y.size(); ++i) y[i] = static_cast<double>(i);
    V lead = y;
    // An edge run is cut when it is longer than ratio times the length, here 0.1 * 100 = 10
    // samples. Eleven equal samples exceed that and go; the last sample is a run of one and stays,
    // so stop remains 100.
    for (int i = 0; i < 11; ++i) lead[i] = -1.0;
    auto t = s21::trim_flat_edges(lead, 0.1);
    EXPECT_EQ(t.start, 11u);
    EXPECT_EQ(t.stop, 100u);
    // Ten equal samples reach the limit without passing it, so nothing is cut.
    for (int i = 0; i < 10; ++i) y[i] = -1.0;
    t = s21::trim_flat_edges(y, 0.1);
    EXPECT_EQ(t.start, 0u);
    // The limit is now 0.1 * 5 = 0.5, so even a run of one sample is too long and each end loses
    // one.
    t = s21::trim_flat_edges(V{1, 2, 3, 4, 5}, 0.1);
    EXPECT_EQ(t.start, 1u);
    EXPECT_EQ(t.stop, 4u);
    // Each end would again lose one sample, giving start 1 and stop 1. The whole input is kept
    // instead of an empty range.
    t = s21::trim_flat_edges(V{1, 2}, 0.1);  // the cuts cross
    EXPECT_EQ(t.start, 0u);
    EXPECT_EQ(t.stop, 2u);
}

TEST(S21Trim, RatiosBeyondAnyIntegerAreRefusedOrCutNothing) {
    // Both edge runs are three samples long, so a small ratio would cut them, and the untouched
    // result below is due to the ratio alone.
    const V flat_ends{1, 1, 1, 2, 3, 4, 4, 4};
    EXPECT_THROW(s21::trim_flat_edges(flat_ends, std::nan("")), vantrel::ValueError);
    EXPECT_THROW(s21::trim_flat_edges(flat_ends, HUGE_VAL), vantrel::ValueError);
    // This ratio is finite, but a limit of 1e300 * 8 samples fits no integer type, and converting
    // it would be undefined behaviour. No run can be that long, so nothing is cut.
    const auto t = s21::trim_flat_edges(flat_ends, 1e300);
    EXPECT_EQ(t.start, 0u);
    EXPECT_EQ(t.stop, flat_ends.size());
}

TEST(S21Prepare, NonFiniteSamplesOnlyZeroThemselves) {
    V phi(50);
    for (std::size_t i = 0; i < phi.size(); ++i) phi[i] = 0.1 * static_cast<double>(i);
    // Both samples sit inside the ramp. Left in, a NaN or infinity would spread through a line fit
    // to the whole output, which is why all 50 results are checked for being finite.
    phi[10] = NAN;
    phi[20] = -INFINITY;
    const auto out = s21::prepare_phase(phi);
    for (double v : out) EXPECT_TRUE(std::isfinite(v));
    // Away from the two zeroed samples the ramp is removed, not flattened to a constant.
    EXPECT_NE(out[30], out[40]);
}

TEST(S21Lowpass, ShortInputsKeepTheirLength) {
    // A constant passes a filter of unit gain unchanged, so a value other than 1.5 would come from
    // the lengthening of short inputs or from cutting them back.
    for (std::size_t n : {1u, 2u, 15u, 16u, 17u}) {
        V y(n, 1.5);
        const auto out = vantrel::signal::lowpass_padded(y, 0.1);
        ASSERT_EQ(out.size(), n);
        for (double v : out) EXPECT_NEAR(v, 1.5, 1e-9);
    }
    // There is no sample to extend from, and this is reported as an IndexError, not the ValueError
    // that a bad cutoff gives.
    EXPECT_THROW(vantrel::signal::lowpass_padded(V{}, 0.1), vantrel::IndexError);
}

TEST(S21Smoothing, CutoffLaws) {
    // A flat channel has no minima to count, so this pins the cutoff for a count of zero at a
    // length of 60: just below 0.4.
    const V flat(60, 0.0);
    auto m = s21::multi::adaptive_smooth(flat, flat, 60);
    EXPECT_EQ(m.count, 0u);
    EXPECT_DOUBLE_EQ(m.cutoff, 0.39999766521365115);
    V s(50);
    // The values climb from 0 to sin(1) without turning, so this channel has no interior minimum
    // either.
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = std::sin(static_cast<double>(i) / 49.0);
    auto a50 = s21::single::adaptive_smooth(s, s, 50, s21::single::Channel::amplitude);
    // Dropping the last sample keeps both vectors in step with the length argument of 49.
    auto p49 = s21::single::adaptive_smooth(V(s.begin(), s.end() - 1), V(s.begin(), s.end() - 1), 49,
                                            s21::single::Channel::phase);
    // Together the two bounds put cutoff1 strictly below 0.1, but by less than 2e-5: a limit that
    // is approached and not reached.
    EXPECT_LT(0.1 - a50.cutoff1, 2e-5);
    EXPECT_GT(0.1 - a50.cutoff1, 0.0);
    EXPECT_NEAR(p49.cutoff2, 0.4, 1e-5);
    EXPECT_EQ(a50.y.size(), 50u);
}

TEST(S21Detectors, FindTheDipOfACleanSweep) {
    const Sweep sw = lorentzian(401, 200.0, 12.0);
    const auto sp = s21::single::prepare(sw.x, sw.amp, sw.phi);
    // The View below pairs the untrimmed sw.x and sw.amp with the prepared arrays. A start other
    // than 0 would shift one against the other, so the test stops here in that case.
    ASSERT_EQ(sp.trim.start, 0u);
    const s21::single::View sv{sw.x, sw.amp, 0, sp.amp_norm, sp.x_norm, sp.amp_smooth, sp.amp_smooth_norm,
                               sp.phi_smooth_norm};
    const auto one = s21::single::score(sv);
    // This has to be an ASSERT, since reading element 0 of an empty result is undefined behaviour.
    ASSERT_EQ(one.index.size(), 1u);
    EXPECT_NEAR(static_cast<double>(one.index[0]), 200.0, 1.0);
    EXPECT_GT(one.confidence[0], 0.5);
    EXPECT_LT(one.confidence[0], 1.0);
    // The reported frequency is the x value of the dip's own sample and not an interpolated one,
    // hence the exact comparison.
    EXPECT_EQ(one.frequency[0], sw.x[static_cast<std::size_t>(one.index[0])]);

    const auto mp = s21::multi::prepare(sw.x, sw.amp, sw.phi);
    const s21::multi::View mv{sw.x, sw.amp, 0, mp.x_norm, mp.amp_norm, mp.phi_norm, mp.amp_smooth,
                              mp.amp_smooth_norm, mp.phi_smooth_norm};
    const auto many = s21::multi::score(mv);
    ASSERT_EQ(many.index.size(), 1u);
    EXPECT_NEAR(static_cast<double>(many.index[0]), 200.0, 1.0);
}

TEST(S21Prepare, ReusedWorkspaceAndArraysGiveTheFreshResult) {
    // Long, short (below the 16-sample filter extension), trimmed and long
    // again: each construction and scoring into memory left by the last one.
    // Runs of the same sweep make the single detector guess its second
    // smoothing from the last sweep's counts: right within a run, wrong
    // (then run again) on the next sweep, or not taken at all.
    std::vector<Sweep> distinct{lorentzian(901, 300.0, 20.0), lorentzian(12, 6.0, 3.0), lorentzian(300, 150.0, 9.0),
                                lorentzian(1000, 700.0, 30.0)};
    // Copying sample 60 over the front makes a long flat run, which gives the list a sweep whose
    // trim does not start at 0.
    for (std::size_t i = 0; i < 60; ++i) distinct[2].amp[i] = distinct[2].amp[60];
    // Ripples deep enough to survive the first smoothing as sharp minima of their own.
    distinct.push_back(lorentzian(1000, 700.0, 30.0));
    for (std::size_t i = 0; i < 1000; ++i) distinct[4].amp[i] += 0.05 * std::sin(0.09 * static_cast<double>(i));
    std::vector<Sweep> sweeps;
    // The end of the list, 4, 3, 1, goes from the rippled sweep to a plain one of the same length
    // and then to the shortest, with no repeat in between for a guess to settle.
    for (std::size_t k : {0, 0, 0, 1, 1, 1, 2, 2, 2, 0, 3, 3, 3, 4, 4, 4, 3, 1})
        sweeps.push_back(distinct[k]);
    const auto expect_same_dips = [](const s21::Dips& got, const s21::Dips& want, std::size_t n) {
        EXPECT_EQ(got.index, want.index) << n;
        EXPECT_EQ(got.confidence, want.confidence) << n;
    };
    // The prepared arrays begin at trim.start, so the raw x and amplitude are cut to the same
    // stretch. The spans point into sw, which has to outlive them.
    const auto trimmed = [](const Sweep& sw, s21::EdgeTrim t) {
        const std::size_t len = t.stop - t.start;
        return std::pair{std::span<const double>(sw.x).subspan(t.start, len),
                         std::span<const double>(sw.amp).subspan(t.start, len)};
    };
    // These three live across the whole loop. Declared inside it, they would be fresh for each
    // sweep and the comparison would prove nothing about reuse.
    s21::Workspace work;
    s21::single::Prepared sp;
    s21::multi::Prepared mp;
    for (const Sweep& sw : sweeps) {
        s21::single::prepare(sw.x, sw.amp, sw.phi, work, sp);
        const auto fresh = s21::single::prepare(sw.x, sw.amp, sw.phi);
        expect_same_prepared(sp, fresh, sw.x.size());
        EXPECT_EQ(sp.amp_minima, fresh.amp_minima);
        const auto [tx, tamp] = trimmed(sw, sp.trim);
        const s21::single::View sv{tx, tamp, 0, sp.amp_norm, sp.x_norm, sp.amp_smooth, sp.amp_smooth_norm,
                                   sp.phi_smooth_norm};
        // The 1e-5 and the empty finder are spelled out only because the workspace comes after
        // them in the argument list; the short call must give the same dips.
        expect_same_dips(s21::single::score(sv, 1e-5, {}, work), s21::single::score(sv), sw.x.size());

        s21::multi::prepare(sw.x, sw.amp, sw.phi, work, mp);
        expect_same_prepared(mp, s21::multi::prepare(sw.x, sw.amp, sw.phi), sw.x.size());
        const auto [mx, mamp] = trimmed(sw, mp.trim);
        const s21::multi::View mv{mx, mamp, 0, mp.x_norm, mp.amp_norm, mp.phi_norm, mp.amp_smooth,
                                  mp.amp_smooth_norm, mp.phi_smooth_norm};
        expect_same_dips(s21::multi::score(mv, 1e-4, {}, work), s21::multi::score(mv), sw.x.size());
    }
}

TEST(S21Prepare, TwoSweepsSideBySideGiveEachAlone) {
    // Pairs of sweeps whose trimmed lengths agree (the same sweep twice, two
    // unlike ones, short ones below the 16-sample filter extension, one raw
    // length longer but trimmed to the other's) are prepared side by side
    // where four lanes run, bit for bit as alone; unlike lengths are left to
    // the caller.
    Sweep trimmed_to_239 = lorentzian(300, 150.0, 9.0);
    // Samples 0 to 60 become one run of 61 equal values. Cutting it leaves 300 - 61 = 239 samples,
    // the length of the sweep this one is paired with.
    for (std::size_t i = 0; i < 60; ++i) trimmed_to_239.amp[i] = trimmed_to_239.amp[60];
    Sweep rippled = lorentzian(1000, 400.0, 30.0);
    for (std::size_t i = 0; i < 1000; ++i) rippled.amp[i] += 0.05 * std::sin(0.09 * static_cast<double>(i));
    const struct {
        Sweep a, b;
        bool side_by_side;
    } cases[] = {
        {lorentzian(901, 300.0, 20.0), lorentzian(901, 300.0, 20.0), true},
        {lorentzian(1000, 700.0, 30.0), rippled, true},
        {lorentzian(12, 6.0, 3.0), lorentzian(12, 4.0, 1.0), true},
        {lorentzian(16, 6.0, 3.0), lorentzian(16, 9.0, 2.0), true},
        {lorentzian(4, 1.0, 1.0), lorentzian(4, 2.0, 1.0), true},  // two samples kept of each
        {trimmed_to_239, lorentzian(239, 100.0, 9.0), true},
        {lorentzian(901, 300.0, 20.0), lorentzian(1000, 700.0, 30.0), false},
        {lorentzian(17, 6.0, 3.0), lorentzian(16, 6.0, 3.0), false},
    };
    const bool wide = vantrel::signal::lowpass_two_sweeps_available();
    s21::Workspace work;  // shared by every case, as a record's qubits share it
    s21::single::Prepared sp[2];
    s21::multi::Prepared mp[2];
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        const Sweep* both[2] = {&cases[k].a, &cases[k].b};
        const auto trims = [&](double ratio) {
            return std::array{s21::trim_sweep(both[0]->x, both[0]->amp, both[0]->phi, ratio),
                              s21::trim_sweep(both[1]->x, both[1]->amp, both[1]->phi, ratio)};
        };
        // Each detector has a trim ratio of its own, so the same two sweeps are trimmed once for
        // each.
        const auto st = trims(s21::single::Prepared::trim_ratio), mt = trims(s21::multi::Prepared::trim_ratio);
        const s21::TrimmedSweep sin[2] = {st[0], st[1]}, min[2] = {mt[0], mt[1]};
        const bool single_two = s21::single::prepare_two(sin, work, sp);
        const bool multi_two = s21::multi::prepare_two(min, work, mp);
        // Without four lanes the expected answer is false in all eight cases; with them, the
        // trimmed lengths alone decide.
        EXPECT_EQ(single_two, wide && cases[k].side_by_side) << k;
        EXPECT_EQ(multi_two, single_two) << k;
        // A refused pair is left for the caller to prepare, so sp and mp may still hold an earlier
        // case's arrays and are not compared.
        if (!single_two) continue;
        for (int i = 0; i < 2; ++i) {
            const auto alone = s21::single::prepare(both[i]->x, both[i]->amp, both[i]->phi);
            expect_same_prepared(sp[i], alone, k);
            EXPECT_EQ(sp[i].amp_minima, alone.amp_minima) << k;
            expect_same_prepared(mp[i], s21::multi::prepare(both[i]->x, both[i]->amp, both[i]->phi), k);
        }
    }
}

TEST(S21Prepare, ARefusedPairCarriesItsSecondSweepOn) {
    // A record's way through four sweeps in one workspace: the first two trim
    // to unlike lengths, so the first is prepared alone and the second, from
    // the trim already made, pairs with the third (where four lanes run); the
    // fourth, alone, starts from the guess that pair left, which holds (the
    // pair's two sweeps are alike). Each as prepared alone, bit for bit.
    const Sweep sweeps[] = {lorentzian(901, 300.0, 20.0), lorentzian(1000, 700.0, 30.0),
                            lorentzian(1000, 700.0, 30.0), lorentzian(1000, 700.0, 30.0)};
    const bool wide = vantrel::signal::lowpass_two_sweeps_available();
    // The calls to prepare and prepare_two in this lambda are unqualified, so argument-dependent
    // lookup picks the single or the multi version from the namespace of Prepared. Qualifying them
    // would tie the lambda to one detector.
    const auto run = [&]<class Prepared>(Prepared (&p)[2]) {
        s21::Workspace work;
        const auto trim = [&](std::size_t i) {
            return s21::trim_sweep(sweeps[i].x, sweeps[i].amp, sweeps[i].phi, Prepared::trim_ratio);
        };
        // A workspace of its own offers no earlier sweep to guess from, which makes this the
        // reference result.
        const auto alone = [&](std::size_t i) {
            s21::Workspace own;
            Prepared fresh;
            prepare(sweeps[i].x, sweeps[i].amp, sweeps[i].phi, own, fresh);
            return fresh;
        };
        const s21::TrimmedSweep refused[2] = {trim(0), trim(1)};
        // The lengths alone rule this pair out, so both calls return false whether or not four
        // lanes run.
        EXPECT_FALSE(s21::side_by_side(refused));
        EXPECT_FALSE(prepare_two(refused, work, p));
        prepare(refused[0], work, p[0]);
        expect_same_prepared(p[0], alone(0), 0);
        const s21::TrimmedSweep next[2] = {refused[1], trim(2)};
        EXPECT_EQ(prepare_two(next, work, p), wide);
        // Without four lanes only sweep 1 is prepared at this point, so the loop below compares
        // p[0] and leaves p[1] out.
        if (!wide) prepare(next[0], work, p[0]);
        for (int i = 0; i < (wide ? 2 : 1); ++i) expect_same_prepared(p[i], alone(1 + i), 1 + i);
        // Only the single detector is asked about its guess. Without four lanes no pair has run,
        // and the check passes trivially.
        if constexpr (std::is_same_v<Prepared, s21::single::Prepared>) {
            EXPECT_TRUE(!wide || work.second_counts_held);
        }
        prepare(sweeps[3].x, sweeps[3].amp, sweeps[3].phi, work, p[0]);
        expect_same_prepared(p[0], alone(3), 3);
    };
    s21::single::Prepared sp[2];
    run(sp);
    s21::multi::Prepared mp[2];
    run(mp);
}

TEST(S21Detectors, SuppliedMinimumSearchDecidesTheAnchor) {
    const Sweep sw = lorentzian(401, 200.0, 12.0);
    const auto sp = s21::single::prepare(sw.x, sw.amp, sw.phi);
    const s21::single::View sv{sw.x, sw.amp, 0, sp.amp_norm, sp.x_norm, sp.amp_smooth, sp.amp_smooth_norm,
                               sp.phi_smooth_norm};
    const auto mp = s21::multi::prepare(sw.x, sw.amp, sw.phi);
    const s21::multi::View mv{sw.x, sw.amp, 0, mp.x_norm, mp.amp_norm, mp.phi_norm, mp.amp_smooth,
                              mp.amp_smooth_norm, mp.phi_smooth_norm};
    std::size_t calls = 0;
    // Positions are relative to the window received, and the two end samples are no candidates
    // because they lack a neighbour. Writing the bound as i + 1 < w.size() keeps an empty window
    // from wrapping size() - 1 round to a huge number.
    const s21::MinimaFinder strict = [&](std::span<const double> w) {
        ++calls;
        std::vector<long long> out;
        for (std::size_t i = 1; i + 1 < w.size(); ++i)
            if (w[i] < w[i - 1] && w[i] < w[i + 1]) out.push_back(static_cast<long long>(i));
        return out;
    };
    EXPECT_EQ(s21::single::score(sv, 1e-5, strict).index, s21::single::score(sv).index);
    EXPECT_EQ(s21::multi::score(mv, 1e-4, strict).index, s21::multi::score(mv).index);
    // Equal results alone could also mean that the supplied search was ignored; the count shows
    // that it was asked.
    EXPECT_GT(calls, 0u);
    // With no minimum there is no anchor, so the result is empty; the detectors do not fall back
    // on their own search.
    const s21::MinimaFinder none = [](std::span<const double>) { return std::vector<long long>{}; };
    EXPECT_TRUE(s21::single::score(sv, 1e-5, none).index.empty());
    EXPECT_TRUE(s21::multi::score(mv, 1e-4, none).index.empty());
    // A position of -1000 lies outside the window, and both detectors report it as an IndexError
    // instead of reading there.
    const s21::MinimaFinder wild = [](std::span<const double>) { return std::vector<long long>{-1000}; };
    EXPECT_THROW(s21::single::score(sv, 1e-5, wild), vantrel::IndexError);
    EXPECT_THROW(s21::multi::score(mv, 1e-4, wild), vantrel::IndexError);
}

TEST(S21Detectors, ConstantAmplitudeAndBadInput) {
    V x(80), amp(80, 0.7), phi(80, 0.0);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<double>(i);
    const auto sp = s21::single::prepare(x, amp, phi);
    // Normalising divides by the range of the amplitude, which is zero here, and 0 / 0 is NaN.
    // Scoring such arrays gives no dips and no exception.
    EXPECT_TRUE(std::isnan(sp.amp_norm[0]));
    const s21::single::View sv{x, amp, 0, sp.amp_norm, sp.x_norm, sp.amp_smooth, sp.amp_smooth_norm,
                               sp.phi_smooth_norm};
    EXPECT_TRUE(s21::single::score(sv).index.empty());
    // Three kinds of input are refused: lengths that differ, 79 against 80, an empty sweep, and
    // one of only three samples.
    EXPECT_THROW(s21::single::prepare(x, V(79, 1.0), phi), vantrel::ValueError);
    EXPECT_THROW(s21::multi::prepare(V{}, V{}, V{}), vantrel::ValueError);
    EXPECT_THROW(s21::multi::prepare(V{1, 2, 3}, V{3, 1, 2}, V{0, 0, 0}), vantrel::ValueError);
}

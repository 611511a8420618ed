#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "vantrel/common/errors.hpp"
#include "vantrel/signal/peaks.hpp"
#include "vantrel/signal/stats.hpp"

namespace sig = vantrel::signal;
using V = std::vector<double>;
using I = std::vector<std::size_t>;

TEST(SignalAmpd, CasesFromShortToMultiscale) {
    struct Case {
        V x;
        I expected;
    } cases[] = {
        {{}, {}},
        {{1}, {}},
        {{1, 2}, {}},
        {{0, 2, 1}, {1}},
        {{0, 1, 1}, {}},
        {{1, 2, 3, 4}, {}},            // monotonic: no maximum at any scale
        {{0, 1, 1, 0}, {}},            // flat top
        {{0, 1, 3, 1, 0}, {2}},        // one maximum at scales 1 and 2: the smaller scale
        {{0, 1, 0, 1, 0, 1, 0}, {1, 3, 5}},
        {{0, 2, NAN, 2, 0}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(sig::ampd_peaks(c.x), c.expected);
    // A ripple top at 4 that is no maximum against samples two away is
    // dropped once scale 2 has the most maxima.
    const V wide{0, 1, 2, 3, 4, 3.5, 3.9, 3, 2, 1, 0};
    EXPECT_EQ(sig::ampd_peaks(wide), (I{4}));
}

TEST(SignalThresholdPeaks, EdgesEndsAndFilters) {
    using E = sig::PeakEdge;
    const V flat{0, 1, 1, 0};
    EXPECT_EQ(sig::threshold_peaks(flat, std::nullopt, 1, 0, E::rising, false, false), (I{1}));
    EXPECT_EQ(sig::threshold_peaks(flat, std::nullopt, 1, 0, E::falling, false, false), (I{2}));
    EXPECT_EQ(sig::threshold_peaks(flat, std::nullopt, 1, 0, E::both, false, false), (I{1, 2}));
    EXPECT_EQ(sig::threshold_peaks(flat, std::nullopt, 1, 0, E::strict, false, false), (I{}));
    EXPECT_EQ(sig::threshold_peaks(flat, std::nullopt, 1, 0, E::none, false, false), (I{}));
    EXPECT_EQ(sig::threshold_peaks(V{2, 1, 3}, std::nullopt, 1, 0, E::falling, false, false), (I{}));
    EXPECT_EQ(sig::threshold_peaks(V{1, 2, 3}, std::nullopt, 1, 0, E::rising, false, false), (I{}));
    // A NaN removes itself and both neighbours; a peak two samples away survives.
    EXPECT_EQ(sig::threshold_peaks(V{0, 3, 0, 1, NAN, 1, 0, 2, 0}, std::nullopt, 1, 0, E::rising, false, false),
              (I{1, 7}));
    // Height, drop and distance.
    const V two{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 3, 0, 0};
    EXPECT_EQ(sig::threshold_peaks(two, 3.0, 1, 0, E::rising, false, false), (I{10, 12}));
    EXPECT_EQ(sig::threshold_peaks(two, 3.5, 1, 0, E::rising, false, false), (I{10}));
    EXPECT_EQ(sig::threshold_peaks(two, std::nullopt, 1, 3.0, E::rising, false, false), (I{10, 12}));
    EXPECT_EQ(sig::threshold_peaks(two, std::nullopt, 1, 3.01, E::rising, false, false), (I{10}));
    EXPECT_EQ(sig::threshold_peaks(two, std::nullopt, 2, 0, E::rising, false, false), (I{10}));
    V apart(two);
    std::swap(apart[12], apart[13]);
    EXPECT_EQ(sig::threshold_peaks(apart, std::nullopt, 2, 0, E::rising, false, false), (I{10, 13}));
    const V equal{0, 2, 0, 2, 0};
    EXPECT_EQ(sig::threshold_peaks(equal, std::nullopt, 2, 0, E::rising, true, false), (I{1, 3}));
    EXPECT_EQ(sig::threshold_peaks(equal, std::nullopt, 2, 0, E::rising, false, false).size(), 1u);
    // Valleys: mph compares with the negated signal.
    const V valley{3, 1, 3};
    EXPECT_EQ(sig::threshold_peaks(valley, std::nullopt, 1, 0, E::rising, false, true), (I{1}));
    EXPECT_EQ(sig::threshold_peaks(valley, 0.0, 1, 0, E::rising, false, true), (I{}));
    EXPECT_EQ(sig::threshold_peaks(valley, -2.0, 1, 0, E::rising, false, true), (I{1}));
}

TEST(SignalFindPeaks, ProminenceThenWidth) {
    const V x{0, 1, 0, 0, 3, 3.2, 3, 0, 0};
    EXPECT_EQ(sig::find_peaks(x, std::nullopt, std::nullopt), (I{1, 5}));
    EXPECT_EQ(sig::find_peaks(x, sig::Bounds{1.5, std::nullopt}, std::nullopt), (I{5}));
    EXPECT_EQ(sig::find_peaks(x, sig::Bounds{std::nullopt, 1.5}, std::nullopt), (I{1}));
    // Both peaks are at least 1 sample wide at half prominence; only one is 2.5 wide.
    EXPECT_EQ(sig::find_peaks(x, std::nullopt, sig::Bounds{1.0, std::nullopt}), (I{1, 5}));
    EXPECT_EQ(sig::find_peaks(x, std::nullopt, sig::Bounds{2.5, std::nullopt}), (I{5}));
    EXPECT_THROW(sig::find_peaks(x, std::nullopt, sig::Bounds{0.1, std::nullopt}, -1.0), vantrel::ValueError);
    // A NaN rel_height measures every width at the peak itself: 0.
    EXPECT_EQ(sig::find_peaks(x, std::nullopt, sig::Bounds{0.0, 0.0}, NAN), (I{1, 5}));
}

TEST(SignalPercentile, LinearInterpolation) {
    EXPECT_DOUBLE_EQ(sig::percentile(V{4, 1, 3, 2}, 50), 2.5);
    EXPECT_DOUBLE_EQ(sig::percentile(V{1, 2, 3, 4, 5}, 25), 2.0);
    EXPECT_DOUBLE_EQ(sig::percentile(V{1, 2, 3, 4, 5}, 95), 4.8);
    EXPECT_EQ(sig::percentile(V{7}, 95), 7.0);
    EXPECT_EQ(sig::percentile(V{1, 9}, 100), 9.0);
    EXPECT_TRUE(std::isnan(sig::percentile(V{1, NAN, 2}, 50)));
    EXPECT_THROW(sig::percentile(V{}, 50), vantrel::ValueError);
    EXPECT_THROW(sig::percentile(V{1}, 101), vantrel::ValueError);
}

TEST(SignalSortValues, MatchesAComparisonSortOnBothPaths) {
    for (std::size_t n : {0u, 1u, 5u, 1500u}) {
        V v(n);
        for (std::size_t i = 0; i < n; ++i) v[i] = std::sin(static_cast<double>(i) * 12.9898) * 1e3 * (i % 7);
        if (n > 2) v[1] = -0.0;
        V expected(v);
        std::sort(expected.begin(), expected.end());
        sig::sort_values(v);
        EXPECT_EQ(v, expected);
        EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
    }
}

TEST(SignalFindPeaks, ProminenceSearchKeepsWhatThePerPeakWalkKeeps) {
    // The walks' stacks (long climbs pop many entries), the strict-data scan
    // and its fall-back (equal neighbours, NaN, infinities),
    // for peaks and for valleys, against the per-peak walk at thresholds equal
    // to the prominences it finds.
    std::vector<V> cases{{1, 3, 1, 3, 1, 3, 1},         {5, 1, 4, 1, 3, 1, 2, 1, 9, 0},
                         {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0},
                         {INFINITY, 0, 1, 0, INFINITY}, {0, INFINITY, 0, 5, -INFINITY, 5, 0, INFINITY, 1},
                         {-0.0, 1, 0.0, 1, -0.0},       {0, 2, 2, 0, 3, 1, 3, 0},
                         {0, 2, 1, NAN, 1, 3, 0, 2, 0}, {0, 1, NAN, 2, 3, 0, 1}};
    std::uint64_t state = 7;
    const auto next = [&state] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(state >> 11) * 0x1.0p-53;
    };
    for (std::size_t n : {3u, 63u, 64u, 65u, 127u, 128u, 129u, 700u}) {
        V noise(n), walk(n), levels(n);
        double w = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            noise[i] = next() - 0.5 + 0.002 * double(i);
            w += next() - 0.5;
            walk[i] = w;
            levels[i] = std::floor(next() * 4.0);
        }
        cases.insert(cases.end(), {noise, walk, levels});
    }
    // A NaN or a tie inside a monotone run that ends in, or lies in, the last
    // (partial) block of 64 samples: a mountain rising past the spot to its
    // top, or falling past it from its top, on a row of small bumps.
    for (std::size_t n : {63u, 64u, 65u, 127u, 128u, 129u}) {
        for (std::size_t pos : {std::size_t{62}, std::size_t{63}, std::size_t{64}, n - 2, n - 1}) {
            if (pos >= n) continue;
            for (const bool rising : {true, false}) {
                const std::size_t top = rising ? std::min(pos + 2, n - 1) : pos - 2;
                for (const bool tie : {true, false}) {
                    V x(n);
                    for (std::size_t i = 0; i < n; ++i) {
                        const double from_top = std::abs(double(i) - double(top));
                        x[i] = i + 6 >= top ? 10.0 - from_top : 0.3 * double(i % 3);
                    }
                    x[pos] = tie ? x[pos - 1] : NAN;
                    cases.push_back(x);
                }
            }
        }
    }
    for (const V& x : cases) {
        const V neg = [&x] {
            V v(x);
            for (double& e : v) e = -e;
            return v;
        }();
        for (const V* s : {&x, &neg}) {
            const I peaks = sig::local_maxima(*s);
            const auto walked = sig::peak_prominences_with_bases(*s, peaks).prominence;
            // Each prominence and the next value above it: a search that finds
            // one too high or too low misses either.
            V thresholds(walked);
            for (double w : walked) thresholds.push_back(std::nextafter(w, INFINITY));
            thresholds.push_back(0.0);
            thresholds.push_back(INFINITY);
            for (double t : thresholds) {
                I want;
                for (std::size_t k = 0; k < peaks.size(); ++k)
                    if (t <= walked[k]) want.push_back(peaks[k]);
                EXPECT_EQ(sig::find_peaks_prominence(*s, t), want) << x.size() << " " << t;
                const V& other = s == &x ? neg : x;
                EXPECT_EQ(sig::find_valleys_prominence(other, t), want) << x.size() << " " << t;
            }
        }
    }
    // Two sequences at once (the walks of both in one loop, either one
    // possibly on the per-sample path): each gets its own list, also when
    // both searches are handed the same scratch.
    sig::PeakScratch s0, s1;
    for (std::size_t i = 0; i + 1 < cases.size(); ++i) {
        const V& a = cases[i];
        const V& b = cases[cases.size() - 1 - i];
        const double ta = sig::population_std(a) / 10.0, tb = 0.25;
        for (sig::PeakScratch* second : {&s1, &s0}) {
            const bool shared = second == &s0;
            const auto peaks = sig::find_peaks_prominence_pair(a, ta, b, tb, s0, *second);
            EXPECT_EQ(peaks.first, sig::find_peaks_prominence(a, ta)) << i << shared;
            EXPECT_EQ(peaks.second, sig::find_peaks_prominence(b, tb)) << i << shared;
            const auto valleys = sig::find_valleys_prominence_pair(a, ta, b, tb, s0, *second);
            EXPECT_EQ(valleys.first, sig::find_valleys_prominence(a, ta)) << i << shared;
            EXPECT_EQ(valleys.second, sig::find_valleys_prominence(b, tb)) << i << shared;
        }
    }
}

TEST(SignalStepBits, EveryCopySetsTheComparisonsBits) {
    using vantrel::vmath::detail::Isa;
    std::vector<Isa> isas{Isa::baseline};
    if (vantrel::vmath::detail::has_avx2()) isas.push_back(Isa::avx2);
    // Noise, ties, NaN and signed zeros, at every offset within a block.
    std::mt19937_64 gen(3);
    std::uniform_int_distribution<int> level(-3, 3);
    V x(200);
    for (double& v : x) v = level(gen);
    for (std::size_t i : {5, 64, 65, 120}) x[i] = NAN;
    x[30] = -0.0;
    x[31] = 0.0;
    x[150] = INFINITY;
    for (std::size_t at = 0; at + 65 <= x.size(); at += 7)
        for (const Isa isa : isas) {
            const sig::detail::StepBits got = sig::detail::step_bits_for(isa)(x.data() + at);
            for (std::size_t j = 0; j < 64; ++j) {
                const double a = x[at + j], c = x[at + j + 1];
                ASSERT_EQ((got.rise >> j) & 1, static_cast<std::uint64_t>(a < c)) << at << " " << j;
                ASSERT_EQ((got.fall >> j) & 1, static_cast<std::uint64_t>(a > c)) << at << " " << j;
            }
        }
}

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <bit>
#include <cstdint>
#include <numbers>
#include <random>
#include <span>
#include <vector>

#include "vantrel/common/errors.hpp"
#include "vantrel/signal/gradient.hpp"
#include "vantrel/signal/peaks.hpp"
#include "vantrel/signal/smooth.hpp"
#include "vantrel/signal/stats.hpp"
#include "vantrel/signal/unwrap.hpp"

namespace sig = vantrel::signal;
using V = std::vector<double>;
using I = std::vector<std::size_t>;

TEST(SignalUnwrap, BringsStepsWithinHalfAPeriod) {
    const double pi = std::numbers::pi;
    const auto u = sig::unwrap(V{0.0, 3.5, 7.0, 0.5});
    EXPECT_DOUBLE_EQ(u[1], 3.5 - 2 * pi);
    EXPECT_DOUBLE_EQ(u[2], 7.0 - 4 * pi);
    EXPECT_NEAR(u[3], 0.5 - 2 * pi, 1e-15);
    // A step of exactly +pi stays +pi; exactly -pi stays -pi.
    EXPECT_EQ(sig::unwrap(V{0.0, pi})[1], pi);
    EXPECT_EQ(sig::unwrap(V{0.0, -pi})[1], -pi);
    const auto n = sig::unwrap(V{0.0, NAN, 1.0});
    EXPECT_EQ(n[0], 0.0);
    EXPECT_TRUE(std::isnan(n[1]) && std::isnan(n[2]));
}

TEST(SignalGradient, CentralInsideOneSidedAtEnds) {
    EXPECT_EQ(sig::gradient(V{1, 4, 9, 16}), (V{3, 4, 6, 7}));
    EXPECT_EQ(sig::gradient(V{1, 3}), (V{2, 2}));
    EXPECT_THROW(sig::gradient(V{1}), vantrel::ValueError);
    const auto k = sig::curvature(V{0, 1, 0, 1, 0});
    // dy = 1, 0, 0, 0, -1 and d2y = -1, -0.5, 0, -0.5, -1.
    EXPECT_NEAR(k[0], 1 / std::pow(2.0, 1.5), 1e-15);
    EXPECT_DOUBLE_EQ(k[1], 0.5);
    EXPECT_DOUBLE_EQ(k[2], 0.0);
}

TEST(SignalPeaks, PlateausAndEnds) {
    EXPECT_EQ(sig::local_maxima(V{0, 1, 1, 0}), (I{1}));       // lower middle
    EXPECT_EQ(sig::local_maxima(V{0, 1, 1, 1, 0}), (I{2}));
    EXPECT_EQ(sig::local_maxima(V{0, 1, 1}), (I{}));            // top reaches the end
    EXPECT_EQ(sig::local_maxima(V{2, 1, 2}), (I{}));
    EXPECT_EQ(sig::local_maxima(V{0, 2, NAN, 2, 0}), (I{}));   // NaN never compares
    EXPECT_EQ(sig::local_maxima(V{0, 2, 1, 3, 0}), (I{1, 3}));
}

TEST(SignalPeaks, ProminenceThresholdIsInclusive) {
    const V x{0, 2, 1, 3, 0};
    const I peaks{1, 3};
    EXPECT_EQ(sig::peak_prominences(x, peaks), (V{1, 3}));
    EXPECT_EQ(sig::find_peaks_prominence(x, 1.0), (I{1, 3}));
    EXPECT_EQ(sig::find_peaks_prominence(x, 1.5), (I{3}));
    EXPECT_EQ(sig::find_peaks_prominence(x, NAN), (I{}));
}

TEST(SignalPeaks, ValleysAreThePeaksOfTheNegatedSignal) {
    // Flat bottoms, equal depths, infinities and a NaN (the per-sample walk).
    const std::vector<V> cases{{3, 1, 1, 3, 1, 1, 3},    {0, -2, 0, -2, 0, -1, 0}, {2, 0, 1, 0, 2, 2},
                               {INFINITY, 0, 1, 0, -INFINITY, 3}, {3, 1, 2, NAN, 2, 0, 3, 1, 3}, {1, 2}};
    for (const V& x : cases) {
        V neg(x);
        for (double& v : neg) v = -v;
        for (double t : {0.0, 0.5, 1.0, 2.0})
            EXPECT_EQ(sig::find_valleys_prominence(x, t), sig::find_peaks_prominence(neg, t)) << t;
    }
}

TEST(SignalPeaks, StrictLocalMinima) {
    EXPECT_EQ(sig::strict_local_minima(V{3, 1, 2, 0, 5}), (I{1, 3}));
    EXPECT_EQ(sig::strict_local_minima(V{3, 1, 1, 3}), (I{}));
    EXPECT_EQ(sig::strict_local_minima(V{1, 2}), (I{}));
}

TEST(SignalSmooth, ReflectPadAndRepeatedAverage) {
    EXPECT_EQ(sig::pad_reflect(V{1, 2, 3}, 1), (V{2, 1, 2, 3, 2}));
    EXPECT_EQ(sig::pad_reflect(V{1, 2, 3}, 3), (V{2, 3, 2, 1, 2, 3, 2, 1, 2}));
    EXPECT_EQ(sig::pad_reflect(V{4}, 2), (V{4, 4, 4, 4, 4}));
    const auto one = sig::moving_average_reflect(V{0, 3, 0}, 3, 1);
    const auto three = sig::moving_average_reflect(V{0, 3, 0}, 3, 3);
    const V want1{2, 1, 2}, want3{14.0 / 9, 13.0 / 9, 14.0 / 9};
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(one[i], want1[i], 1e-15);
        EXPECT_NEAR(three[i], want3[i], 1e-15);
    }
    EXPECT_EQ(sig::moving_average_reflect(V{1, 2, 3, 4}, 4, 1).size(), 5u);
    EXPECT_THROW(sig::moving_average_reflect(V{}, 3, 1), vantrel::ValueError);
}

TEST(SignalSmooth, OneSweepAverageEqualsPassByPass) {
    // Each pass written out with its reflected padding, against the single
    // sweep over a strided input (odd slots hold values that must not leak in).
    for (std::size_t n : {1u, 2u, 3u, 4u, 7u, 40u}) {
        V x(n), strided(2 * n, 1e9);
        for (std::size_t i = 0; i < n; ++i) strided[2 * i] = x[i] = std::sin(1.7 * double(i)) + 0.1 * double(i % 3);
        V want = x;
        for (int passes = 0; passes <= 5; ++passes) {
            V got(n, NAN), got0(n, NAN), got1(n, NAN);
            sig::moving_average3_into(strided.data(), 2, n, passes, got.data());
            EXPECT_EQ(got, want) << n << " " << passes;
            // Side by side with another sequence: each keeps its own result.
            const V other(x.rbegin(), x.rend());
            V pair(2 * n);
            for (std::size_t i = 0; i < n; ++i) {
                pair[2 * i] = other[i];
                pair[2 * i + 1] = x[i];
            }
            sig::moving_average3_pair_into(pair.data(), n, passes, got0.data(), got1.data());
            EXPECT_EQ(got1, want) << n << " " << passes;
            EXPECT_EQ(got0, sig::moving_average_reflect(other, 3, passes)) << n << " " << passes;
            EXPECT_EQ(sig::moving_average_reflect(x, 3, passes), want) << n << " " << passes;
            const V padded = sig::pad_reflect(want, 1);
            const double w = 1.0 / 3.0;
            for (std::size_t i = 0; i < n; ++i) want[i] = ((0.0 + padded[i] * w) + padded[i + 1] * w) + padded[i + 2] * w;
        }
    }
}

TEST(SignalStats, ReductionsAndLineFit) {
    EXPECT_DOUBLE_EQ(sig::population_std(V{1, 3}), 1.0);
    EXPECT_TRUE(std::isnan(sig::population_std(V{})));
    EXPECT_THROW(sig::min_value(V{}), vantrel::ValueError);
    EXPECT_TRUE(std::isnan(sig::max_value(V{1, NAN, 3})));
    EXPECT_EQ(sig::minmax_normalize(V{2, 4, 3}), (V{0, 1, 0.5}));
    EXPECT_THROW(sig::min_max(V{}), vantrel::ValueError);
}

TEST(SignalStats, MinMaxFromOneReadIsMinAndMax) {
    // Lengths off the eight-lane blocks, NaN anywhere, and zeros of both
    // signs (the first zero met is the extreme).
    const std::vector<V> cases{{3},          {2, -1, 7, 0.5, 7, -1, 2, 9, -4}, {1, 2, 3, 4, 5, 6, 7, NAN, 9},
                               {NAN, 1},     {0.0, -0.0, 0.0, 1, 1, 1, 1, 1, 1}, {-0.0, 0.0},
                               {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0.0, -0.0, -1}};
    for (const V& x : cases) {
        const sig::MinMax r = sig::min_max(x);
        const double lo = sig::min_value(x), hi = sig::max_value(x);
        EXPECT_TRUE(r.lo == lo || (std::isnan(r.lo) && std::isnan(lo))) << x.size();
        EXPECT_TRUE(r.hi == hi || (std::isnan(r.hi) && std::isnan(hi))) << x.size();
        EXPECT_EQ(std::signbit(r.lo), std::signbit(lo));
        EXPECT_EQ(std::signbit(r.hi), std::signbit(hi));
    }
    EXPECT_TRUE(std::signbit(sig::min_max(V{-0.0, 0.0}).hi));
    EXPECT_FALSE(std::signbit(sig::min_max(V{0.0, -0.0, 0.0, 1, 1, 1, 1, 1, 1}).lo));
    EXPECT_DOUBLE_EQ(sig::line_slope(V{0, 1, 2, 3}, V{1, 3, 5, 7}), 2.0);
    EXPECT_TRUE(std::isnan(sig::line_slope(V{0, 1}, V{0, INFINITY})));
    EXPECT_NEAR(sig::slope_angle_deg(1.0), 45.0, 1e-13);
    EXPECT_DOUBLE_EQ(sig::logistic(20.0, 0.2, 20.0), 0.5);
}

TEST(SignalGradient, CurvatureThresholdAgreesWithTheValue) {
    const V v{0.0, 0.3, -0.2, 0.9, 0.1, 0.1, 0.5, 3.0, -1.0};
    for (std::size_t i = 0; i < v.size(); ++i) {
        const double k = sig::curvature_at(v, i);
        EXPECT_EQ(k, sig::curvature(v)[i]);
        for (double t : {0.0, k, std::nextafter(k, 0.0), std::nextafter(k, 1.0), k * 0.5, k * 2.0, -1.0, std::nan("")})
            EXPECT_EQ(sig::curvature_exceeds(v, i, t), k > t) << i << " " << t;
    }
}

TEST(SignalPeaks, ProminenceAgreesWithAWalkPerPeak) {
    // The one-pass computation against the direct walk it replaces, on
    // coarse random values (many ties and plateaus) with an occasional NaN.
    std::uint32_t state = 12345;
    const auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    };
    sig::PeakScratch scratch;
    for (int trial = 0; trial < 200; ++trial) {
        V x(3 + next() % 60);
        for (double& v : x) v = static_cast<double>(next() % 7);
        if (trial % 5 == 0) x[next() % x.size()] = std::nan("");
        const auto peaks = sig::local_maxima(x);
        const auto prom = sig::peak_prominences(x, peaks);
        // One scratch for every trial: lengths vary, so it is often larger than needed.
        EXPECT_EQ(sig::find_peaks_prominence(x, 1.0, scratch), sig::find_peaks_prominence(x, 1.0));
        EXPECT_EQ(sig::find_valleys_prominence(x, 2.0, scratch), sig::find_valleys_prominence(x, 2.0));
        for (std::size_t k = 0; k < peaks.size(); ++k) {
            const std::size_t p = peaks[k];
            double lmin = x[p], rmin = x[p];
            for (std::size_t i = p + 1; i-- > 0 && x[i] <= x[p];) lmin = std::min(lmin, x[i]);
            for (std::size_t i = p; i < x.size() && x[i] <= x[p]; ++i) rmin = std::min(rmin, x[i]);
            EXPECT_EQ(prom[k], x[p] - std::max(lmin, rmin)) << trial << " " << p;
        }
    }
}

TEST(SignalPeaks, ProminentPeaksAreThoseOfTheDirectWalk) {
    // The kept peaks against a walk per peak and threshold, alone and in
    // pairs, for maxima and minima: short lengths, ties and plateaus, equal
    // peaks apart, monotone runs and long climbs (many pops at once), signed
    // zeros and infinities, and long noise (the strict-data scan) with ties.
    const auto walked = [](const V& x, double min_prominence) {
        I kept;
        for (const std::size_t p : sig::local_maxima(x)) {
            double lmin = x[p], rmin = x[p];
            for (std::size_t i = p + 1; i-- > 0 && x[i] <= x[p];) lmin = std::min(lmin, x[i]);
            for (std::size_t i = p; i < x.size() && x[i] <= x[p]; ++i) rmin = std::min(rmin, x[i]);
            if (min_prominence <= x[p] - std::max(lmin, rmin)) kept.push_back(p);
        }
        return kept;
    };
    std::vector<V> cases{{},
                         {1},
                         {1, 2},
                         {0, 1, 0},
                         {1, 1, 1},
                         {0, 2, 1, 2, 0},
                         {0, 2, 2, 1, 2, 2, 0, 2, 0},
                         {0, 3, 1, 2, 1, 3, 1, 2, 0},
                         {0.0, -0.0, 0.0, 1, 0.0, -0.0, 1, -0.0},
                         {0, INFINITY, 1, INFINITY, 0, 5, -INFINITY, 2, 1}};
    V climb, fall;
    for (int i = 0; i < 40; ++i) {
        climb.insert(climb.end(), {0.0, 1.0 + i});
        fall.insert(fall.end(), {0.0, 40.0 - i});
    }
    V both = climb;
    both.insert(both.end(), fall.begin(), fall.end());
    cases.insert(cases.end(), {climb, fall, both});
    std::mt19937_64 gen(3);
    std::normal_distribution<double> noise;
    for (const std::size_t n : {63, 64, 65, 200, 1000}) {
        V x(n);
        for (std::size_t i = 0; i < n; ++i) x[i] = std::sin(0.02 * static_cast<double>(i)) + 0.3 * noise(gen);
        cases.push_back(x);
        for (std::size_t i = 7; i < n; i += 11) x[i] = x[i - 2];  // ties, near and far
        cases.push_back(x);
        for (double& v : x) v = std::round(v * 4.0);  // coarse: plateaus everywhere
        cases.push_back(x);
    }
    sig::PeakScratch s0, s1;
    for (std::size_t c = 0; c < cases.size(); ++c) {
        const V& x = cases[c];
        V neg(x);
        for (double& v : neg) v = -v;
        const V& other = cases[(c + 7) % cases.size()];
        V other_neg(other);
        for (double& v : other_neg) v = -v;
        for (const double t : {0.0, 0.5, 1.0, 2.0}) {
            EXPECT_EQ(sig::find_peaks_prominence(x, t, s0), walked(x, t)) << c << " " << t;
            EXPECT_EQ(sig::find_valleys_prominence(x, t, s0), walked(neg, t)) << c << " " << t;
            const sig::ProminentPair up = sig::find_peaks_prominence_pair(x, t, other, 1.0, s0, s1);
            EXPECT_EQ(up.first, walked(x, t)) << c << " " << t;
            EXPECT_EQ(up.second, walked(other, 1.0)) << c << " " << t;
            const sig::ProminentPair down = sig::find_valleys_prominence_pair(x, t, other, 1.0, s0, s1);
            EXPECT_EQ(down.first, walked(neg, t)) << c << " " << t;
            EXPECT_EQ(down.second, walked(other_neg, 1.0)) << c << " " << t;
        }
    }
}

TEST(SignalPairwise, EveryCopyGivesTheSameBits) {
    using vantrel::vmath::detail::Isa;
    if (!vantrel::vmath::detail::has_avx2()) GTEST_SKIP() << "no AVX2 on this machine";
    // Magnitudes far apart, so any other association changes the last bits;
    // lengths around each change of rule (8, a block of 128, its halves).
    std::mt19937_64 gen(11);
    std::uniform_real_distribution<double> u(-1.0, 1.0), e(-12.0, 12.0);
    const auto bits = [](double v) { return std::bit_cast<std::uint64_t>(v); };
    for (std::size_t n : {0, 1, 7, 8, 9, 15, 16, 17, 127, 128, 129, 136, 255, 256, 257, 1000, 10007}) {
        V x(n);
        for (double& v : x) v = u(gen) * std::pow(10.0, e(gen));
        // Also from the second sample on: loads that are not 32-byte aligned.
        for (const std::span<const double> y : {std::span<const double>(x), std::span<const double>(x).subspan(n > 0)}) {
            EXPECT_EQ(bits(sig::detail::pairwise_sum_with(Isa::avx2, y)),
                      bits(sig::detail::pairwise_sum_with(Isa::baseline, y)))
                << y.size();
            const double s0 = sig::detail::population_std_with(Isa::baseline, y);
            const double s1 = sig::detail::population_std_with(Isa::avx2, y);
            EXPECT_TRUE(bits(s0) == bits(s1) || (std::isnan(s0) && std::isnan(s1))) << y.size();
        }
        if (n > 100) {
            x[n / 3] = NAN;
            EXPECT_TRUE(std::isnan(sig::detail::population_std_with(Isa::avx2, x)));
            x[n / 3] = INFINITY;
            EXPECT_EQ(sig::detail::pairwise_sum_with(Isa::avx2, x), INFINITY);
        }
    }
}

TEST(SignalMinMax, EveryCopyGivesTheSameExtremes) {
    using vantrel::vmath::detail::Isa;
    if (!vantrel::vmath::detail::has_avx2()) GTEST_SKIP() << "no AVX2 on this machine";
    // Extremes in every lane and in the tail, signed zeros as the extremes,
    // and a NaN in the vector part or in the tail.
    std::mt19937_64 gen(5);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    const auto bits = [](double v) { return std::bit_cast<std::uint64_t>(v); };
    for (std::size_t n : {1, 7, 8, 9, 16, 23, 64, 1001}) {
        V x(n);
        for (double& v : x) v = u(gen);
        std::vector<V> cases{x};
        for (std::size_t at : {std::size_t{0}, n / 2, n - 1}) {
            V big = x, zeros = x, nan = x;
            big[at] = 5.0;
            for (double& v : zeros) v = std::fabs(v) + 1.0;
            zeros[at] = -0.0;
            if (at + 1 < n) zeros[at + 1] = 0.0;
            nan[at] = NAN;
            cases.insert(cases.end(), {big, zeros, nan});
        }
        for (const V& c : cases) {
            const sig::MinMax a = sig::detail::min_max_with(Isa::baseline, c);
            const sig::MinMax b = sig::detail::min_max_with(Isa::avx2, c);
            EXPECT_EQ(bits(a.lo), bits(b.lo)) << n;
            EXPECT_EQ(bits(a.hi), bits(b.hi)) << n;
        }
    }
}

__extension__ using U128 = unsigned __int128;

TEST(SignalNormalize, EveryCopyGivesTheQuotientsOfTheDivision) {
    using vantrel::vmath::detail::Isa;
    if (!vantrel::vmath::detail::has_avx2()) GTEST_SKIP() << "no AVX2 on this machine";
    const auto bits = [](double v) { return std::bit_cast<std::uint64_t>(v); };
    std::mt19937_64 gen(17);
    std::uniform_real_distribution<double> u(0.0, 1.0), e(-40.0, 40.0);
    std::uniform_int_distribution<std::uint64_t> mantissa(0, (std::uint64_t{1} << 52) - 1);
    // Spans of every mantissa (the reciprocal serves about three in four),
    // of both signs, at the ends of the range the reciprocal takes, and none
    // at all (zero, subnormal, infinite, NaN).
    V spans{1.0, 3.0, 10.0, 2e7, -0.75, 0x1p-500, 0x1p500, 0x1.fffffffffffffp-501, 0x1p-1070, 0.0, INFINITY, NAN};
    for (int k = 0; k < 200; ++k) {
        const double m = std::bit_cast<double>(mantissa(gen) | 0x3ff0000000000000);
        spans.push_back((k % 5 == 0 ? -m : m) * std::pow(2.0, std::floor(e(gen))));
    }
    std::size_t by_reciprocal = 0;
    for (const double span : spans) {
        by_reciprocal += std::fabs(std::fma(span, 1.0 / span, -1.0)) <= 0x1p-54;
        for (const double lo : {0.0, -0.25 * span, 1e-3}) {
            // Uniform samples; quotients within a few ulps of a midpoint
            // between two doubles (a 54-bit odd multiple of a power of two);
            // differences at and past the ends of the range and special values.
            V x;
            for (int k = 0; k < 64; ++k) x.push_back(lo + u(gen) * span);
            for (int k = 0; k < 256; ++k) {
                const double mid = static_cast<double>((mantissa(gen) | (std::uint64_t{1} << 52))) + 0.5;
                const double a = mid * 0x1p-52 * std::pow(2.0, std::floor(e(gen) / 4)) * span;
                const double c = std::nextafter(a, k % 2 ? INFINITY : -INFINITY);
                x.insert(x.end(), {a + lo, c + lo, std::nextafter(c, 0.0) + lo});
            }
            for (const double a : V{0x1p-400, 0x1p400, 0x1.fffffffffffffp-401, 0x1.0000000000001p400, 0x1p-1074, 0.0,
                                   -0.0, INFINITY, -INFINITY, NAN, 1e300, -1e-300})
                x.insert(x.end(), {a, a + lo, lo - a});
            x.push_back(lo);  // a tail past the last whole four
            const sig::MinMax r{lo, lo + span};
            V want(x.size()), got(x.size());
            for (std::size_t i = 0; i < x.size(); ++i) want[i] = (x[i] - r.lo) / (r.hi - r.lo);
            sig::detail::normalize_between_with(Isa::avx2, x, r, got.data());
            std::size_t wrong = 0;
            for (std::size_t i = 0; i < x.size(); ++i) wrong += bits(want[i]) != bits(got[i]);
            EXPECT_EQ(wrong, 0u) << "span " << span << " lo " << lo;
        }
    }
    EXPECT_GT(by_reciprocal, spans.size() / 2);
    // The quotients nearest a midpoint there are: a / d = M / 2^54 + eps / (2^54 d)
    // for 53-bit integers a and d, M odd of 54 bits (a midpoint) and eps a few
    // units, at ulp(z) 2^-54 to 2^-53 of the midpoint; M solves
    // M d = -eps mod 2^54 (d odd).
    std::size_t hard = 0;
    for (int k = 0; k < 4000; ++k) {
        const std::uint64_t d = mantissa(gen) | (std::uint64_t{1} << 52) | 1;
        std::uint64_t inv = d;
        for (int i = 0; i < 6; ++i) inv *= 2 - d * inv;
        const double scale = std::pow(2.0, std::floor(e(gen)));
        V x;
        for (const std::int64_t eps : {-7, -5, -3, -1, 1, 3, 5, 7}) {
            const std::uint64_t m = (0 - static_cast<std::uint64_t>(eps) * inv) & ((std::uint64_t{1} << 54) - 1);
            if (m < (std::uint64_t{1} << 53)) continue;
            const U128 num = static_cast<U128>(m) * d + static_cast<U128>(eps);
            x.push_back(static_cast<double>(static_cast<std::uint64_t>(num >> 54)) * scale);
        }
        hard += x.size();
        x.resize(8, 0.5 * scale);
        const sig::MinMax r{0.0, static_cast<double>(d) * scale};
        V got(x.size());
        sig::detail::normalize_between_with(Isa::avx2, x, r, got.data());
        for (std::size_t i = 0; i < x.size(); ++i) ASSERT_EQ(bits(got[i]), bits(x[i] / r.hi)) << x[i] << " / " << r.hi;
    }
    EXPECT_GT(hard, 10000u);
}

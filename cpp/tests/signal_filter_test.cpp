/*
 * Checks the filter library from coefficient design up to the filters that run several sequences
 * in lanes. The early tests pin down butter, lfilter, odd_extend and detrend with results worked
 * out by hand. Later ones take plainer functions as references: filtfilt is compared with two
 * lfilter runs, the pair filter with two single filters, and the averaging runs with filtering,
 * averaging and rescaling done in turn. Several tests hand one work buffer from call to call, so
 * their comparisons also cover what a longer input left behind.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <functional>
#include <cmath>
#include <numbers>
#include <utility>
#include <vector>

// The four-lane copies themselves, beside the calls that pick one.
#include "../src/signal/lowpass_lanes.hpp"
#include "vantrel/common/errors.hpp"
#include "vantrel/signal/detrend.hpp"
#include "vantrel/signal/filter.hpp"
#include "vantrel/signal/smooth.hpp"
#include "vantrel/signal/stats.hpp"

namespace sig = vantrel::signal;

TEST(SignalButter, SecondOrderHalfNyquistHasClosedForm) {
    const auto tf = sig::butter(2, 0.5);
    // At half the Nyquist frequency the bilinear transform's warping factor is tan(pi / 4) = 1.
    // The denominator (1 - z)^2 + sqrt2 (1 - z^2) + (1 + z)^2, with z for one delay, becomes (2 +
    // sqrt2) + 0 z + (2 - sqrt2) z^2, and dividing by its first term gives the values below.
    const double s2 = std::numbers::sqrt2;
    const std::vector<double> b{1 / (2 + s2), 2 / (2 + s2), 1 / (2 + s2)};
    ASSERT_EQ(tf.b.size(), 3u);
    ASSERT_EQ(tf.a.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(tf.b[i], b[i], 1e-15);
    EXPECT_DOUBLE_EQ(tf.a[0], 1.0);
    EXPECT_NEAR(tf.a[1], 0.0, 1e-15);
    EXPECT_NEAR(tf.a[2], (2 - s2) / (2 + s2), 1e-15);
}

TEST(SignalButter, UnitGainInItsPassBand) {
    for (int order : {1, 3, 4, 7}) {
        const auto lo = sig::butter(order, 0.1);
        // At DC each delay term equals 1, so the gain is the sum of b over the sum of a. At a low
        // cutoff and high order the terms of a nearly cancel, so the tolerance is far wider than
        // machine precision.
        double sb = 0, sa = 0;
        for (std::size_t i = 0; i < lo.b.size(); ++i) {
            sb += lo.b[i];
            sa += lo.a[i];
        }
        EXPECT_NEAR(sb / sa, 1.0, 1e-9) << order;  // gain at DC
        const auto hi = sig::butter(order, 0.1, sig::BandType::highpass);
        // At Nyquist each further delay flips the sign, hence the alternating sums. The fabs
        // leaves the overall sign of the gain open.
        double nb = 0, na = 0, sign = 1;
        for (std::size_t i = 0; i < hi.b.size(); ++i, sign = -sign) {
            nb += sign * hi.b[i];
            na += sign * hi.a[i];
        }
        EXPECT_NEAR(std::fabs(nb / na), 1.0, 1e-9) << order;  // gain at Nyquist
    }
}

TEST(SignalButter, RejectsBadDesigns) {
    // The order has to be at least 1 and the cutoff strictly between 0 and 1, where 1 is Nyquist.
    // NaN needs care, since a check for c <= 0 or c >= 1 is false for it and would let it through.
    EXPECT_THROW(sig::butter(0, 0.3), vantrel::ValueError);
    EXPECT_THROW(sig::butter(4, 0.0), vantrel::ValueError);
    EXPECT_THROW(sig::butter(4, 1.0), vantrel::ValueError);
    EXPECT_THROW(sig::butter(4, std::nan("")), vantrel::ValueError);
}

TEST(SignalLfilter, SteadyStateStartGivesNoTransient) {
    const auto tf = sig::butter(4, 0.05);
    const auto zi = sig::lfilter_zi(tf.b, tf.a);
    ASSERT_EQ(zi.size(), 4u);
    std::vector<double> x(50, 3.0), z0(zi);
    // zi is the resting state for a constant input of 1. The filter is linear, so an input of 3
    // needs three times that state to give 3 from the first sample on.
    for (double& v : z0) v *= 3.0;
    const auto out = sig::lfilter(tf.b, tf.a, x, z0);
    for (double y : out.y) EXPECT_NEAR(y, 3.0, 1e-9);
    // A filter that starts at rest under constant input stays there, so the final state equals the
    // initial one.
    for (std::size_t i = 0; i < zi.size(); ++i) EXPECT_NEAR(out.zf[i], z0[i], 1e-9);
    // An order 4 filter carries four state values, so a state of three is refused.
    EXPECT_THROW(sig::lfilter(tf.b, tf.a, x, std::vector<double>(3)), vantrel::ValueError);
}

TEST(SignalLfilter, NormalisesByLeadingCoefficient) {
    const std::vector<double> b{2.0}, a{2.0, -1.0};  // y[n] = x[n] + 0.5 y[n-1]
    const std::vector<double> x{1.0, 0.0, 0.0};
    // Dividing both lists by a[0] = 2 gives b = 1 and a = 1, -0.5. The single 1 at the input then
    // halves with each step.
    const auto out = sig::lfilter(b, a, x);
    EXPECT_DOUBLE_EQ(out.y[0], 1.0);
    EXPECT_DOUBLE_EQ(out.y[1], 0.5);
    EXPECT_DOUBLE_EQ(out.y[2], 0.25);
    // A leading coefficient of zero leaves nothing to normalise by.
    EXPECT_THROW(sig::lfilter_zi(b, std::vector<double>{0.0, 0.0}), vantrel::ValueError);
}

TEST(SignalFiltfilt, OddExtensionAndLengthRule) {
    const std::vector<double> x{1.0, 2.0, 4.0, 7.0};
    const auto ext = sig::odd_extend(x, 2);
    // Each end is turned about its edge sample: on the left 2 * 1 - 4 = -2 and 2 * 1 - 2 = 0, on
    // the right 2 * 7 - 4 = 10 and 2 * 7 - 2 = 12.
    const std::vector<double> want{-2.0, 0.0, 1.0, 2.0, 4.0, 7.0, 10.0, 12.0};
    EXPECT_EQ(ext, want);
    // Extending by 4 would need x[4], one past the end, so the extension has to be shorter than
    // the input.
    EXPECT_THROW(sig::odd_extend(x, 4), vantrel::ValueError);

    const auto tf = sig::butter(4, 0.2);
    // Order 4 has five taps, and the default extension is 3 * 5 = 15 samples. Fifteen samples are
    // therefore one too few, and sixteen are the shortest input accepted.
    EXPECT_THROW(sig::filtfilt(tf.b, tf.a, std::vector<double>(15, 1.0)), vantrel::ValueError);
    const auto y = sig::filtfilt(tf.b, tf.a, std::vector<double>(16, 2.0));
    ASSERT_EQ(y.size(), 16u);
    for (double v : y) EXPECT_NEAR(v, 2.0, 1e-9);
}

TEST(SignalFiltfilt, IsZeroPhase) {
    // A slow sine passes with its peaks where they were.
    const auto tf = sig::butter(4, 0.2);
    std::vector<double> x(400);
    // A period of 100 samples is a frequency of 0.02 in units of Nyquist, well inside the pass
    // band of 0.2.
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(2 * std::numbers::pi * i / 100.0);
    const auto y = sig::filtfilt(tf.b, tf.a, x);
    // Only the middle is compared, away from the ends, where the extension affects the output. A
    // delay of even one sample would move the steepest parts by about 0.06 and fail.
    for (std::size_t i = 100; i < 300; ++i) EXPECT_NEAR(y[i], x[i], 1e-3);
}

TEST(SignalDetrend, RemovesLinesAndMeans) {
    std::vector<double> line(20), quad(5);
    for (std::size_t i = 0; i < line.size(); ++i) line[i] = 3.0 - 0.25 * i;
    for (double v : sig::detrend(line)) EXPECT_NEAR(v, 0.0, 1e-13);
    for (std::size_t i = 0; i < quad.size(); ++i) quad[i] = double(i * i);
    // x^2 on 0..4 minus its best line 4x - 2: 2, -1, -2, -1, 2.
    const std::vector<double> want{2, -1, -2, -1, 2};
    const auto got = sig::detrend(quad);
    for (std::size_t i = 0; i < 5; ++i) EXPECT_NEAR(got[i], want[i], 1e-13);
    // The mean of 0, 1, 4, 9, 16 is 6, so the first value becomes -6.
    const auto c = sig::detrend(quad, sig::DetrendType::constant);
    EXPECT_NEAR(c[0], -6.0, 1e-13);
    // One sample is its own best fit and leaves 0, and an empty input stays empty. A NaN enters
    // the sums of the fit and so reaches the other samples too, here the first.
    EXPECT_EQ(sig::detrend(std::vector<double>{5.0}), std::vector<double>{0.0});
    EXPECT_TRUE(sig::detrend(std::vector<double>{}).empty());
    EXPECT_TRUE(std::isnan(sig::detrend(std::vector<double>{1.0, NAN, 2.0})[0]));
}

TEST(SignalLowpass, PairGivesEachSequenceItsOwnFilterBitForBit) {
    // Lengths around the 16-sample extension, cutoffs at both ends of their range.
    for (std::size_t n : {1u, 5u, 15u, 16u, 17u, 100u, 1001u}) {
        std::vector<double> a(n), b(n);
        for (std::size_t i = 0; i < n; ++i) {
            // The two sequences differ in shape and in size, so a value that crossed from one lane
            // to the other would show.
            a[i] = std::sin(0.37 * i) + 0.01 * double(i % 7);
            b[i] = std::cos(1.3 * i) * double(i);
        }
        for (const auto& [ca, cb] : {std::pair{0.02, 0.4}, std::pair{0.1, 0.1}, std::pair{0.39, 0.021}}) {
            const auto [ya, yb] = sig::lowpass_padded_pair(a, ca, b, cb);
            EXPECT_EQ(ya, sig::lowpass_padded(a, ca)) << n << " " << ca;
            EXPECT_EQ(yb, sig::lowpass_padded(b, cb)) << n << " " << cb;
        }
    }
    // Unequal lengths are filtered one after the other; errors are the single filter's.
    const std::vector<double> s(20, 1.0), t(30, 2.0);
    const auto [ys, yt] = sig::lowpass_padded_pair(s, 0.1, t, 0.2);
    EXPECT_EQ(ys, sig::lowpass_padded(s, 0.1));
    EXPECT_EQ(yt, sig::lowpass_padded(t, 0.2));
    // Two empty inputs have equal lengths and reach the filter's own check for emptiness; a bad
    // cutoff is refused even when only the second sequence has it.
    EXPECT_THROW(sig::lowpass_padded_pair({}, 0.1, {}, 0.1), vantrel::IndexError);
    EXPECT_THROW(sig::lowpass_padded_pair(s, 0.1, s, 1.5), vantrel::ValueError);
}

TEST(SignalLowpass, PairIntoAReusedBufferLeavesNothingOfTheLastCall) {
    // Longest first, so every later call finds the buffer larger than it needs.
    std::vector<double> work;
    for (std::size_t n : {1001u, 17u, 16u, 5u, 1u}) {
        std::vector<double> a(n), b(n);
        for (std::size_t i = 0; i < n; ++i) {
            // The shift by n makes this sequence differ from one length to the next, so a leftover
            // sample cannot pass for the right one.
            a[i] = std::sin(0.21 * double(i + n));
            b[i] = 1.0 + std::cos(0.9 * double(i));
        }
        // The results stay in work, interleaved: sample i of a is at first + 2 * i and that of b
        // right after it. The offset comes from the call and is not assumed here.
        const std::size_t first = sig::lowpass_padded_pair_into(a, 0.05, b, 0.3, work);
        const auto ya = sig::lowpass_padded(a, 0.05), yb = sig::lowpass_padded(b, 0.3);
        for (std::size_t i = 0; i < n; ++i) {
            EXPECT_EQ(work[first + 2 * i], ya[i]) << n << " " << i;
            EXPECT_EQ(work[first + 2 * i + 1], yb[i]) << n << " " << i;
        }
    }
    // This call refuses unequal lengths, while lowpass_padded_pair filters them one after the
    // other.
    EXPECT_THROW(sig::lowpass_padded_pair_into(std::vector<double>(20, 1.0), 0.1, std::vector<double>(21, 1.0), 0.1,
                                               work),
                 vantrel::ValueError);
}

TEST(SignalLowpass, AveragedPairEqualsFilterThenAverageThenRescale) {
    // The average taken during the backward run, against the three steps one
    // after the other, bit for bit: short inputs (lengthened to 16 samples
    // and cut back), both edges of the reflection, more passes than the
    // fused chain holds.
    std::vector<double> work;
    for (std::size_t n : {1001u, 1u, 2u, 3u, 15u, 16u, 17u, 40u}) {
        std::vector<double> a(n), b(n);
        for (std::size_t i = 0; i < n; ++i) {
            a[i] = std::sin(0.37 * double(i * i % 17)) + 0.01 * double(i);
            b[i] = -3.0 + std::cos(1.3 * double(i));
        }
        // ra is a fixed range that owes nothing to a, so rescaled values may fall outside 0 to 1.
        // rb is taken from b before filtering, and for n = 1 it has no width.
        const sig::MinMax ra{-0.7, 1.9}, rb = sig::min_max(b);
        for (int passes : {0, 1, 2, 3, 4}) {
            std::vector<double> ga(n), gb(n), na(n), nb(n);
            // The rescale holds bare pointers into na and nb, so both must keep their storage
            // until the call returns.
            const sig::PairRescale rescale{ra, rb, na.data(), nb.data()};
            sig::lowpass_average3_pair_into(a, 0.07, b, 0.31, passes, work, ga.data(), gb.data(), &rescale);
            const auto wa = sig::moving_average_reflect(sig::lowpass_padded(a, 0.07), 3, passes);
            const auto wb = sig::moving_average_reflect(sig::lowpass_padded(b, 0.31), 3, passes);
            // Comparing bits tells -0.0 from 0.0 and lets a NaN match an identical NaN, which ==
            // would not. The zero-width range at n = 1 can produce one.
            const auto bits = [](const std::vector<double>& v) {
                std::vector<std::uint64_t> out;
                for (double x : v) out.push_back(std::bit_cast<std::uint64_t>(x));
                return out;
            };
            EXPECT_EQ(bits(ga), bits(wa)) << n << " " << passes;
            EXPECT_EQ(bits(gb), bits(wb)) << n << " " << passes;
            EXPECT_EQ(bits(na), bits(sig::normalize_between(wa, ra))) << n << " " << passes;
            EXPECT_EQ(bits(nb), bits(sig::normalize_between(wb, rb))) << n << " " << passes;
        }
    }
    // Two values are far too few for twenty outputs, so these calls rely on the checks coming
    // before the first write.
    double out[2];
    EXPECT_THROW(sig::lowpass_average3_pair_into(std::vector<double>(20, 1.0), 0.1, std::vector<double>(21, 1.0), 0.1,
                                                 3, work, out, out),
                 vantrel::ValueError);
    EXPECT_THROW(sig::lowpass_average3_pair_into({}, 0.1, {}, 0.1, 3, work, out, out), vantrel::IndexError);
}

TEST(SignalLowpass, TwoPairsInOneRunEqualTwoPairRuns) {
    // Each job against its own pair run, bit for bit, averages and rescaled
    // values: short inputs, the reflections, a job with and one without a
    // rescale, cutoffs that differ in every lane, and the second job on the
    // first's sequences (a guess) or on two of its own (another sweep's).
    // Both four-lane copies are run directly where this CPU has them, as the
    // calls pick only one.
    using Run = std::function<bool(const std::vector<double>&, const std::vector<double>&, const std::vector<double>&,
                                   const std::vector<double>&, int, const sig::PairJob&, const sig::PairJob&,
                                   std::vector<double>&)>;
    // Wraps one four-lane copy in the same signature as the public calls, including their false
    // return where it cannot run.
    const auto copy = [](auto run_copy, bool runs) -> Run {
        return [run_copy, runs](const auto& y0, const auto& y1, const auto& z0, const auto& z1, int passes,
                                const sig::PairJob& first, const sig::PairJob& second, std::vector<double>& work) {
            // This test must come before run_copy, because executing instructions the CPU lacks
            // would end the program.
            if (!runs) return false;
            const sig::detail::LowpassLanes a(y0, y1), b(z0, z1);
            // The filters follow the order of the lanes: y0, y1, z0, z1. Swapping two would give a
            // sequence its neighbour's cutoff.
            const sig::detail::LaneFilter f[4] = {
                sig::detail::lane_filter(first.cutoff0), sig::detail::lane_filter(first.cutoff1),
                sig::detail::lane_filter(second.cutoff0), sig::detail::lane_filter(second.cutoff1)};
            run_copy(a, b, f, passes, first, second, work);
            return true;
        };
    };
    const bool wide = sig::lowpass_two_pairs_available(), sweeps = sig::lowpass_two_sweeps_available();
    const struct {
        const char* name;
        bool own, runs;
        Run run;
    } runs[] = {
        {"guess", false, wide,
         [](const auto& y0, const auto& y1, const auto&, const auto&, int passes, const auto& first,
            const auto& second, auto& work) {
             // Both jobs filter y0 and y1 here, as a guess does, and the last two sequences are
             // ignored.
             return sig::lowpass_average3_two_pairs_into(y0, y1, passes, first, second, work);
         }},
        {"two sweeps", true, sweeps,
         [](const auto& y0, const auto& y1, const auto& z0, const auto& z1, int passes, const auto& first,
            const auto& second, auto& work) {
             return sig::lowpass_average3_two_pairs_into(y0, y1, z0, z1, passes, first, second, work);
         }},
        {"AVX-512 copy", true, wide, copy(sig::detail::two_pairs_avx512, wide)},
        {"AVX2 copy", true, sweeps, copy(sig::detail::two_pairs_avx2, sweeps)},
    };
    std::vector<double> work;
    const auto bits = [](const std::vector<double>& v) {
        std::vector<std::uint64_t> out;
        for (double x : v) out.push_back(std::bit_cast<std::uint64_t>(x));
        return out;
    };
    for (std::size_t n : {1001u, 2u, 3u, 15u, 16u, 17u, 40u}) {
        std::vector<double> a(n), b(n), c(n), d(n);
        for (std::size_t i = 0; i < n; ++i) {
            a[i] = std::sin(0.37 * double(i * i % 17)) + 0.01 * double(i);
            b[i] = -3.0 + std::cos(1.3 * double(i));
            c[i] = double(i % 5) - 0.5 * double(i % 3);
            // The amplitude of 1e3 and the single spike of 40 in the middle set this lane far
            // apart from the other three.
            d[i] = 1e3 * std::sin(0.05 * double(i)) + (i == n / 2 ? 40.0 : 0.0);
        }
        const sig::MinMax ra{-0.7, 1.9}, rb = sig::min_max(b);
        for (const auto& r : runs) {
            for (int passes : {0, 1, 2, 3}) {
                // These are the second job's sequences, passed below where the lambdas have z0 and
                // z1. For the guess run they are a and b again, so the reference run filters the
                // right data in both cases.
                const std::vector<double>& y0 = r.own ? c : a;
                const std::vector<double>& y1 = r.own ? d : b;
                std::vector<double> ga(n), gb(n), ha(n), hb(n), na(n), nb(n);
                const sig::PairRescale rescale{ra, rb, na.data(), nb.data()};
                // The first job has no rescale and the second has one, so the run must treat its
                // two halves differently.
                const sig::PairJob first{0.07, 0.31, ga.data(), gb.data()};
                const sig::PairJob second{0.11, 0.02, ha.data(), hb.data(), &rescale};
                // Where the CPU lacks the lanes the call must return false, and the outputs are
                // then not compared.
                ASSERT_EQ(r.run(a, b, y0, y1, passes, first, second, work), r.runs) << r.name;
                if (!r.runs) continue;
                std::vector<double> wa(n), wb(n), va(n), vb(n), ma(n), mb(n);
                const sig::PairRescale want_rescale{ra, rb, ma.data(), mb.data()};
                // The reference runs may overwrite work, since the results under test are already
                // in vectors of their own.
                sig::lowpass_average3_pair_into(a, 0.07, b, 0.31, passes, work, wa.data(), wb.data());
                sig::lowpass_average3_pair_into(y0, 0.11, y1, 0.02, passes, work, va.data(), vb.data(),
                                                &want_rescale);
                const testing::Message where = testing::Message() << r.name << " " << n << " " << passes;
                EXPECT_EQ(bits(ga), bits(wa)) << where;
                EXPECT_EQ(bits(gb), bits(wb)) << where;
                EXPECT_EQ(bits(ha), bits(va)) << where;
                EXPECT_EQ(bits(hb), bits(vb)) << where;
                EXPECT_EQ(bits(na), bits(ma)) << where;
                EXPECT_EQ(bits(nb), bits(mb)) << where;
            }
        }
    }
    // Runs it does not take, and the length check of the pair run.
    double out[2];
    // Each output has room for one value only. The calls below must therefore refuse or throw
    // before they write.
    const sig::PairJob job{0.1, 0.1, out, out + 1};
    // A single sample or more than three passes is turned down with false, which leaves the work
    // to the caller.
    EXPECT_FALSE(sig::lowpass_average3_two_pairs_into(std::vector<double>{1.0}, std::vector<double>{2.0}, 3, job, job,
                                                      work));
    EXPECT_FALSE(sig::lowpass_average3_two_pairs_into(std::vector<double>(20, 1.0), std::vector<double>(20, 1.0), 4,
                                                      job, job, work));
    // No CPU check guards this line, so unequal lengths have to throw even where the four lanes do
    // not run.
    EXPECT_THROW(sig::lowpass_average3_two_pairs_into(std::vector<double>(20, 1.0), std::vector<double>(21, 1.0), 3,
                                                      job, job, work),
                 vantrel::ValueError);
    // Every one of the four sequences has to be as long as the first.
    const std::vector<double> twenty(20, 1.0), other(21, 1.0);
    // The count starts at 1 because sequence 0 sets the length that the others are measured
    // against.
    for (int odd = 1; odd < 4; ++odd) {
        const std::vector<double>* in[4] = {&twenty, &twenty, &twenty, &twenty};
        in[odd] = &other;
        EXPECT_THROW(sig::lowpass_average3_two_pairs_into(*in[0], *in[1], *in[2], *in[3], 3, job, job, work),
                     vantrel::ValueError)
            << odd;
    }
}

TEST(SignalFiltfilt, EqualsTheTwoLfilterRunsItStandsFor) {
    // Forward from the scaled steady state, backward over the reversed output,
    // reversed back and cut: written out with lfilter, bit for bit.
    std::vector<double> x(60);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.3 * i) + 0.05 * double(i);
    for (int order : {1, 2, 4, 7}) {
        const auto tf = sig::butter(order, 0.15);
        const std::size_t taps = tf.a.size();
        for (int padlen : {-1, 0, 3}) {
            // A padlen of -1 selects the default of three times the taps: for order 4 that is 15
            // samples an end, and 60 samples become 90. Zero means no extension.
            const std::size_t edge = padlen < 0 ? 3 * taps : std::size_t(padlen);
            const auto ext = sig::odd_extend(x, edge);
            const auto zi = sig::lfilter_zi(tf.b, tf.a);
            std::vector<double> z(zi);
            // The resting state is scaled to the first sample the filter will see, which avoids a
            // jump at the start.
            for (double& v : z) v *= ext.front();
            std::vector<double> back = sig::lfilter(tf.b, tf.a, ext, z).y;
            std::reverse(back.begin(), back.end());
            // The backward run starts from the other end, so its state is scaled afresh from zi.
            // Scaling the used z again would keep the forward run's factor in it.
            z = zi;
            for (double& v : z) v *= back.front();
            std::vector<double> want = sig::lfilter(tf.b, tf.a, back, z).y;
            std::reverse(want.begin(), want.end());
            // The extension is cut from both ends only after the second reversal, which brings the
            // result back to 60 samples.
            want = std::vector<double>(want.begin() + std::ptrdiff_t(edge), want.end() - std::ptrdiff_t(edge));
            EXPECT_EQ(sig::filtfilt(tf.b, tf.a, x, padlen), want) << order << " " << padlen;
        }
    }
}

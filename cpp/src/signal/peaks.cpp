#include "vantrel/signal/peaks.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "vantrel/common/errors.hpp"
#include "vantrel/common/timebound.hpp"
#include "vantrel/common/vmath.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if VANTREL_VMATH_AVX2
#include <immintrin.h>
#endif

namespace vantrel::signal {

namespace detail {

namespace {

// Comparisons only, so every copy sets the same bits (a NaN compares false
// in each). The baseline copy keeps its shifts constant (the loop unrolled):
// a shift by a running count costs more than the comparison.
StepBits step_bits_baseline(const double* x) {
    StepBits r{0, 0};
#if defined(__SSE2__)
#pragma GCC unroll 32
    for (std::size_t j = 0; j < 64; j += 2) {
        const __m128d a = _mm_loadu_pd(x + j), c = _mm_loadu_pd(x + j + 1);
        r.rise |= static_cast<std::uint64_t>(_mm_movemask_pd(_mm_cmplt_pd(a, c))) << j;
        r.fall |= static_cast<std::uint64_t>(_mm_movemask_pd(_mm_cmpgt_pd(a, c))) << j;
    }
#else
    for (std::size_t j = 0; j < 64; ++j) {
        r.rise |= static_cast<std::uint64_t>(x[j] < x[j + 1]) << j;
        r.fall |= static_cast<std::uint64_t>(x[j] > x[j + 1]) << j;
    }
#endif
    return r;
}

#if VANTREL_VMATH_AVX2
VANTREL_TARGET_AVX2 StepBits step_bits_avx2(const double* x) {
    StepBits r{0, 0};
#pragma GCC unroll 16
    for (std::size_t j = 0; j < 64; j += 4) {
        const __m256d a = _mm256_loadu_pd(x + j), c = _mm256_loadu_pd(x + j + 1);
        r.rise |= static_cast<std::uint64_t>(_mm256_movemask_pd(_mm256_cmp_pd(a, c, _CMP_LT_OQ))) << j;
        r.fall |= static_cast<std::uint64_t>(_mm256_movemask_pd(_mm256_cmp_pd(a, c, _CMP_GT_OQ))) << j;
    }
    return r;
}
#endif

}  // namespace

StepBitsFn step_bits_for(vmath::detail::Isa isa) {
#if VANTREL_VMATH_AVX2
    if (isa == vmath::detail::Isa::avx2) return step_bits_avx2;
#endif
    (void)isa;
    return step_bits_baseline;
}

StepBitsFn step_bits() {
    static const StepBitsFn chosen =
        step_bits_for(vmath::detail::native());
    return chosen;
}

}  // namespace detail

namespace {

// Local maxima, and with Gaps the lowest sample of each gap between
// neighbouring peaks (gap k ends at peak k; the last one runs to the end).
// Without NaN a gap never rises strictly and then falls strictly (that would
// be another peak): it falls, then rises, so its lowest sample is the one
// before its first strict rise (or its last sample when it never rises).
// Gaps are left empty when x holds a NaN. Every sample that rises from its
// left neighbour starts a candidate, a peak when the next different sample is
// lower; noisy traces rarely have equal neighbours, so a strict peak is
// stored without a branch and only a rise into a flat run takes the slow path.
// The samples of x, or of -x when Neg (negation is exact, so every
// comparison and difference is that of the negated copy).
template <bool Neg>
struct Signed {
    const double* p;
    double operator[](std::size_t i) const { return Neg ? -p[i] : p[i]; }
};

// Grows v to at least n entries; never shrinks it, so a buffer kept across
// calls is filled (and its memory first touched) only once.
template <class T>
T* at_least(std::vector<T>& v, std::size_t n) {
    if (v.size() < n) v.resize(n);
    return v.data();
}

// The peaks go to peaks[0..count) and, with Gaps, the gap minima to
// gap_min[0..count], both buffers grown as needed; returns count, and with
// Gaps sets *gaps_valid to whether the gap minima hold (no NaN, a peak found).
template <bool Gaps, bool Neg = false>
std::size_t scan_peaks(std::span<const double> x, std::vector<std::size_t>& peaks, std::vector<double>* gap_min,
                       bool* gaps_valid) {
    const std::size_t n = x.size();
    if constexpr (Gaps) *gaps_valid = false;
    if (n < 3) return 0;
    const std::size_t i_max = n - 1;
    std::size_t* out = at_least(peaks, n / 2 + 1);
    double* gaps = nullptr;
    if constexpr (Gaps) gaps = at_least(*gap_min, n / 2 + 2);
    std::size_t count = 0;
    bool armed = true, nan = false;  // armed: no rise yet in the current gap
    double lowest = 0.0;
    const Signed<Neg> xs{x.data()};
    for (std::size_t i = 1; i < i_max; ++i) {
        const double v = xs[i];
        const bool rise = xs[i - 1] < v;
        const bool peak = rise & (xs[i + 1] < v);
        if constexpr (Gaps) {
            nan |= v != v;
            // A bitwise select: as a branch it would follow the noise and miss.
            const std::uint64_t take = 0 - static_cast<std::uint64_t>(rise & armed);
            lowest = std::bit_cast<double>((std::bit_cast<std::uint64_t>(xs[i - 1]) & take) |
                                           (std::bit_cast<std::uint64_t>(lowest) & ~take));
            armed = (armed & !rise) | peak;
            gaps[count] = lowest;
        }
        out[count] = i;
        count += static_cast<std::size_t>(peak);
        if (rise & (xs[i + 1] == v)) [[unlikely]] {  // one test: whether it rose is a coin toss on noise
            std::size_t ahead = i + 1;
            while (ahead < i_max && xs[ahead] == v) ++ahead;
            if (xs[ahead] < v) {
                if constexpr (Gaps) {
                    gaps[count] = lowest;
                    armed = true;
                }
                out[count++] = (i + ahead - 1) / 2;
            }
            i = ahead - 1;  // nothing inside the run rises
        }
    }
    if constexpr (Gaps) {
        nan = nan || xs[0] != xs[0] || xs[i_max] != xs[i_max];
        if (!nan && count > 0) {
            if (armed) lowest = xs[i_max - 1] < xs[i_max] ? xs[i_max - 1] : xs[i_max];
            gaps[count] = lowest;
            *gaps_valid = true;
        }
    }
    return count;
}

#if defined(__SSE2__)
// scan_peaks<true, Neg> for a sequence in which no two neighbouring samples
// are equal or NaN; returns false (and leaves the work to scan_peaks) for any
// other. Every local maximum is then strict, and the lowest sample of each gap
// is its one strict local minimum, the end samples counting as minima when
// their neighbour is higher: minima and maxima alternate, starting and ending
// with a minimum. Both come from bit masks of the rises and falls of 64
// samples at a time, so the loop has no branch that follows the noise; the
// first block with a tie or NaN ends it.
template <bool Neg>
bool scan_strict(std::span<const double> x, std::vector<std::size_t>& peaks, std::vector<double>& gap_min,
                 std::size_t* count_out) {
    const std::size_t n = x.size();
    const double* xs = x.data();
    std::size_t* out = at_least(peaks, n / 2 + 1);
    double* gaps = at_least(gap_min, n / 2 + 2);
    std::size_t count = 0, valleys = 0;
    // Step i compares sample i with i + 1; step -1 falls (a minimum may start
    // the sequence) and step n - 1 rises (one may end it).
    std::uint64_t up_before = 0, down_before = 1;
    const detail::StepBitsFn bits_of = detail::step_bits();
    for (std::size_t b = 0; b < n; b += 64) {
        std::uint64_t up = 0, down = 0;
        const std::size_t m = std::min<std::size_t>(64, n - b);
        if (b + 64 < n) {
            const detail::StepBits s = bits_of(xs + b);
            up = Neg ? s.fall : s.rise;
            down = Neg ? s.rise : s.fall;
            if (~(up | down) != 0) return false;  // a step neither rises nor falls
        } else {
            bool flat = false;
            for (std::size_t j = 0; j + 1 < m; ++j) {
                const double a = xs[b + j], c = xs[b + j + 1];
                const bool lt = a < c, gt = a > c;
                up |= static_cast<std::uint64_t>(Neg ? gt : lt) << j;
                down |= static_cast<std::uint64_t>(Neg ? lt : gt) << j;
                flat |= !(lt | gt);
            }
            if (flat) return false;
            up |= std::uint64_t{1} << (m - 1);
        }
        std::uint64_t peak = down & ((up << 1) | up_before);
        std::uint64_t valley = up & ((down << 1) | down_before);
        up_before = up >> 63;
        down_before = down >> 63;
        for (; peak; peak &= peak - 1) out[count++] = b + static_cast<std::size_t>(std::countr_zero(peak));
        for (; valley; valley &= valley - 1) {
            const double v = xs[b + static_cast<std::size_t>(std::countr_zero(valley))];
            gaps[valleys++] = Neg ? -v : v;
        }
    }
    // Every step rose or fell, from the fall before the first sample to the
    // rise after the last, so the minima found are one more than the maxima.
    *count_out = count;
    return true;
}
#endif

}  // namespace

std::vector<std::size_t> local_maxima(std::span<const double> x) {
    std::vector<std::size_t> peaks;
    peaks.resize(scan_peaks<false>(x, peaks, nullptr, nullptr));
    return peaks;
}

namespace {

// For every index i, the smallest value on the stretch that the prominence
// walk from i covers on one side: from i outwards up to (not including) the
// nearest sample that is strictly higher than x[i] or not a number. One
// monotonic-stack pass instead of a walk per peak; `left` picks the side.
std::vector<double> walk_minima(std::span<const double> x, bool left) {
    const std::size_t n = x.size();
    std::vector<double> m(n);
    std::vector<std::size_t> stack_buf(n);
    std::size_t* stack = stack_buf.data();
    std::size_t top = 0;  // number of entries
    const double* xs = x.data();
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t i = left ? k : n - 1 - k;
        const double xi = xs[i];
        double lowest = xi;
        while (top > 0 && xs[stack[top - 1]] <= xi) {
            const double mt = m[stack[top - 1]];
            if (mt < lowest) lowest = mt;
            --top;
        }
        m[i] = lowest;
        stack[top++] = i;
    }
    return m;
}

}  // namespace

std::vector<double> peak_prominences(std::span<const double> x, std::span<const std::size_t> peaks) {
    std::vector<double> prom;
    prom.reserve(peaks.size());
    if (peaks.empty()) return prom;
    const std::vector<double> left = walk_minima(x, true);
    const std::vector<double> right = walk_minima(x, false);
    for (std::size_t peak : peaks) {
        const double l = left[peak], r = right[peak];
        prom.push_back(x[peak] - (r > l ? r : l));
    }
    return prom;
}

namespace {

// Prominences of every local maximum of x, x free of NaN, from the gaps'
// minima (scan_peaks). Each gap falls, then rises, so a walk that enters it
// from either end reaches its lowest sample before it can meet a higher one:
// the walk needs only each gap's minimum and the peaks' heights.
//
// One monotonic stack of peaks serves both walks. Its heights never rise
// from bottom to top, and each entry keeps the lowest gap between it and the
// entry below (`gap`) and the lowest value of its own left walk (`left`). A
// new peak pops the entries strictly lower than itself: it is the nearest
// strictly higher peak on their right, where their right walks stop, and the
// gaps folded in before an entry's own are exactly those its right walk
// crossed. Its own left walk ends at the first entry left strictly higher;
// an entry of equal height is walked through, and that entry's left walk
// (which stops at the same higher peak) covers the rest. The peaks still
// stacked at the end walk right to the end of x. One push per peak rather
// than one per peak and side; two searches' pushes are independent, so
// their chains overlap (see prominent_pair). finish() keeps the peaks
// prominent enough.
class Walks {
public:
    template <bool Neg>
    Walks(Signed<Neg> x, std::span<const std::size_t> peaks, std::span<const double> gap_min, PeakScratch& scratch)
        : count_(peaks.size()),
          height_(at_least(scratch.height, count_)),
          gap_(gap_min.data()),
          side_(at_least(scratch.side, 2 * count_ + 1)),  // left walks' minima, right walks' (a spare slot)
          stack_h_(at_least(scratch.stack_h, room())),
          stack_gap_(at_least(scratch.stack_gap, room())),
          stack_left_(at_least(scratch.stack_left, room())),
          stack_peak_(at_least(scratch.stack_peak, room())) {
        for (std::size_t k = 0; k < count_; ++k) height_[k] = x[peaks[k]];
        // Sentinels that never pop (no height is below +inf, and +inf is not
        // strictly below itself); what they would write goes to the spare slot.
        constexpr double inf = std::numeric_limits<double>::infinity();
        for (std::size_t i = 0; i < kSentinels; ++i) {
            stack_h_[i] = stack_gap_[i] = stack_left_[i] = inf;
            stack_peak_[i] = count_;
        }
    }

    std::size_t count() const { return count_; }

    void step(std::size_t k) {
        const double height = height_[k];
        double low = gap_[k];
        double* right = side_ + count_;
        // The pops as selections over the top four entries rather than a
        // loop whose length follows the noise: only four or more pops take
        // the loop again. Every entry looked at gets its right minimum
        // written; one that stays is written again when it does pop, and the
        // last write is the one that holds.
#if defined(__SSE2__) && defined(__x86_64__)  // _mm_cvtsi128_si64 is x86-64 only
        // Comparisons and masks in pairs of entries, the lowest values chained
        // one entry at a time (each right minimum is that before the entry's
        // own gap is folded in). Minima are selections, so a zero may come out
        // with the other sign, which no comparison sees.
        const __m128d hv = _mm_set1_pd(height);
        const __m128d inf = _mm_set1_pd(std::numeric_limits<double>::infinity());
        for (;;) {
            const std::size_t t = top_;
            // Each entry is read by itself: the last push stored only the top
            // one, and a wider read over it would wait for that store to land.
            const __m128d h_a = _mm_loadh_pd(_mm_load_sd(stack_h_ + t - 1), stack_h_ + t - 2);
            const __m128d h_b = _mm_loadh_pd(_mm_load_sd(stack_h_ + t - 3), stack_h_ + t - 4);
            const __m128d pop_a = _mm_cmplt_pd(h_a, hv), pop_b = _mm_cmplt_pd(h_b, hv);
            const __m128d g_a = _mm_loadh_pd(_mm_load_sd(stack_gap_ + t - 1), stack_gap_ + t - 2);
            const __m128d g_b = _mm_loadh_pd(_mm_load_sd(stack_gap_ + t - 3), stack_gap_ + t - 4);
            const __m128d f_a = _mm_or_pd(_mm_and_pd(pop_a, g_a), _mm_andnot_pd(pop_a, inf));
            const __m128d f_b = _mm_or_pd(_mm_and_pd(pop_b, g_b), _mm_andnot_pd(pop_b, inf));
            __m128d r = _mm_set_sd(low);
            _mm_store_sd(right + stack_peak_[t - 1], r);
            r = _mm_min_sd(r, f_a);
            _mm_store_sd(right + stack_peak_[t - 2], r);
            r = _mm_min_sd(r, _mm_unpackhi_pd(f_a, f_a));
            _mm_store_sd(right + stack_peak_[t - 3], r);
            r = _mm_min_sd(r, f_b);
            _mm_store_sd(right + stack_peak_[t - 4], r);
            r = _mm_min_sd(r, _mm_unpackhi_pd(f_b, f_b));
            low = _mm_cvtsd_f64(r);
            // A popped entry's lane is all ones, -1 as an integer.
            const __m128i minus = _mm_add_epi64(_mm_castpd_si128(pop_a), _mm_castpd_si128(pop_b));
            const auto neg_pops = _mm_cvtsi128_si64(_mm_add_epi64(minus, _mm_unpackhi_epi64(minus, minus)));
            const auto pops = static_cast<std::size_t>(-neg_pops);
            top_ -= pops;
            if (pops < kSentinels) break;
        }
#else
        for (;;) {
            std::size_t pops = 0;
#pragma GCC unroll 4
            for (std::size_t j = 1; j <= kSentinels; ++j) {
                const std::size_t e = top_ - j;
                const bool pop = stack_h_[e] < height;
                right[stack_peak_[e]] = low;
                const double g = stack_gap_[e];
                low = pop & (g < low) ? g : low;
                pops += static_cast<std::size_t>(pop);
            }
            top_ -= pops;
            if (pops < kSentinels) break;
        }
#endif
        const std::size_t below = top_ - 1;
        const double through = stack_left_[below] < low ? stack_left_[below] : low;
        const double left = stack_h_[below] == height ? through : low;
        side_[k] = left;
        stack_h_[top_] = height;
        stack_gap_[top_] = low;
        stack_left_[top_] = left;
        stack_peak_[top_++] = k;
    }

    // The peaks[k] whose prominence is at least min_prominence, in order,
    // each prominence compared as it is computed.
    std::vector<std::size_t> finish(const std::size_t* peaks, double min_prominence) {
        double* right = side_ + count_;
        double low = gap_[count_];
        for (std::size_t e = top_; e-- > kSentinels;) {
            right[stack_peak_[e]] = low;
            low = stack_gap_[e] < low ? stack_gap_[e] : low;
        }
        // The stack is spent: its peak slots (room for every peak) gather the
        // kept ones, written without a branch per peak (on noise, whether one
        // is kept is a coin toss).
        std::size_t* kept = stack_peak_;
        std::size_t count = 0;
        for (std::size_t k = 0; k < count_; ++k) {
            const double l = side_[k], r = right[k];
            kept[count] = peaks[k];
            count += static_cast<std::size_t>(min_prominence <= height_[k] - (r > l ? r : l));
        }
        return std::vector<std::size_t>(kept, kept + count);
    }

private:
    static constexpr std::size_t kSentinels = 4;
    std::size_t room() const { return count_ + kSentinels; }
    std::size_t count_;
    double* height_;
    const double* gap_;
    double* side_;
    double* stack_h_;
    double* stack_gap_;
    double* stack_left_;
    std::size_t* stack_peak_;
    std::size_t top_ = kSentinels;  // one past the top entry
};

// The local maxima of x (of -x with Neg) to scratch.peaks[0..count), with
// the gaps' minima when x has no NaN.
template <bool Neg>
std::size_t scan_for_prominence(std::span<const double> x, PeakScratch& scratch, bool* gaps_valid) {
    std::size_t count = 0;
    *gaps_valid = false;
#if defined(__SSE2__)
    if (x.size() >= 3) *gaps_valid = scan_strict<Neg>(x, scratch.peaks, scratch.gap_min, &count);
#endif
    if (!*gaps_valid) count = scan_peaks<true, Neg>(x, scratch.peaks, &scratch.gap_min, gaps_valid);
    return count;
}

std::vector<std::size_t> keep_prominent(std::span<const std::size_t> peaks, const double* prom,
                                        double min_prominence) {
    // Written without a branch per peak: on noise, whether one is kept is a coin toss.
    std::vector<std::size_t> kept(peaks.size());
    std::size_t count = 0;
    for (std::size_t j = 0; j < peaks.size(); ++j) {
        kept[count] = peaks[j];
        count += static_cast<std::size_t>(min_prominence <= prom[j]);
    }
    kept.resize(count);
    return kept;
}

// One sequence's search for the local maxima of x (of -x with Neg) whose
// prominence is at least min_prominence: the scan, then, when x has no NaN,
// walks that the caller steps (alone, or side by side with another search's)
// for k in [0, walk_count()) before finish().
template <bool Neg>
class ProminenceSearch {
public:
    ProminenceSearch(std::span<const double> x, double min_prominence, PeakScratch& scratch)
        : x_(x),
          min_(min_prominence),
          count_(scan_for_prominence<Neg>(x, scratch, &gaps_valid_)),
          peaks_(scratch.peaks.data(), count_),
          walks_(Signed<Neg>{x.data()}, peaks_.first(gaps_valid_ ? count_ : 0),
                 std::span<const double>(scratch.gap_min.data(), gaps_valid_ ? count_ + 1 : 0), scratch) {}

    std::size_t walk_count() const { return walks_.count(); }
    void step(std::size_t k) { walks_.step(k); }

    std::vector<std::size_t> finish() {
        if (gaps_valid_) return walks_.finish(peaks_.data(), min_);
        if (count_ == 0) return {};
        // A NaN (no gap minima) takes the per-sample walk, which stops at it.
        if (Neg) {
            std::vector<double> neg(x_.begin(), x_.end());
            for (double& v : neg) v = -v;
            return keep_prominent(peaks_, peak_prominences(neg, peaks_).data(), min_);
        }
        return keep_prominent(peaks_, peak_prominences(x_, peaks_).data(), min_);
    }

private:
    std::span<const double> x_;
    double min_;
    bool gaps_valid_ = false;
    std::size_t count_;
    std::span<const std::size_t> peaks_;
    Walks walks_;
};

template <bool Neg>
std::vector<std::size_t> prominent_peaks(std::span<const double> x, double min_prominence, PeakScratch& scratch) {
    ProminenceSearch<Neg> search(x, min_prominence, scratch);
    for (std::size_t k = 0; k < search.walk_count(); ++k) search.step(k);
    return search.finish();
}

// prominent_peaks of two sequences, their walks stepped side by side.
template <bool Neg>
ProminentPair prominent_pair(std::span<const double> x0, double min0, std::span<const double> x1, double min1,
                             PeakScratch& scratch0, PeakScratch& scratch1) {
    // One scratch cannot hold two searches at once: the second scan would
    // overwrite the first one's peaks, and its walks share the first's stacks.
    if (&scratch0 == &scratch1)
        return {prominent_peaks<Neg>(x0, min0, scratch0), prominent_peaks<Neg>(x1, min1, scratch1)};
    ProminenceSearch<Neg> s0(x0, min0, scratch0), s1(x1, min1, scratch1);
    const std::size_t both = std::min(s0.walk_count(), s1.walk_count());
    for (std::size_t k = 0; k < both; ++k) {
        s0.step(k);
        s1.step(k);
    }
    for (std::size_t k = both; k < s0.walk_count(); ++k) s0.step(k);
    for (std::size_t k = both; k < s1.walk_count(); ++k) s1.step(k);
    return {s0.finish(), s1.finish()};
}

}  // namespace

std::vector<std::size_t> find_peaks_prominence(std::span<const double> x, double min_prominence,
                                               PeakScratch& scratch) {
    return prominent_peaks<false>(x, min_prominence, scratch);
}

std::vector<std::size_t> find_valleys_prominence(std::span<const double> x, double min_prominence,
                                                 PeakScratch& scratch) {
    return prominent_peaks<true>(x, min_prominence, scratch);
}

ProminentPair find_peaks_prominence_pair(std::span<const double> x0, double min0, std::span<const double> x1,
                                         double min1, PeakScratch& scratch0, PeakScratch& scratch1) {
    return prominent_pair<false>(x0, min0, x1, min1, scratch0, scratch1);
}

ProminentPair find_valleys_prominence_pair(std::span<const double> x0, double min0, std::span<const double> x1,
                                           double min1, PeakScratch& scratch0, PeakScratch& scratch1) {
    return prominent_pair<true>(x0, min0, x1, min1, scratch0, scratch1);
}

std::vector<std::size_t> find_peaks_prominence(std::span<const double> x, double min_prominence) {
    PeakScratch scratch;
    return prominent_peaks<false>(x, min_prominence, scratch);
}

std::vector<std::size_t> find_valleys_prominence(std::span<const double> x, double min_prominence) {
    PeakScratch scratch;
    return prominent_peaks<true>(x, min_prominence, scratch);
}

std::vector<std::size_t> strict_local_minima(std::span<const double> x) {
    std::vector<std::size_t> out;
    const std::size_t n = x.size();
    if (n < 3) return out;
    // Every index is written and only the minima advance the count: on a
    // noisy trace a branch per sample would miss half the time. No two minima
    // are neighbours, so at most (n - 1) / 2 of them, and a slot past them.
    out.resize(n / 2 + 1);
    std::size_t count = 0;
    for (std::size_t i = 1; i + 1 < n; ++i) {
        out[count] = i;
        count += static_cast<std::size_t>(x[i] < x[i - 1]) & static_cast<std::size_t>(x[i] < x[i + 1]);
    }
    out.resize(count);
    return out;
}

PeakProminences peak_prominences_with_bases(std::span<const double> x, std::span<const std::size_t> peaks) {
    PeakProminences out;
    out.prominence.reserve(peaks.size());
    out.left_base.reserve(peaks.size());
    out.right_base.reserve(peaks.size());
    const std::size_t n = x.size();
    for (std::size_t peak : peaks) {
        if (peak >= n) throw IndexError("peak " + std::to_string(peak) + " is not a valid index for x");
        const double top = x[peak];
        std::size_t left_base = peak, right_base = peak;
        double left_min = top, right_min = top;
        for (std::size_t i = peak + 1; i-- > 0 && x[i] <= top;) {
            if (x[i] < left_min) {
                left_min = x[i];
                left_base = i;
            }
        }
        for (std::size_t i = peak; i < n && x[i] <= top; ++i) {
            if (x[i] < right_min) {
                right_min = x[i];
                right_base = i;
            }
        }
        out.prominence.push_back(top - std::max(left_min, right_min));
        out.left_base.push_back(left_base);
        out.right_base.push_back(right_base);
    }
    return out;
}

std::vector<double> peak_widths(std::span<const double> x, std::span<const std::size_t> peaks,
                                const PeakProminences& prom, double rel_height) {
    // Only a negative value is refused; a NaN one puts every crossing at the peak (width 0).
    if (rel_height < 0.0) throw ValueError("`rel_height` must be greater or equal to 0.0");
    std::vector<double> widths;
    widths.reserve(peaks.size());
    for (std::size_t p = 0; p < peaks.size(); ++p) {
        const std::size_t peak = peaks[p];
        const std::size_t i_min = prom.left_base[p], i_max = prom.right_base[p];
        if (!(i_min <= peak && peak <= i_max && i_max < x.size()))
            throw ValueError("prominence data is invalid for peak " + std::to_string(peak));
        const double height = x[peak] - prom.prominence[p] * rel_height;
        std::size_t i = peak;
        while (i_min < i && height < x[i]) --i;
        double left_ip = static_cast<double>(i);
        if (x[i] < height) left_ip += (height - x[i]) / (x[i + 1] - x[i]);
        i = peak;
        while (i < i_max && height < x[i]) ++i;
        double right_ip = static_cast<double>(i);
        if (x[i] < height) right_ip -= (height - x[i]) / (x[i - 1] - x[i]);
        widths.push_back(right_ip - left_ip);
    }
    return widths;
}

std::vector<std::size_t> find_peaks(std::span<const double> x, std::optional<Bounds> prominence,
                                    std::optional<Bounds> width, double rel_height) {
    std::vector<std::size_t> peaks = local_maxima(x);
    if (!prominence && !width) return peaks;
    PeakProminences prom = peak_prominences_with_bases(x, peaks);
    if (prominence) {
        std::size_t kept = 0;
        for (std::size_t k = 0; k < peaks.size(); ++k) {
            if (!prominence->admits(prom.prominence[k])) continue;
            peaks[kept] = peaks[k];
            prom.prominence[kept] = prom.prominence[k];
            prom.left_base[kept] = prom.left_base[k];
            prom.right_base[kept] = prom.right_base[k];
            ++kept;
        }
        peaks.resize(kept);
        prom.prominence.resize(kept);
        prom.left_base.resize(kept);
        prom.right_base.resize(kept);
    }
    if (width) {
        const std::vector<double> w = peak_widths(x, peaks, prom, rel_height);
        std::size_t kept = 0;
        for (std::size_t k = 0; k < peaks.size(); ++k)
            if (width->admits(w[k])) peaks[kept++] = peaks[k];
        peaks.resize(kept);
    }
    return peaks;
}

namespace {

// Number of j < m with mid[j] > lo[j] and mid[j] > hi[j] (NaN compares false).
std::int64_t count_strict_maxima(const double* lo, const double* mid, const double* hi, std::size_t m) {
    std::int64_t count = 0;
    std::size_t j = 0;
#if defined(__SSE2__)
    // Two samples per step; a true comparison is an all-ones lane, i.e. -1.
    __m128i acc = _mm_setzero_si128();
    for (; j + 2 <= m; j += 2) {
        const __m128d a = _mm_loadu_pd(mid + j);
        const __m128d both = _mm_and_pd(_mm_cmpgt_pd(a, _mm_loadu_pd(lo + j)), _mm_cmpgt_pd(a, _mm_loadu_pd(hi + j)));
        acc = _mm_sub_epi64(acc, _mm_castpd_si128(both));
    }
    alignas(16) std::int64_t lanes[2];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), acc);
    count = lanes[0] + lanes[1];
#endif
    for (; j < m; ++j) count += static_cast<std::int64_t>((mid[j] > lo[j]) & (mid[j] > hi[j]));
    return count;
}

}  // namespace

std::vector<std::size_t> ampd_peaks(std::span<const double> x) {
    const std::size_t n = x.size();
    std::vector<std::size_t> out;
    const std::size_t scales = n / 2;
    if (scales == 0) return out;
    const double* d = x.data();
    // Scale with the most maxima; the first of equal counts wins.
    std::size_t best_scale = 1;
    std::int64_t best_count = -1;
    for (std::size_t k = 1; k <= scales; ++k) {
        // A scale costs one pass over the trace; a short trace's pass takes
        // less than reading the clock.
        if (k % 64 == 0) timebound::check();
        const std::int64_t count = count_strict_maxima(d, d + k, d + 2 * k, n - 2 * k);
        if (count > best_count) {
            best_count = count;
            best_scale = k;
        }
    }
    for (std::size_t i = best_scale; i + best_scale < n; ++i) {
        // Each sample may compare with up to best_scale neighbours on each side.
        if (i % 1024 == 0) timebound::check();
        bool all = true;
        for (std::size_t k = 1; k <= best_scale && all; ++k) all = d[i] > d[i - k] && d[i] > d[i + k];
        if (all) out.push_back(i);
    }
    return out;
}

std::vector<std::size_t> threshold_peaks(std::span<const double> x_in, std::optional<double> mph, double mpd,
                                         double threshold, PeakEdge edge, bool kpsh, bool valley) {
    std::vector<std::size_t> ind;
    const std::size_t n = x_in.size();
    if (n < 3) return ind;
    std::vector<double> x(x_in.begin(), x_in.end());
    if (valley)
        for (double& v : x) v = -v;
    std::vector<double> dx(n - 1);
    for (std::size_t i = 0; i + 1 < n; ++i) dx[i] = x[i + 1] - x[i];
    std::vector<std::size_t> nan_at;
    for (std::size_t i = 0; i < n; ++i)
        if (std::isnan(x[i])) nan_at.push_back(i);
    if (!nan_at.empty()) {
        constexpr double inf = std::numeric_limits<double>::infinity();
        for (std::size_t i : nan_at) x[i] = inf;
        for (double& d : dx)
            if (std::isnan(d)) d = inf;
    }
    for (std::size_t i = 0; i < n; ++i) {
        const double up = i + 1 < n ? dx[i] : 0.0;   // x[i+1] - x[i], 0 past the end
        const double down = i > 0 ? dx[i - 1] : 0.0;  // x[i] - x[i-1], 0 before the start
        bool hit = false;
        switch (edge) {
            case PeakEdge::strict: hit = up < 0 && down > 0; break;
            case PeakEdge::rising: hit = up <= 0 && down > 0; break;
            case PeakEdge::falling: hit = up < 0 && down >= 0; break;
            case PeakEdge::both: hit = (up <= 0 && down > 0) || (up < 0 && down >= 0); break;
            case PeakEdge::none: break;
        }
        if (hit) ind.push_back(i);
    }
    if (!ind.empty() && !nan_at.empty()) {
        std::erase_if(ind, [&](std::size_t i) {
            for (std::size_t j : nan_at)
                if (i == j || i + 1 == j || i == j + 1) return true;
            return false;
        });
    }
    if (!ind.empty() && ind.front() == 0) ind.erase(ind.begin());
    if (!ind.empty() && ind.back() == n - 1) ind.pop_back();
    if (!ind.empty() && mph) std::erase_if(ind, [&](std::size_t i) { return !(x[i] >= *mph); });
    if (!ind.empty() && threshold > 0) {
        std::erase_if(ind, [&](std::size_t i) {
            const double a = x[i] - x[i - 1], b = x[i] - x[i + 1];
            const double drop = (std::isnan(a) || std::isnan(b)) ? a + b : std::min(a, b);
            return drop < threshold;
        });
    }
    if (!ind.empty() && mpd > 1) {
        // Highest first; equal heights in descending index order.
        std::vector<std::size_t> order(ind);
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return x[a] < x[b]; });
        std::reverse(order.begin(), order.end());
        const std::size_t k = order.size();
        std::vector<char> removed(k, 0);
        for (std::size_t j = 0; j < k; ++j) {
            if (removed[j]) continue;
            const double at = static_cast<double>(order[j]);
            for (std::size_t m = 0; m < k; ++m) {
                const double pos = static_cast<double>(order[m]);
                if (pos >= at - mpd && pos <= at + mpd && (!kpsh || x[order[j]] > x[order[m]])) removed[m] = 1;
            }
            removed[j] = 0;
        }
        std::vector<std::size_t> kept;
        for (std::size_t m = 0; m < k; ++m)
            if (!removed[m]) kept.push_back(order[m]);
        std::sort(kept.begin(), kept.end());
        ind = std::move(kept);
    }
    return ind;
}

}  // namespace vantrel::signal

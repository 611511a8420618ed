#include "vantrel/signal/stats.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <string>

#include "vantrel/common/errors.hpp"
#include "vantrel/common/vmath.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if VANTREL_VMATH_AVX2
#include <immintrin.h>
#endif

namespace vantrel::signal {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using vmath::detail::Isa;

template <class T>
T pairwise(const T* a, std::size_t n) {
    return pairwise_sum_of<T>(n, [a](std::size_t i) { return a[i]; });
}

void require_nonempty(std::span<const double> x, const char* op) {
    if (x.empty())
        throw ValueError(std::string("zero-size array to reduction operation ") + op +
                         " which has no identity");
}

// The pairwise sum of (x - m)^2, computed throughout in T.
template <class T>
T squared_deviations(std::span<const T> x, T m) {
    return pairwise_sum_of<T>(x.size(), [&x, m](std::size_t i) {
        const T d = x[i] - m;
        return d * d;
    });
}

// Population standard deviation computed throughout in T, as NumPy does for
// an array of that type, from sum(x) and squared_deviations(x, m) as the
// caller computes them.
template <class T, class Sum, class SquaredDeviations>
T pop_std(std::span<const T> x, Sum sum, SquaredDeviations squared) {
    if (x.empty()) return std::numeric_limits<T>::quiet_NaN();
    const T n = static_cast<T>(x.size());
    return std::sqrt(squared(sum(x) / n) / n);
}

#if VANTREL_VMATH_AVX2
// A leaf of pairwise_tree over a[0..len) for values a[i] or, with Dev,
// (a[i] - m)^2: the eight running sums in two registers of four, each lane
// the one running sum the baseline leaf keeps, so the same bits.
template <bool Dev>
VANTREL_TARGET_AVX2 double leaf_avx2(const double* a, std::size_t len, double m) {
    const auto one = [=](double v) {
        if constexpr (Dev) {
            const double d = v - m;
            return d * d;
        }
        return v;
    };
    if (len < 8) {
        double res = 0;
        for (std::size_t i = 0; i < len; ++i) res += one(a[i]);
        return res;
    }
    // Lambdas do not take the function's target: the vector steps are written out.
    const __m256d mv = _mm256_set1_pd(m);
    __m256d lo = _mm256_loadu_pd(a), hi = _mm256_loadu_pd(a + 4);
    if constexpr (Dev) {
        lo = _mm256_sub_pd(lo, mv);
        lo = _mm256_mul_pd(lo, lo);
        hi = _mm256_sub_pd(hi, mv);
        hi = _mm256_mul_pd(hi, hi);
    }
    std::size_t i = 8;
    for (; i < len - (len % 8); i += 8) {
        __m256d v0 = _mm256_loadu_pd(a + i), v1 = _mm256_loadu_pd(a + i + 4);
        if constexpr (Dev) {
            v0 = _mm256_sub_pd(v0, mv);
            v0 = _mm256_mul_pd(v0, v0);
            v1 = _mm256_sub_pd(v1, mv);
            v1 = _mm256_mul_pd(v1, v1);
        }
        lo = _mm256_add_pd(lo, v0);
        hi = _mm256_add_pd(hi, v1);
    }
    double r[8];
    _mm256_storeu_pd(r, lo);
    _mm256_storeu_pd(r + 4, hi);
    double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < len; ++i) res += one(a[i]);
    return res;
}
#endif


// The pairwise sum of x (Dev false) or of (x - m)^2 through the given copy.
template <bool Dev>
double pairwise_with(Isa isa, std::span<const double> x, double m) {
#if VANTREL_VMATH_AVX2
    if (isa == Isa::avx2)
        return pairwise_tree<double>(x.size(), [a = x.data(), m](std::size_t at, std::size_t len) {
            return leaf_avx2<Dev>(a + at, len, m);
        });
#endif
    (void)isa;
    if constexpr (Dev) return squared_deviations(x, m);
    return pairwise(x.data(), x.size());
}

}  // namespace

namespace detail {

double pairwise_sum_with(Isa isa, std::span<const double> x) { return pairwise_with<false>(isa, x, 0.0); }

double population_std_with(Isa isa, std::span<const double> x) {
    return pop_std(
        x, [isa](std::span<const double> v) { return pairwise_with<false>(isa, v, 0.0); },
        [isa, x](double m) { return pairwise_with<true>(isa, x, m); });
}

}  // namespace detail

double pairwise_sum(std::span<const double> x) {
    return detail::pairwise_sum_with(vmath::detail::native(), x);
}

float pairwise_sum(std::span<const float> x) { return pairwise(x.data(), x.size()); }

float mean(std::span<const float> x) { return pairwise_sum(x) / static_cast<float>(x.size()); }

float population_std(std::span<const float> x) {
    return pop_std(
        x, [](std::span<const float> v) { return pairwise(v.data(), v.size()); },
        [x](float m) { return squared_deviations(x, m); });
}

FlatEdges flat_edge_runs(std::span<const double> y, bool zero_step) {
    const std::size_t n = y.size();
    if (n < 2) return {};
    const std::size_t pairs = n - 1;
    const auto flat = [&y, zero_step](std::size_t i) {
        return zero_step ? y[i + 1] - y[i] == 0.0 : y[i + 1] == y[i];
    };
    FlatEdges f{pairs, pairs};
    for (std::size_t i = 0; i < pairs; ++i)
        if (!flat(i)) {
            f.leading = i;
            break;
        }
    for (std::size_t k = 0; k < pairs; ++k) {
        const std::size_t i = pairs - 1 - k;
        if (!flat(i)) {
            f.trailing = k;
            break;
        }
    }
    return f;
}

double mean(std::span<const double> x) { return pairwise_sum(x) / static_cast<double>(x.size()); }

double population_std(std::span<const double> x) {
    return detail::population_std_with(vmath::detail::native(), x);
}

namespace {

// The eight running extremes of extremes() over the whole eights of x[0..n)
// (n >= 1), started from x[0]: lo[j] and hi[j] over the samples j, j + 8,
// ...; *nan tells whether one of those samples is NaN. Returns how many
// samples were taken. SSE2 and AVX2 lanes (whose min/max take the second
// operand unless the first is strictly better, exactly the scalar rule) give
// the same values: the AVX2 copy keeps sixteen running extremes (a running
// minimum waits for the one before it; four chains of each are needed to
// keep the unit busy), folded to eight at the end, and an extreme of a set
// does not depend on how it is grouped, but for the sign of a zero, which
// extremes() looks up again.
template <bool Min, bool Max>
std::size_t extremes_of_eights(const double* xs, std::size_t n, double* lo, double* hi, bool* nan) {
    std::size_t i = 0;
#if defined(__SSE2__)
    __m128d acc_lo[4], acc_hi[4], bad = _mm_setzero_pd();
    for (std::size_t l = 0; l < 4; ++l) acc_lo[l] = acc_hi[l] = _mm_set1_pd(xs[0]);
    for (; i + 8 <= n; i += 8)
        for (std::size_t l = 0; l < 4; ++l) {
            const __m128d v = _mm_loadu_pd(xs + i + 2 * l);
            bad = _mm_or_pd(bad, _mm_cmpunord_pd(v, v));
            if constexpr (Min) acc_lo[l] = _mm_min_pd(v, acc_lo[l]);
            if constexpr (Max) acc_hi[l] = _mm_max_pd(v, acc_hi[l]);
        }
    for (std::size_t l = 0; l < 4; ++l) {
        _mm_storeu_pd(lo + 2 * l, acc_lo[l]);
        _mm_storeu_pd(hi + 2 * l, acc_hi[l]);
    }
    *nan = _mm_movemask_pd(bad) != 0;
#else
    for (std::size_t l = 0; l < 8; ++l) lo[l] = hi[l] = xs[0];
    *nan = false;
#endif
    (void)n;
    return i;
}

#if VANTREL_VMATH_AVX2
template <bool Min, bool Max>
VANTREL_TARGET_AVX2 std::size_t extremes_of_eights_avx2(const double* xs, std::size_t n, double* lo, double* hi,
                                                        bool* nan) {
    std::size_t i = 0;
    __m256d lo0 = _mm256_set1_pd(xs[0]), lo1 = lo0, lo2 = lo0, lo3 = lo0, hi0 = lo0, hi1 = lo0, hi2 = lo0, hi3 = lo0;
    __m256d bad = _mm256_setzero_pd();
    // One unordered comparison serves two vectors: it holds when either has a NaN.
    for (; i + 16 <= n; i += 16) {
        const __m256d v0 = _mm256_loadu_pd(xs + i), v1 = _mm256_loadu_pd(xs + i + 4);
        const __m256d v2 = _mm256_loadu_pd(xs + i + 8), v3 = _mm256_loadu_pd(xs + i + 12);
        bad = _mm256_or_pd(bad, _mm256_or_pd(_mm256_cmp_pd(v0, v1, _CMP_UNORD_Q), _mm256_cmp_pd(v2, v3, _CMP_UNORD_Q)));
        if constexpr (Min) {
            lo0 = _mm256_min_pd(v0, lo0);
            lo1 = _mm256_min_pd(v1, lo1);
            lo2 = _mm256_min_pd(v2, lo2);
            lo3 = _mm256_min_pd(v3, lo3);
        }
        if constexpr (Max) {
            hi0 = _mm256_max_pd(v0, hi0);
            hi1 = _mm256_max_pd(v1, hi1);
            hi2 = _mm256_max_pd(v2, hi2);
            hi3 = _mm256_max_pd(v3, hi3);
        }
    }
    if (i + 8 <= n) {
        const __m256d v0 = _mm256_loadu_pd(xs + i), v1 = _mm256_loadu_pd(xs + i + 4);
        bad = _mm256_or_pd(bad, _mm256_cmp_pd(v0, v1, _CMP_UNORD_Q));
        if constexpr (Min) {
            lo0 = _mm256_min_pd(v0, lo0);
            lo1 = _mm256_min_pd(v1, lo1);
        }
        if constexpr (Max) {
            hi0 = _mm256_max_pd(v0, hi0);
            hi1 = _mm256_max_pd(v1, hi1);
        }
        i += 8;
    }
    lo0 = _mm256_min_pd(lo2, lo0);
    lo1 = _mm256_min_pd(lo3, lo1);
    hi0 = _mm256_max_pd(hi2, hi0);
    hi1 = _mm256_max_pd(hi3, hi1);
    _mm256_storeu_pd(lo, lo0);
    _mm256_storeu_pd(lo + 4, lo1);
    _mm256_storeu_pd(hi, hi0);
    _mm256_storeu_pd(hi + 4, hi1);
    *nan = _mm256_movemask_pd(bad) != 0;
    return i;
}
#endif

// The first sample that no later one beats under `better` (strictly), or NaN
// when any sample is NaN: NumPy's min and max. Eight running extremes
// (extremes_of_eights) break the chain of comparisons; they can only disagree with a single running one about which zero (-0.0 or
// +0.0) comes first, so a zero result is looked up again in order. With Min
// and Max both set, both extremes come from the one read of x.
template <bool Min, bool Max>
MinMax extremes(std::span<const double> x, Isa isa = vmath::detail::native()) {
    const auto below = [](double a, double b) { return a < b; };
    const auto above = [](double a, double b) { return a > b; };
    const std::size_t n = x.size();
    const double* xs = x.data();
    double lo[8], hi[8];
    bool nan = false;
#if VANTREL_VMATH_AVX2
    std::size_t i = (isa == Isa::avx2 ? extremes_of_eights_avx2<Min, Max> : extremes_of_eights<Min, Max>)(
        xs, n, lo, hi, &nan);
#else
    (void)isa;
    std::size_t i = extremes_of_eights<Min, Max>(xs, n, lo, hi, &nan);
#endif
    for (; i < n; ++i) {
        nan |= xs[i] != xs[i];
        if constexpr (Min) lo[0] = below(xs[i], lo[0]) ? xs[i] : lo[0];
        if constexpr (Max) hi[0] = above(xs[i], hi[0]) ? xs[i] : hi[0];
    }
    if (nan) return {kNaN, kNaN};
    MinMax r{lo[0], hi[0]};
    for (std::size_t l = 1; l < 8; ++l) {
        r.lo = below(lo[l], r.lo) ? lo[l] : r.lo;
        r.hi = above(hi[l], r.hi) ? hi[l] : r.hi;
    }
    // A zero extreme is the first zero of x, whichever its sign.
    if ((Min && r.lo == 0.0) || (Max && r.hi == 0.0))
        for (double v : x)
            if (v == 0.0) {
                if (Min && r.lo == 0.0) r.lo = v;
                if (Max && r.hi == 0.0) r.hi = v;
                break;
            }
    return r;
}

}  // namespace

double min_value(std::span<const double> x) {
    require_nonempty(x, "minimum");
    return extremes<true, false>(x).lo;
}

double max_value(std::span<const double> x) {
    require_nonempty(x, "maximum");
    return extremes<false, true>(x).hi;
}

MinMax min_max(std::span<const double> x) {
    require_nonempty(x, "minimum");
    return extremes<true, true>(x);
}

namespace detail {

MinMax min_max_with(Isa isa, std::span<const double> x) {
    require_nonempty(x, "minimum");
    return extremes<true, true>(x, isa);
}

}  // namespace detail

namespace {

void normalize_by_division(const double* x, std::size_t n, double lo, double span, double* out) {
    for (std::size_t i = 0; i < n; ++i) out[i] = (x[i] - lo) / span;
}

#if VANTREL_VMATH_AVX2
// Every AVX2 processor made has FMA too, but the two are separate flags.
bool has_fma() {
    static const bool yes = __builtin_cpu_supports("fma");
    return yes;
}

// (x - lo) / span for the whole fours of x[0..n) from the reciprocal y of
// span and one correction step, where that gives the division's quotient
// bit for bit; returns how many samples it wrote (0 when the span does not
// allow it). With a = x - lo, z = a / span, q0 = a y rounded and the
// remainder r = a - q0 span (a double, q0 being within an ulp of z; fma
// gives it exactly), fma(r, y, q0) is q0 + r y = z + (z - q0)(span y - 1)
// rounded once. When |span y - 1| <= 2^-54:
//  - q0 is within an ulp of z: a y is within ulp(z) / 2 of z, and its
//    rounding adds at most ulp(z) / 2 (near a power of two it rounds onto it);
//  - so q0 + r y is within ulp(z) 2^-54 of z;
//  - no quotient of doubles is that near a midpoint m between two doubles
//    nor on one: m has 54 significant bits, so a - m span is a nonzero
//    multiple of ulp(z) ulp(span) / 2, which divided by span exceeds
//    ulp(z) 2^-54;
// so both round to the same double. About three spans in four pass that
// test; the rest are divided. The ranges of |span| and |a| keep every step
// clear of overflow and underflow; a four with a sample outside (a zero,
// an infinity, a NaN, a tiny or huge difference) is divided.
__attribute__((target("avx2,fma"))) std::size_t normalize_by_reciprocal(const double* x, std::size_t n, double lo,
                                                                         double span, double* out) {
    const double abs_span = std::fabs(span);
    if (!(abs_span >= 0x1p-500 && abs_span <= 0x1p500)) return 0;
    const double y = 1.0 / span;
    if (!(std::fabs(__builtin_fma(span, y, -1.0)) <= 0x1p-54)) return 0;
    const __m256d lov = _mm256_set1_pd(lo), d = _mm256_set1_pd(span), yv = _mm256_set1_pd(y);
    const __m256d abs_mask = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffff));
    const __m256d least = _mm256_set1_pd(0x1p-400), most = _mm256_set1_pd(0x1p400);
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256d a = _mm256_sub_pd(_mm256_loadu_pd(x + i), lov);
        const __m256d q0 = _mm256_mul_pd(a, yv);
        __m256d q = _mm256_fmadd_pd(_mm256_fnmadd_pd(q0, d, a), yv, q0);
        const __m256d size = _mm256_and_pd(a, abs_mask);
        const __m256d ok = _mm256_and_pd(_mm256_cmp_pd(size, least, _CMP_GE_OQ), _mm256_cmp_pd(size, most, _CMP_LE_OQ));
        if (_mm256_movemask_pd(ok) != 0xf) [[unlikely]]
            q = _mm256_div_pd(a, d);
        _mm256_storeu_pd(out + i, q);
    }
    return i;
}
#endif

void normalize_with(Isa isa, std::span<const double> x, MinMax r, double* out) {
    const double lo = r.lo, span = r.hi - r.lo;
    std::size_t i = 0;
#if VANTREL_VMATH_AVX2
    if (isa == Isa::avx2 && has_fma()) i = normalize_by_reciprocal(x.data(), x.size(), lo, span, out);
#else
    (void)isa;
#endif
    normalize_by_division(x.data() + i, x.size() - i, lo, span, out + i);
}

}  // namespace

namespace detail {

void normalize_between_with(Isa isa, std::span<const double> x, MinMax r, double* out) {
    normalize_with(isa, x, r, out);
}

}  // namespace detail

void normalize_between(std::span<const double> x, MinMax r, double* out) {
    normalize_with(vmath::detail::native(), x, r, out);
}

void normalize_between(std::span<const double> x, MinMax r, std::vector<double>& out) {
    out.resize(x.size());
    normalize_between(x, r, out.data());
}

std::vector<double> normalize_between(std::span<const double> x, MinMax r) {
    std::vector<double> out;
    normalize_between(x, r, out);
    return out;
}

std::vector<double> minmax_normalize(std::span<const double> x) { return normalize_between(x, min_max(x)); }

double line_slope(std::span<const double> x, std::span<const double> y) {
    const std::size_t n = x.size();
    if (n < 2 || y.size() != n) return kNaN;
    if (n == 2) {
        const double dx = x[1] - x[0];
        if (!std::isfinite(dx) || !std::isfinite(y[0]) || !std::isfinite(y[1]) || dx == 0.0) return kNaN;
        return (y[1] - y[0]) / dx;
    }
    double xs = 0.0, ys = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        xs += x[i];
        ys += y[i];
    }
    // A non-finite value anywhere leaves its sum non-finite.
    if (!std::isfinite(xs) || !std::isfinite(ys)) return kNaN;
    const double xm = xs / static_cast<double>(n), ym = ys / static_cast<double>(n);
    double sxy = 0.0, sxx = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double dx = x[i] - xm;
        sxy += dx * (y[i] - ym);
        sxx += dx * dx;
    }
    if (sxx == 0.0) return kNaN;
    return sxy / sxx;
}

double logistic(double v, double k, double t) { return 1.0 / (1.0 + std::exp(-k * (v - t))); }

double slope_angle_deg(double slope) { return std::atan(slope) * (180.0 / std::numbers::pi); }

}  // namespace vantrel::signal

namespace vantrel::signal {

double percentile(std::span<const double> x, double q) {
    if (x.empty()) throw ValueError("cannot take a percentile of an empty sequence");
    if (!(q >= 0.0 && q <= 100.0)) throw ValueError("Percentiles must be in the range [0, 100]");
    std::vector<double> v(x.begin(), x.end());
    for (double e : v)
        if (std::isnan(e)) return kNaN;
    std::sort(v.begin(), v.end());
    const double n = static_cast<double>(v.size());
    const double p = q / 100.0;
    // NumPy's virtual index for the linear method, written as it computes it.
    const double virt = (n - 1.0) * p;
    std::size_t lo, hi;
    if (virt >= n - 1.0) {
        lo = hi = v.size() - 1;
    } else if (virt < 0.0) {
        lo = hi = 0;
    } else {
        lo = static_cast<std::size_t>(std::floor(virt));
        hi = lo + 1;
    }
    const double t = lo == hi ? 0.0 : virt - static_cast<double>(lo);
    const double a = v[lo], b = v[hi];
    const double diff = b - a;
    // Interpolate from the nearer end, as NumPy does, so the ends are exact.
    return t >= 0.5 ? b - diff * (1.0 - t) : a + diff * t;
}

namespace {
// Six passes of 11 bits, least significant first.
void radix_sort(std::vector<std::uint64_t>& keys, std::vector<std::uint64_t>& tmp);
}  // namespace

void sort_values(std::vector<double>& v) {
    SortBuffers work;
    sort_values(v, work);
}

void sort_values(std::vector<double>& v, SortBuffers& work) {
    const std::size_t n = v.size();
    if (n < 2) return;
    // Order-preserving keys: flip every bit of negatives, the sign bit of the rest.
    auto& keys = work.keys;
    auto& tmp = work.tmp;
    keys.resize(n);
    tmp.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto b = std::bit_cast<std::uint64_t>(v[i]);
        keys[i] = (b >> 63) ? ~b : b | (std::uint64_t{1} << 63);
    }
    if (n < 1024) {
        std::sort(keys.begin(), keys.end());
    } else {
        radix_sort(keys, tmp);
    }
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t k = keys[i];
        v[i] = std::bit_cast<double>((k >> 63) ? k & ~(std::uint64_t{1} << 63) : ~k);
    }
}

namespace {
void radix_sort(std::vector<std::uint64_t>& keys, std::vector<std::uint64_t>& tmp) {
    const std::size_t n = keys.size();
    constexpr int bits = 11, passes = 6;
    constexpr std::size_t buckets = std::size_t{1} << bits;
    // All digit histograms in one read of the keys; small enough to stay in cache.
    std::vector<std::size_t> count(passes * buckets, 0);
    for (std::uint64_t k : keys)
        for (int p = 0; p < passes; ++p) ++count[p * buckets + ((k >> (p * bits)) & (buckets - 1))];
    for (int p = 0; p < passes; ++p) {
        std::size_t* c = count.data() + p * buckets;
        const int shift = p * bits;
        if (c[(keys[0] >> shift) & (buckets - 1)] == n) continue;  // one digit value: nothing moves
        std::size_t sum = 0;
        for (std::size_t b = 0; b < buckets; ++b) {
            const std::size_t c0 = c[b];
            c[b] = sum;
            sum += c0;
        }
        for (std::uint64_t k : keys) tmp[c[(k >> shift) & (buckets - 1)]++] = k;
        keys.swap(tmp);
    }
}

}  // namespace

}  // namespace vantrel::signal

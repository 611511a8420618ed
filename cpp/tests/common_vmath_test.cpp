#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <numbers>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include "vantrel/common/vmath.hpp"

namespace vmath = vantrel::vmath;

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double qnan = std::numeric_limits<double>::quiet_NaN();

// Distance in representable doubles (0 for equal values, +0 and -0 alike).
std::int64_t ulps(double a, double b) {
    auto ordered = [](double d) {
        const auto i = std::bit_cast<std::int64_t>(d);
        return i < 0 ? std::numeric_limits<std::int64_t>::min() - i : i;
    };
    const std::int64_t d = ordered(a) - ordered(b);
    return d < 0 ? -d : d;
}

using ArrayFn = void (*)(std::span<const double>, std::span<double>);

struct Agreement {
    std::size_t differ = 0;  // results one ulp away from the C library's
    std::size_t worse = 0;   // more than one ulp away, or NaN mismatched
};

Agreement compare(ArrayFn fn, double (*ref)(double), const std::vector<double>& x) {
    std::vector<double> out(x.size());
    fn(x, out);
    Agreement a;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double want = ref(x[i]);
        if (std::isnan(want) || std::isnan(out[i])) {
            a.worse += std::isnan(want) != std::isnan(out[i]);
            continue;
        }
        const auto d = ulps(out[i], want);
        a.differ += d == 1;
        a.worse += d > 1;
        if (d > 1) ADD_FAILURE() << "x = " << x[i] << ": " << out[i] << " vs " << want;
    }
    return a;
}

std::vector<double> uniform(double lo, double hi, std::size_t n, std::uint64_t seed) {
    std::mt19937_64 g(seed);
    std::uniform_real_distribution<double> u(lo, hi);
    std::vector<double> x(n);
    for (auto& v : x) v = u(g);
    return x;
}

double libm_exp(double x) { return std::exp(x); }
double libm_cos(double x) { return std::cos(x); }

// Both signs, magnitudes spread evenly over the exponents from the smallest
// subnormal to the largest double.
std::vector<double> every_magnitude(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 g(seed);
    std::uniform_real_distribution<double> e(-1074.0, 1024.0);
    std::vector<double> x(n);
    for (auto& v : x) v = ((g() & 1) ? -1.0 : 1.0) * std::exp2(e(g));
    return x;
}

// Doubles next to multiples of pi/2 up to past the fast reduction's range,
// arguments 2^-13 away from them, where the fast reduction takes over from
// the C library, and random ones within 2^-11 of them.
std::vector<double> near_quarter_periods() {
    std::vector<double> x;
    std::mt19937_64 g(13);
    std::uniform_real_distribution<double> u(-0x1p-11, 0x1p-11);
    for (double k = 1.0; k < 1e7; k = std::ceil(k * 1.37)) {
        for (double sign : {1.0, -1.0}) {
            const double z = sign * k * (std::numbers::pi / 2);
            x.insert(x.end(), {z, std::nextafter(z, inf), std::nextafter(z, -inf)});
            for (double d : {0x1p-13, 0x1.0000001p-13, 0x1.fffffffp-14, 0x1p-12, 0x1p-20})
                x.insert(x.end(), {z + d, z - d});
            for (int i = 0; i < 40; ++i) x.push_back(z + u(g));
        }
    }
    return x;
}

}  // namespace

TEST(Vmath, ExpWithinOneUlpOfLibmAndNearlyAlwaysEqual) {
    struct Range {
        double lo, hi;
    };
    // Model exponents live mostly in [-50, 1]; the wide ranges reach the
    // subnormal band, overflow and the plain 0 / inf lanes.
    for (const Range r : {Range{-1.0, 1.0}, Range{-50.0, 5.0}, Range{-708.0, 708.0}, Range{-760.0, -680.0},
                          Range{700.0, 720.0}, Range{-1e-6, 1e-6}}) {
        const auto x = uniform(r.lo, r.hi, 200000, 7);
        const auto a = compare(vmath::exp, libm_exp, x);
        EXPECT_EQ(a.worse, 0u) << r.lo << ".." << r.hi;
        EXPECT_LT(a.differ, x.size() / 200) << r.lo << ".." << r.hi;
    }
}

TEST(Vmath, ExpSpecialValuesAsLibm) {
    const double denorm = std::numeric_limits<double>::denorm_min();
    const std::vector<double> x = {0.0,     -0.0,    qnan,     -qnan,     inf,     -inf,    709.782712893384,
                                   709.79,  710.0,   746.0,    746.1,    1e300,   -1e300,  -708.0,
                                   -708.5,  -745.13, -745.14,  -746.0,   -746.1,  -1e4,    708.0,
                                   denorm,  -denorm, 1e-300,   -1e-300,  std::numeric_limits<double>::max()};
    std::vector<double> out(x.size());
    vmath::exp(x, out);
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double want = std::exp(x[i]);
        if (std::isnan(want)) {
            EXPECT_TRUE(std::isnan(out[i])) << x[i];
        } else if (std::isinf(want) || want == 0.0 || want < std::numeric_limits<double>::min()) {
            // Overflow, underflow and subnormal results exactly as the C library.
            EXPECT_EQ(std::bit_cast<std::uint64_t>(out[i]), std::bit_cast<std::uint64_t>(want)) << x[i];
        } else {
            EXPECT_LE(ulps(out[i], want), 1) << x[i];
        }
    }
}

TEST(Vmath, CosWithinOneUlpOfLibm) {
    struct Range {
        double lo, hi;
    };
    for (const Range r : {Range{-std::numbers::pi / 4, std::numbers::pi / 4}, Range{-100.0, 100.0},
                          Range{-5e5, 5e5}, Range{-1e-5, 1e-5}, Range{5.2e5, 1e7}}) {
        const auto x = uniform(r.lo, r.hi, 200000, 11);
        const auto a = compare(vmath::cos, libm_cos, x);
        EXPECT_EQ(a.worse, 0u) << r.lo << ".." << r.hi;
        EXPECT_LT(a.differ, x.size() / 20) << r.lo << ".." << r.hi;
    }
}

TEST(Vmath, CosNearZerosAndSpecialValues) {
    // The doubles nearest to odd multiples of pi/2 give results of 1e-17 and
    // below: the reduction must keep their relative accuracy.
    std::vector<double> x;
    for (int k = -2001; k <= 2001; k += 2) {
        const double z = k * (std::numbers::pi / 2);
        x.push_back(z);
        x.push_back(std::nextafter(z, inf));
        x.push_back(std::nextafter(z, -inf));
    }
    for (double v : {0.0, -0.0, qnan, inf, -inf, 0x1p19, std::nextafter(0x1p19, inf), 1e22, -1e300,
                     std::numeric_limits<double>::denorm_min(), 1e-300})
        x.push_back(v);
    EXPECT_EQ(compare(vmath::cos, libm_cos, x).worse, 0u);
    std::vector<double> out(1);
    vmath::cos(std::vector<double>{inf}, out);
    EXPECT_TRUE(std::isnan(out[0]));
}

TEST(Vmath, WithinOneUlpOfLibmOverEveryMagnitude) {
    const auto x = every_magnitude(200000, 5);
    EXPECT_EQ(compare(vmath::exp, libm_exp, x).worse, 0u);
    EXPECT_EQ(compare(vmath::cos, libm_cos, x).worse, 0u);
    EXPECT_EQ(compare(vmath::cos, libm_cos, near_quarter_periods()).worse, 0u);
}

TEST(Vmath, InPlaceEqualsOutOfPlaceAcrossBlocks) {
    // Lengths around the vector width and the in-place block size, with
    // lanes the C library handles scattered through them: the patch must
    // read the original inputs, not results already written in place.
    for (std::size_t n : {0u, 1u, 3u, 4u, 5u, 63u, 64u, 65u, 255u, 256u, 257u, 1000u}) {
        auto x = uniform(-800.0, 800.0, n, n + 1);
        for (std::size_t i = 0; i < n; i += 7) x[i] = (i % 3 == 0) ? qnan : 720.0 - static_cast<double>(i % 40);
        for (const auto& [fn, ref] : {std::pair<ArrayFn, double (*)(double)>{vmath::exp, libm_exp},
                                      std::pair<ArrayFn, double (*)(double)>{vmath::cos, libm_cos}}) {
            std::vector<double> out(n);
            fn(x, out);
            std::vector<double> in_place = x;
            fn(in_place, in_place);
            for (std::size_t i = 0; i < n; ++i) {
                EXPECT_EQ(std::bit_cast<std::uint64_t>(in_place[i]), std::bit_cast<std::uint64_t>(out[i]))
                    << "n = " << n << ", i = " << i;
                const double want = ref(x[i]);
                if (std::isnan(want))
                    EXPECT_TRUE(std::isnan(out[i]));
                else
                    EXPECT_LE(ulps(out[i], want), 1) << x[i];
            }
        }
    }
}

TEST(Vmath, LengthMismatchThrows) {
    std::vector<double> x(4), out(3);
    EXPECT_THROW(vmath::exp(x, out), std::invalid_argument);
    EXPECT_THROW(vmath::cos(x, out), std::invalid_argument);
}

TEST(VMath, Avx2AndBaselineCopiesGiveTheSameBits) {
    if (!vmath::detail::has_avx2()) GTEST_SKIP() << "no AVX2 on this machine";
    using vmath::detail::Isa;
    // Ordinary arguments, the edges of each fast range, and the special values.
    std::mt19937_64 gen(7);
    std::vector<double> x;
    for (double scale : {1e-300, 1e-8, 1.0, 30.0, 700.0, 746.0, 1e5, 0x1p19, 1e300}) {
        std::uniform_real_distribution<double> u(-scale, scale);
        for (int i = 0; i < 4000; ++i) x.push_back(u(gen));
    }
    for (double v : {0.0, -0.0, 700.0, -700.0, 745.1, -745.2, 746.0, 0x1p19, -0x1p19, inf, -inf, qnan})
        x.push_back(v);
    // Lanes the C library takes, scattered among fast ones, and lengths
    // that leave a remainder after the vector loop.
    const auto wide = every_magnitude(20000, 9);
    const auto near = near_quarter_periods();
    x.insert(x.end(), wide.begin(), wide.end());
    x.insert(x.end(), near.begin(), near.end());
    for (std::size_t i = 0; i < x.size(); i += 97) std::swap(x[i], x[x.size() - 1 - i / 3]);
    x.push_back(1.0);
    for (auto [name, with] : {std::pair{"exp", &vmath::detail::exp_with}, std::pair{"cos", &vmath::detail::cos_with}}) {
        std::vector<double> base(x.size()), wide(x.size());
        with(Isa::baseline, x, base);
        with(Isa::avx2, x, wide);
        for (std::size_t i = 0; i < x.size(); ++i)
            ASSERT_EQ(std::bit_cast<std::uint64_t>(base[i]), std::bit_cast<std::uint64_t>(wide[i]))
                << name << "(" << x[i] << ")";
    }
}

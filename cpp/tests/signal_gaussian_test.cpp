#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <vector>

#include "vantrel/common/errors.hpp"
#include "vantrel/signal/gaussian.hpp"

namespace sig = vantrel::signal;
using V = std::vector<double>;
using S = std::vector<std::size_t>;

TEST(SignalGaussian, KernelRadiusAndNormalisation) {
    struct Case { double sigma, truncate; std::size_t radius; };
    for (const Case c : {Case{1.5, 4.0, 6}, Case{2.0, 4.0, 8}, Case{0.1, 4.0, 0}, Case{1.0, 4.0, 4},
                         Case{0.125, 4.0, 1}, Case{3.0, 1.0, 3}}) {
        EXPECT_EQ(sig::gaussian_radius(c.sigma, c.truncate), c.radius) << c.sigma;
        const V w = sig::gaussian_kernel1d(c.sigma, c.radius);
        ASSERT_EQ(w.size(), 2 * c.radius + 1);
        double total = 0;
        for (std::size_t i = 0; i < w.size(); ++i) {
            total += w[i];
            EXPECT_EQ(w[i], w[w.size() - 1 - i]);
        }
        EXPECT_NEAR(total, 1.0, 1e-15);
    }
    EXPECT_THROW(sig::gaussian_radius(HUGE_VAL), vantrel::ValueError);
    EXPECT_THROW(sig::gaussian_radius(1e12), vantrel::ValueError);
}

TEST(SignalGaussian, SigmaAtOrBelowZeroLeavesDataAlone) {
    const V x{3, 1, 4, 1, 5};
    for (double sigma : {0.0, -1.0, 1e-16, std::nan("")}) EXPECT_EQ(sig::gaussian_filter(x, S{5}, sigma), x);
}

TEST(SignalGaussian, ReflectBoundaryRepeatsForShortLines) {
    // One sample: every reflected neighbour is the sample itself.
    EXPECT_NEAR(sig::gaussian_filter(V{2.5}, S{1}, 3.0)[0], 2.5, 1e-15);
    // Two samples a = 1, b = 0 and radius 2: the extension reads
    // a b | a b | b a | a b, so sample 0 sees b a a b b at offsets -2..2 and
    // sample 1 sees a a b b a.
    const V w = sig::gaussian_kernel1d(0.5, 2);
    const V y = sig::gaussian_filter(V{1.0, 0.0}, S{2}, 0.5);
    EXPECT_NEAR(y[0], w[1] + w[2], 1e-15);
    EXPECT_NEAR(y[1], w[0] + w[1] + w[4], 1e-15);
    // A constant line stays constant whatever the boundary.
    for (double v : sig::gaussian_filter(V(7, 4.0), S{7}, 2.0)) EXPECT_NEAR(v, 4.0, 1e-14);
}

TEST(SignalGaussian, MapsAreSmoothedAlongBothAxes) {
    // A single bright pixel spreads into the outer product of the 1-D responses.
    V img(5 * 4, 0.0);
    img[2 * 4 + 1] = 1.0;
    const V out = sig::gaussian_filter(img, S{5, 4}, 1.0);
    V col(5, 0.0), row(4, 0.0);
    col[2] = 1.0;
    row[1] = 1.0;
    const V c = sig::gaussian_filter(col, S{5}, 1.0), r = sig::gaussian_filter(row, S{4}, 1.0);
    for (std::size_t i = 0; i < 5; ++i)
        for (std::size_t j = 0; j < 4; ++j) EXPECT_NEAR(out[i * 4 + j], c[i] * r[j], 1e-15);
    EXPECT_THROW(sig::gaussian_filter(img, S{4, 4}, 1.0), vantrel::ValueError);
}

TEST(SignalGaussian, IntegerStoreTruncatesEachPass) {
    const V x{0, 10, 0, 0};
    const V y = sig::gaussian_filter(x, S{4}, 1.0, 4.0, sig::GaussianStore::truncate_to_integer);
    const V f = sig::gaussian_filter(x, S{4}, 1.0);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(y[i], std::trunc(f[i]));
}

/*
 * Pins the generator to known output sequences, for integer and array seeds, and then checks the
 * doubles built from them. Any change in seeding, draw order or conversion to double would change
 * seeded results, so values are compared one by one.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "vantrel/optim/optim.hpp"

using vantrel::optim::RandomState;

TEST(OptimRandomState, IntegerSeedMatchesReferenceGenerator) {
    // 5489 is the reference generator's default seed; its first outputs are
    // published with the algorithm.
    RandomState rng(5489U);
    EXPECT_EQ(rng.next_uint32(), 3499211612U);
    EXPECT_EQ(rng.next_uint32(), 581869302U);
    EXPECT_EQ(rng.next_uint32(), 3890346734U);
}

TEST(OptimRandomState, ArraySeedMatchesReferenceGenerator) {
    const std::array<std::uint32_t, 4> key{0x123, 0x234, 0x345, 0x456};
    // The explicit span selects seeding from an array, which sets up the state differently from a
    // single integer.
    RandomState rng{std::span<const std::uint32_t>(key)};
    const std::array<std::uint32_t, 5> expected{1067595299U, 955945823U, 477289528U, 4107218783U, 4228976476U};
    for (auto e : expected) EXPECT_EQ(rng.next_uint32(), e);
}

TEST(OptimRandomState, DoublesUse53BitsAndUniformScales) {
    // First random_sample() of the legacy NumPy generator for seeds 0 and 42.
    RandomState a(0U);
    EXPECT_DOUBLE_EQ(a.random_sample(), 0.5488135039273248);
    RandomState b(42U);
    EXPECT_DOUBLE_EQ(b.random_sample(), 0.3745401188473625);

    RandomState c(7U), d(7U);
    std::array<double, 3> out{};
    c.uniform(-2.0, 3.0, out);
    for (double v : out) {
        // d repeats c's stream, so this also shows that uniform takes one sample per value, in
        // order. The factor 5 is 3 - (-2).
        EXPECT_DOUBLE_EQ(v, -2.0 + 5.0 * d.random_sample());
        EXPECT_GE(v, -2.0);
        EXPECT_LT(v, 3.0);
    }
}

TEST(OptimRandomState, ReloadsAfterFullState) {
    RandomState a(1U);
    // The state holds 624 words, so 1877 draws force several reloads and stop five words into a
    // block.
    for (int i = 0; i < 624 * 3 + 5; ++i) a.next_uint32();
    RandomState b(1U);
    for (int i = 0; i < 624 * 3 + 5; ++i) b.next_uint32();
    EXPECT_EQ(a.next_uint32(), b.next_uint32());
    EXPECT_EQ(a.pos(), b.pos());
}

#pragma once
// Elementary functions over whole arrays, for the objectives that evaluate a
// model at every sample hundreds of thousands of times per fit.
//
// Results stay within one ulp of the C library's (nearly always equal to
// it); NaN, infinities, overflow and underflow come out as the C library
// gives them. The loops are plain IEEE arithmetic (no contraction, no fast
// math), built once per instruction set and chosen at load time, so every
// machine computes the same bits.
#include <cstddef>
#include <span>

// Builds a function with array loops for AVX2 and for the baseline; the
// loader picks the clone the CPU runs. Neither contracts or reorders
// arithmetic, so both give the same bits.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define VANTREL_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define VANTREL_VECTOR_CLONES
#endif

namespace vantrel::vmath {

// out[i] = exp(x[i]). `out` may be `x` itself; it must not overlap it
// otherwise. Throws std::invalid_argument on a length mismatch.
void exp(std::span<const double> x, std::span<double> out);

// out[i] = cos(x[i]), with the same aliasing rule as exp.
void cos(std::span<const double> x, std::span<double> out);

}  // namespace vantrel::vmath

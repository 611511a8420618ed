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

// exp and cos have an AVX2 copy and a baseline copy that performs the same
// operations in the same order, one lane at a time; the loader picks the
// copy the CPU runs (VANTREL_VECTOR_CLONES compiles other array loops for
// both). Neither contracts or reorders arithmetic, so both give the same
// bits.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define VANTREL_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define VANTREL_VECTOR_CLONES
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#define VANTREL_VMATH_AVX2 1
#define VANTREL_TARGET_AVX2 __attribute__((target("avx2")))
#else
#define VANTREL_VMATH_AVX2 0
#define VANTREL_TARGET_AVX2
#endif

namespace vantrel::vmath {

// out[i] = exp(x[i]). `out` may be `x` itself; it must not overlap it
// otherwise. Throws std::invalid_argument on a length mismatch.
void exp(std::span<const double> x, std::span<double> out);

// out[i] = cos(x[i]), with the same aliasing rule as exp.
void cos(std::span<const double> x, std::span<double> out);

// Either compiled copy on demand, so the same-bits promise can be checked.
namespace detail {
enum class Isa { baseline, avx2 };
bool has_avx2();  // false where no AVX2 copy is built or the CPU lacks it
Isa native();     // the copy this CPU runs: avx2 where has_avx2(), else baseline
// As exp and cos, through the given copy; avx2 must only be asked for
// where has_avx2() is true.
void exp_with(Isa isa, std::span<const double> x, std::span<double> out);
void cos_with(Isa isa, std::span<const double> x, std::span<double> out);
}  // namespace detail

}  // namespace vantrel::vmath

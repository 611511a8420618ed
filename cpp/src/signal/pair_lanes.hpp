#pragma once
// Two doubles side by side, one per sequence, for the moving averages and
// the low-pass of two sequences at once (the pack filtfilt_lanes.hpp
// describes). Private to the signal sources.
#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>

namespace vantrel::signal::detail {

struct Lanes {
    static constexpr std::size_t kLanes = 2;
    __m128d v;
    Lanes() : v(_mm_setzero_pd()) {}
    explicit Lanes(double a) : v(_mm_set1_pd(a)) {}
    explicit Lanes(__m128d a) : v(a) {}
    static Lanes load(const double* p) { return Lanes(_mm_loadu_pd(p)); }
    void store(double* p) const { _mm_storeu_pd(p, v); }
    static Lanes gather(const double* const* rows, std::size_t i) { return Lanes(_mm_set_pd(rows[1][i], rows[0][i])); }
    friend Lanes operator+(Lanes a, Lanes b) { return Lanes(_mm_add_pd(a.v, b.v)); }
    friend Lanes operator-(Lanes a, Lanes b) { return Lanes(_mm_sub_pd(a.v, b.v)); }
    friend Lanes operator*(Lanes a, Lanes b) { return Lanes(_mm_mul_pd(a.v, b.v)); }
    friend Lanes operator*(Lanes a, double b) { return Lanes(_mm_mul_pd(a.v, _mm_set1_pd(b))); }
};

}  // namespace vantrel::signal::detail

#endif

#pragma once
// Where a pair's two lanes go (the low-pass's, the moving average's): its two
// outputs and, with a rescale, their rescaled copies (v - lo) / (hi - lo), as
// normalize_between gives them. Private to the signal sources; read both by
// baseline code and, after a target pragma, by the four-lane copies, so it
// has internal linkage and each source keeps a copy built for its own target.
#include <cstddef>

#include "vantrel/signal/filter.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>

namespace vantrel::signal::detail {

namespace {

// Everything the per-sample step uses is held by value, where the compiler
// can keep it in registers rather than reload it after every store.
struct PairSink {
    double* out0;
    double* out1;
    double* norm0;
    double* norm1;
    __m128d lo, span;
    PairSink(double* out0_, double* out1_, const PairRescale* rescale)
        : out0(out0_),
          out1(out1_),
          norm0(rescale ? rescale->out0 : nullptr),
          norm1(rescale ? rescale->out1 : nullptr),
          lo(rescale ? _mm_set_pd(rescale->range1.lo, rescale->range0.lo) : _mm_setzero_pd()),
          span(rescale ? _mm_set_pd(rescale->range1.hi - rescale->range1.lo, rescale->range0.hi - rescale->range0.lo)
                       : _mm_setzero_pd()) {}
    void operator()(std::size_t i, __m128d v) const {
        _mm_storel_pd(out0 + i, v);
        _mm_storeh_pd(out1 + i, v);
        if (norm0) {
            const __m128d r = _mm_div_pd(_mm_sub_pd(v, lo), span);
            _mm_storel_pd(norm0 + i, r);
            _mm_storeh_pd(norm1 + i, r);
        }
    }
};

}  // namespace

}  // namespace vantrel::signal::detail
#endif

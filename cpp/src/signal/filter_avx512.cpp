// The low-pass of two pairs of sequences in one run over four lanes, for
// CPUs with AVX-512 (chosen at run time by filter.cpp). The lanes are
// AVX2's; AVX-512 brings the 32 registers that hold four lanes' nine
// coefficients and four states at once (with 16 the states go through memory
// and the run costs half as much again). Everything this source
// takes from other headers is read before it chooses its target, so no
// function shared with the other sources is built for it; the templates of
// filtfilt_lanes.hpp, average3_chain.hpp and lane_pack.hpp are read after it,
// their copies here being for this source's own four-lane pack.
#include <cstddef>
#include <cstring>
#include <span>
#include <vector>

#include "lowpass_lanes.hpp"
#include "vantrel/signal/filter.hpp"

#if VANTREL_FOUR_LANE_LOWPASS
#include <immintrin.h>

#pragma GCC push_options
#pragma GCC target("avx2,avx512f,avx512vl")

#include "filtfilt_lanes.hpp"
#include "lane_pack.hpp"

namespace vantrel::signal::detail {

namespace {

struct Wide;  // keeps the four-lane pack's functions this source's own
using Lanes4 = LanePack<4, Wide>;

// Where one pair's two lanes go: as lowpass_average3_pair_into stores them.
struct PairSink {
    double* out0;
    double* out1;
    double* norm0;
    double* norm1;
    __m128d lo, span;
    explicit PairSink(const PairJob& job)
        : out0(job.out0),
          out1(job.out1),
          norm0(job.rescale ? job.rescale->out0 : nullptr),
          norm1(job.rescale ? job.rescale->out1 : nullptr),
          lo(job.rescale ? _mm_set_pd(job.rescale->range1.lo, job.rescale->range0.lo) : _mm_setzero_pd()),
          span(job.rescale ? _mm_set_pd(job.rescale->range1.hi - job.rescale->range1.lo,
                                        job.rescale->range0.hi - job.rescale->range0.lo)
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

void run(const LowpassLanes& in, const LowpassLanes& in2, const LaneFilter* f, int passes, const PairJob& first,
         const PairJob& second, std::vector<double>& work) {
    const double* const rows[4] = {in.in0.data(), in.in1.data(), in2.in0.data(), in2.in1.data()};
    const PackFilter<Lanes4> c = pack<Lanes4>(f);
    const PairSink a(first), b(second);
    const auto store = [a, b](std::size_t i, Lanes4 v) {
        a(i, _mm256_castpd256_pd128(v.v));
        b(i, _mm256_extractf128_pd(v.v, 1));
    };
    const auto go = [&]<int P>() { filtfilt_average3_lanes<Lanes4, P>(rows, in.n, in.edge, in.m, c, work, store); };
    switch (passes) {
        case 0: go.template operator()<0>(); break;
        case 1: go.template operator()<1>(); break;
        case 2: go.template operator()<2>(); break;
        default: go.template operator()<3>(); break;
    }
}

}  // namespace

}  // namespace vantrel::signal::detail

#pragma GCC pop_options

namespace vantrel::signal::detail {

void two_pairs_avx512(const LowpassLanes& a, const LowpassLanes& b, const LaneFilter* f, int passes,
                      const PairJob& first, const PairJob& second, std::vector<double>& work) {
    run(a, b, f, passes, first, second, work);
}

}  // namespace vantrel::signal::detail

#else

namespace vantrel::signal::detail {

void two_pairs_avx512(const LowpassLanes&, const LowpassLanes&, const LaneFilter*, int, const PairJob&,
                      const PairJob&, std::vector<double>&) {}

}  // namespace vantrel::signal::detail

#endif

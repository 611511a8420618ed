// The whole of a source that builds the low-pass of two pairs of sequences
// in one run over four lanes for one target (filter_avx512.cpp,
// filter_avx2.cpp; chosen at run time by filter.cpp). Such a source defines
// VANTREL_FOUR_LANE_TARGET (the target, as GCC's target pragma takes it) and
// VANTREL_FOUR_LANE_COPY (the name of its function, declared in
// lowpass_lanes.hpp), then includes this once. Everything taken from other
// headers is read before the target is chosen, so no function shared with
// the other sources is built for it; the templates of filtfilt_lanes.hpp and
// lane_pack.hpp are read after it, their copies here being for this source's
// own four-lane pack (its tag and all below have internal linkage).
#include <cstddef>
#include <cstring>
#include <span>
#include <vector>

#include "lowpass_lanes.hpp"
#include "vantrel/signal/filter.hpp"

#if VANTREL_FOUR_LANE_LOWPASS
#include <immintrin.h>

#define VANTREL_PRAGMA_TEXT(x) _Pragma(#x)
#define VANTREL_PRAGMA(x) VANTREL_PRAGMA_TEXT(x)
#pragma GCC push_options
VANTREL_PRAGMA(GCC target(VANTREL_FOUR_LANE_TARGET))

#include "filtfilt_lanes.hpp"
#include "lane_pack.hpp"
#include "pair_sink.hpp"

namespace vantrel::signal::detail {

namespace {

struct Copy;  // keeps the four-lane pack's functions this source's own
using Lanes4 = LanePack<4, Copy>;

void run(const LowpassLanes& a, const LowpassLanes& b, const LaneFilter* f, int passes, const PairJob& first,
         const PairJob& second, std::vector<double>& work) {
    const double* const rows[4] = {a.in0.data(), a.in1.data(), b.in0.data(), b.in1.data()};
    const PackFilter<Lanes4> c = pack<Lanes4>(f);
    const PairSink to_first(first.out0, first.out1, first.rescale),
        to_second(second.out0, second.out1, second.rescale);
    const auto store = [to_first, to_second](std::size_t i, Lanes4 v) {
        to_first(i, _mm256_castpd256_pd128(v.v));
        to_second(i, _mm256_extractf128_pd(v.v, 1));
    };
    const auto go = [&]<int P>() { filtfilt_average3_lanes<Lanes4, P>(rows, a.n, a.edge, a.m, c, work, store); };
    with_passes(passes, go);
}

}  // namespace

}  // namespace vantrel::signal::detail

#pragma GCC pop_options
#endif

namespace vantrel::signal::detail {

void VANTREL_FOUR_LANE_COPY(const LowpassLanes& a, const LowpassLanes& b, const LaneFilter* f, int passes,
                            const PairJob& first, const PairJob& second, std::vector<double>& work) {
#if VANTREL_FOUR_LANE_LOWPASS
    run(a, b, f, passes, first, second, work);
#else
    (void)a, (void)b, (void)f, (void)passes, (void)first, (void)second, (void)work;
#endif
}

}  // namespace vantrel::signal::detail

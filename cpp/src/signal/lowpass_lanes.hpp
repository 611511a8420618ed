#pragma once
// What the low-pass of several sequences side by side starts from, built by
// filter.cpp for filtfilt_lanes.hpp. Private to the signal sources.
#include <cstddef>
#include <span>
#include <vector>

#include "vantrel/signal/filter.hpp"

// The four-lane copy is built where GCC's target pragma is understood.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define VANTREL_FOUR_LANE_LOWPASS 1
#else
#define VANTREL_FOUR_LANE_LOWPASS 0
#endif

namespace vantrel::signal::detail {

// butter(4, cutoff) normalised by its leading denominator coefficient, with
// its steady-state vector, as plain numbers.
struct LaneFilter {
    double b[5], a[5], zi[4];
};
LaneFilter lane_filter(double cutoff);

// Two equally long sequences (m samples each, m >= 1) as the low-pass reads
// them: lengthened to 16 samples with copies of the last one when shorter
// (the copies held in pad0 / pad1), with the length of the odd extension.
struct LowpassLanes {
    LowpassLanes(std::span<const double> y0, std::span<const double> y1);
    LowpassLanes(const LowpassLanes&) = delete;  // in0 and in1 may point into the pads
    LowpassLanes& operator=(const LowpassLanes&) = delete;
    std::size_t m;
    std::vector<double> pad0, pad1;
    std::span<const double> in0, in1;
    std::size_t n, edge;
};

// lowpass_average3_two_pairs_into on AVX-512 (filter_avx512.cpp): lanes 0
// and 1 are first's (inputs a, filters f[0], f[1]), lanes 2 and 3 second's
// (inputs b, which may be a itself); a.m == b.m >= 2, passes 0..3. Only
// where lowpass_two_pairs_available() holds.
void two_pairs_avx512(const LowpassLanes& a, const LowpassLanes& b, const LaneFilter* f, int passes,
                      const PairJob& first, const PairJob& second, std::vector<double>& work);
// The same for CPUs with AVX2 (filter_avx2.cpp).
void two_pairs_avx2(const LowpassLanes& a, const LowpassLanes& b, const LaneFilter* f, int passes,
                    const PairJob& first, const PairJob& second, std::vector<double>& work);

}  // namespace vantrel::signal::detail

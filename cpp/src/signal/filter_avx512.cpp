// The four-lane low-pass for CPUs with AVX-512. The lanes are AVX2's;
// AVX-512 brings the 32 registers that hold four lanes' nine coefficients
// and four states at once, so a run costs about what a pair run does.
#define VANTREL_FOUR_LANE_TARGET "avx2,avx512f,avx512vl"
#define VANTREL_FOUR_LANE_COPY two_pairs_avx512
#include "four_lane_copy.hpp"

// The four-lane low-pass for CPUs with AVX2 but not AVX-512. With 16
// registers some of the four lanes' coefficients and states go through
// memory, so a run costs about three quarters of two pair runs rather than
// one; filter.cpp takes it only for two sweeps' pairs, never for a guess
// that may miss.
#define VANTREL_FOUR_LANE_TARGET "avx2"
#define VANTREL_FOUR_LANE_COPY two_pairs_avx2
#include "four_lane_copy.hpp"

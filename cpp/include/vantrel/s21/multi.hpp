#pragma once
// Multi-dip S21 detector: preparation and scoring.
#include <cstddef>
#include <span>
#include <vector>

#include "vantrel/s21/prepare.hpp"

namespace vantrel::s21::multi {

struct AdaptiveSmooth {
    std::vector<double> y;
    std::size_t count = 0;  // sharp maxima of the normalised trace
    double cutoff = 0.0;
};

// One pass: the share of sharp maxima of s_norm per n_x samples sets the
// cutoff of a zero-phase low-pass of y (falling logistic from 0.4 to 0.02).
AdaptiveSmooth adaptive_smooth(std::span<const double> y, std::span<const double> s_norm,
                               std::size_t n_x);

// Zero-phase low-pass with the fixed cutoff 0.02.
std::vector<double> fixed_lowpass(std::span<const double> y);

struct Prepared {
    // A flat edge is cut when at least this share of the sweep long (see
    // trim_flat_edges).
    static constexpr double trim_ratio = 0.01;
    EdgeTrim trim;
    std::vector<double> x_norm, amp_norm, phi_norm;
    std::vector<double> amp_smooth, phi_smooth;
    std::vector<double> amp_smooth_norm, phi_smooth_norm;  // over their own extent
};

Prepared prepare(std::span<const double> x, std::span<const double> amp, std::span<const double> phi);
// The same into p, with the working memory kept by the caller (see
// Workspace): a caller preparing many sweeps passes the same p and work each
// time, so their memory serves every sweep.
void prepare(std::span<const double> x, std::span<const double> amp, std::span<const double> phi,
             Workspace& work, Prepared& p);
// The same from the sweep as trim_sweep(x, amp, phi, Prepared::trim_ratio)
// cut it.
void prepare(const TrimmedSweep& sweep, Workspace& work, Prepared& p);
// prepare of two trimmed sweeps (two qubits of a record, say) into out[0]
// and out[1], their low-pass runs side by side where side_by_side allows:
// the same results, bit for bit, as preparing each alone. Returns false
// where it does not (out left unspecified: prepare each alone). Throws what
// preparing either alone throws, though not always the first sweep's error
// first: a caller that reports errors in order prepares each alone after one.
bool prepare_two(const TrimmedSweep (&sweeps)[2], Workspace& work, Prepared (&out)[2]);

struct View {
    std::span<const double> x, amp;
    long long offset = 0;
    std::span<const double> x_norm, amp_norm, phi_norm, amp_smooth, amp_smooth_norm, phi_smooth_norm;
};

// Every dip with a prominent amplitude minimum, enough curvature, a steep
// confirmed phase step next to it and two usable flanks; one dip per phase
// step and per smoothed-amplitude minimum, in ascending order of that minimum.
Dips score(const View& v, double min_sharpness = 1e-4, const MinimaFinder& minima = {});
// The same with scoring's tables in the caller's workspace.
Dips score(const View& v, double min_sharpness, const MinimaFinder& minima, Workspace& work);

}  // namespace vantrel::s21::multi

#pragma once
// Single-dip S21 detector: preparation and scoring.
#include <cstddef>
#include <functional>
#include <span>
#include <vector>

#include "vantrel/s21/prepare.hpp"

namespace vantrel::s21::single {

enum class Channel { amplitude, phase };

// Adaptive smoothing with its intermediate decisions, for inspection.
struct AdaptiveSmooth {
    std::vector<double> y;
    std::vector<std::size_t> s_minima;  // prominent minima of s_norm (see prominent_extrema)
    std::size_t count1 = 0;  // sharp minima of the normalised trace
    std::size_t count2 = 0;  // sharp minima of the first-pass result
    double cutoff1 = 0.0;
    double cutoff2 = 0.0;
};

// Two passes: the share of sharp minima of s_norm (per n_x samples) sets a
// first cutoff; y low-passed with it and averaged three times over three
// samples gives a trace whose own sharp-minimum count sets the final cutoff,
// with which y itself is low-passed and averaged again. The row of the
// cutoff law follows len(s_norm) (below 50 samples: the wider one).
// `average` replaces the three-pass moving average when a caller supplies
// one (a detector subclass that redefines it).
using Averager = std::function<std::vector<double>(std::span<const double>)>;
AdaptiveSmooth adaptive_smooth(std::span<const double> y, std::span<const double> s_norm,
                               std::size_t n_x, Channel channel, const Averager& average = {});

// Fixed-law low-pass whose cutoff follows the largest value of y.
std::vector<double> range_lowpass(std::span<const double> y);

struct Prepared {
    // A flat edge is cut when at least this share of the sweep long (see
    // trim_flat_edges).
    static constexpr double trim_ratio = 0.1;
    EdgeTrim trim;
    std::vector<double> x_norm, amp_norm, phi_norm;
    std::vector<double> amp_smooth, phi_smooth;
    std::vector<double> amp_smooth_norm, phi_smooth_norm;  // on the raw extremes
    std::vector<std::size_t> amp_minima;  // prominent minima of amp_norm: scoring's candidates
};

// Whole construction on the untrimmed sweep. Throws ValueError when the
// lengths differ, for an empty sweep, or when fewer than two samples remain.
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
// Leaves work's guess at the next sweep (Workspace::second_counts) as
// preparing the two in turn does.
bool prepare_two(const TrimmedSweep (&sweeps)[2], Workspace& work, Prepared (&out)[2]);

// The prepared arrays scoring reads, all of the trimmed length.
struct View {
    std::span<const double> x, amp;
    long long offset = 0;
    std::span<const double> amp_norm, x_norm, amp_smooth, amp_smooth_norm, phi_smooth_norm;
    // Prominent minima of amp_norm when construction already found them
    // (Prepared::amp_minima); otherwise scoring searches them itself.
    const std::vector<std::size_t>* amp_minima = nullptr;
};

// At most one dip: candidates are prominent minima of amp_norm with
// curvature above min_sharpness, scored by phase steepness, flank steepness
// and flank height, thinned by spacing and by shared amplitude minimum.
// Linear in the sweep: run boundaries, minima and climbs are found once per
// call, and each candidate then costs a bounded amount besides its flank fits.
Dips score(const View& v, double min_sharpness = 1e-5, const MinimaFinder& minima = {});
// The same with scoring's tables in the caller's workspace.
Dips score(const View& v, double min_sharpness, const MinimaFinder& minima, Workspace& work);

}  // namespace vantrel::s21::single

#pragma once
// The per-qubit curve searches of the flux-sweep and 2-D spectrum tasks and
// the dip finder along one row of a flux-sweep map. Maps are row-major
// (rows x cols); every diagnostic line goes to the Log in order.
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "vantrel/flux/models.hpp"

namespace vantrel::flux {

struct RowDips {
    std::vector<std::size_t> index;  // increasing
    std::vector<double> confidence;  // in [0, 1]; 0 where a flank score is not finite
};

// Dips of amp (positions x): minima of prominence >= std(amp) / 10 at least
// five samples from either end, each graded from its curvature (unit sample
// spacing), the slopes of straight lines through the five samples left of
// it and the five from it on, and the ratio of the two flanks' rises. One
// line per dip: curvature score, both slope scores, ratio score, confidence
// and the ratio. Throws ValueError for fewer than two samples.
RowDips row_dips(std::span<const double> x, std::span<const double> amp, Log* log);

// Standard starts of both searches' multi-start sine: the interval edges
// 1, 2, ..., 10, 100, 200.
std::vector<double> search_starts();

// The models a search fits for every band. Each fit refits on the points
// (px, py), returns its loss and writes its prediction at xs into pred.
using CurveFit = std::function<double(std::span<const double> px, std::span<const double> py,
                                      std::span<const double> xs, std::vector<double>& pred)>;
struct SearchModels {
    CurveFit sine;  // the multi-start sine (its prediction: the selected sub-model's)
    CurveFit line;  // the straight line
    std::function<RowDips(std::span<const double> x, std::span<const double> amp)> dips;
};

// The core's own models for a search of the given variant: the multi-start
// sine with the standard starts (its sub-models' coefficients persist from
// one fit to the next, as one model object's would), the line, and
// row_dips; all write to log.
SearchModels own_models(Variant variant, Log* log);

struct FluxSweepResult {
    std::optional<std::vector<double>> arc;  // sine prediction at every row value
    double arc_confidence = 0;
    std::vector<std::size_t> line_columns;   // column index of each line
    std::vector<double> line_confidences;
};

// Flux-sweep search. cols: the column axis (the traced quantity, divided by
// 1e9 in the spread test); rows: the row axis (the sine's x). s is the
// n_rows x n_cols map, smooth1 and smooth2 the same map Gaussian-smoothed
// with sigma 1 and 2 (smooth1 is only read when the raw map yields no arc).
// Bands that select no column are skipped. A confirmed arc's span runs from
// the smaller to the larger of the indices of its extremes, widened by 10.
// Throws IndexError when the map's width differs from the column axis or it
// lacks the middle row, ValueError for an empty column axis.
// models: nullptr for own_models(); a dip confidence that is not finite
// counts as 0 whichever model gave it.
FluxSweepResult flux_sweep_search(std::span<const double> cols, std::span<const double> rows,
                                  std::span<const double> s, std::size_t n_rows, std::size_t n_cols,
                                  std::span<const double> smooth1, std::span<const double> smooth2, Log* log,
                                  const SearchModels* models = nullptr);

struct Spectrum2DResult {
    enum class Kind { none, line, arc } kind = Kind::none;
    std::vector<double> curve;  // predicted frequency (Hz) at every voltage value
    double confidence = 0;
    double compress = 0;
};

// 2-D spectrum search. volt: the column axis (the models' x); freq: the row
// axis in Hz. s is n_rows x n_cols (magnitudes), smooth1 the same smoothed
// with sigma 1 (read only when the raw map yields nothing acceptable).
// Losses are those of fits in GHz; curves are the accepted fits' predictions
// in Hz. Bands that select no row are skipped. Throws ValueError for an
// empty or non-finite frequency span and whatever the line fit throws for
// an empty voltage axis.
Spectrum2DResult spectrum_2d_search(std::span<const double> volt, std::span<const double> freq,
                                    std::span<const double> s, std::size_t n_rows, std::size_t n_cols,
                                    std::span<const double> smooth1, Log* log, const SearchModels* models = nullptr);

// Longest run of consecutive flat steps (each |dy| / span below 0.01) minus
// one, over the number of steps; 0 for fewer than two steps.
double trace_compress(std::span<const double> y, double span);

// 1 - 1 / (1 + exp(-200 (loss - 0.009))).
double loss_confidence(double loss);

}  // namespace vantrel::flux

#pragma once
// Start estimates and whole fits of the fitting library. Every fit is a
// basin-hopping search with Nelder-Mead local minimisations from the
// model's start estimate; the generator is passed in (fresh per fit in
// production, seeded in tests).
#include <optional>
#include <span>
#include <vector>

#include "vantrel/fitting/models.hpp"
#include "vantrel/optim/optim.hpp"

namespace vantrel::fitting {

// Library variants that differ in their logarithmic start estimates:
// main (plain log of the selection), hardened (normalised trace, floored
// log, fixed fallbacks when the estimate fails), clip_only (floored trace).
enum class Variant { main, hardened, clip_only };

// ------------------------------------------------------------ estimates

// A, B, k1 [, k2]: line (or parabola) through the log of the shifted trace.
std::vector<double> guess_exp(std::span<const double> x, std::span<const double> y, bool gauss,
                              Variant variant = Variant::main);

// A, C, W, 0: deviation, mean and dominant frequency of the trace.
std::vector<double> guess_cos(std::span<const double> x, std::span<const double> y);

// A, T1, B.
std::vector<double> guess_t1(std::span<const double> x, std::span<const double> y, double t1_limit,
                             Variant variant = Variant::main);

// Conversions of an exponential-fit vector to decay times.
// T2 envelope: (A, B, k1, k2) -> (A, B, 1/k1/2, sqrt|1/k2|).
std::vector<double> t2_envelope_from_exp(std::span<const double> e);

// --------------------------------------------------------------- fits

using optim::BasinhoppingResult;
using optim::LeastSquaresResult;
using optim::RandomState;

BasinhoppingResult fit_exp(std::span<const double> x, std::span<const double> y, bool gauss, Variant variant,
                           RandomState& rng);

struct CosFit {
    BasinhoppingResult global;
    LeastSquaresResult polish;  // least squares from the best hop: what callers receive
};
// Throws TypeError when x[0] / 1e9 > 1 (the axis must not be in Hz).
CosFit fit_cos(std::span<const double> x, std::span<const double> y, std::optional<double> phi,
               RandomState& rng);

BasinhoppingResult fit_t1(std::span<const double> x, std::span<const double> y, double t1_limit, double b_lim,
                          Variant variant, RandomState& rng);

// Row-by-row T1 over a scan: rows of s (row-major, `rows` x len(t)) against
// the delay axis t; one fit per row for `rows` rows.
struct T1Scan {
    std::vector<double> t1;
    std::vector<double> fun;
    std::vector<bool> success;
};
T1Scan fit_t1_scan(std::span<const double> t, std::span<const double> s, std::size_t rows, double t1_limit,
                   double b_lim, Variant variant, RandomState& rng);

std::vector<double> guess_t2(std::span<const double> x, std::span<const double> env, std::span<const double> y,
                             std::optional<double> t1, bool gauss, Variant variant, RandomState& rng);
std::vector<double> guess_rabi(std::span<const double> x, std::span<const double> env,
                               std::span<const double> y, std::optional<double> t1, bool gauss, Variant variant,
                               RandomState& rng);
std::vector<double> guess_t2_envelope(std::span<const double> x, std::span<const double> y, bool gauss,
                                      Variant variant, RandomState& rng);

struct DenseFit {
    BasinhoppingResult result;
    std::vector<double> x_interp;
    std::vector<double> y_interp;
};

struct OscillationOptions {
    std::optional<double> t1;  // fixed start decay time; empty: estimated
    double phi = 0.0;          // start phase
    bool gauss = false;        // funcname "gauss"
    bool hilbert = false;      // envelopemethod "hilbert"
    Variant variant = Variant::main;
};

DenseFit fit_t2(std::span<const double> x, std::span<const double> y, const OscillationOptions& o, RandomState& rng);
DenseFit fit_rabi(std::span<const double> x, std::span<const double> y, const OscillationOptions& o,
                  RandomState& rng);
BasinhoppingResult fit_t2_envelope(std::span<const double> x, std::span<const double> y, bool gauss,
                                   Variant variant, RandomState& rng);

// The corrections fitT2 and fitRabi apply to an estimate before the search.
// T2 cap: g = x_interp[d - 1] (d = 0: the last point).
double cap_t2(double t2, std::span<const double> x_interp, long d);
// A stays when |A - amp| < 0.1 amp, else amp = (max - min) / 2.
double check_amplitude(double a, std::span<const double> y_interp);
// B stays when |B - m| < 0.1 m, else m = mean.
double check_offset(double b, std::span<const double> y_interp);

// Number of hops of each fit.
inline constexpr int kHopsExp = 500;
inline constexpr int kHopsCos = 80;
inline constexpr int kHopsT1 = 50;
inline constexpr int kHopsT2 = 50;
inline constexpr int kHopsT2Envelope = 80;
inline constexpr int kHopsRabi = 30;

}  // namespace vantrel::fitting

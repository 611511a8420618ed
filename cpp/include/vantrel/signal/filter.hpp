#pragma once
// IIR filter design and application in transfer-function form (b, a).
// The conventions follow the usual digital-filter ones: frequencies are
// fractions of the Nyquist frequency and coefficients are in descending
// powers of z.
#include <span>
#include <utility>
#include <vector>

#include "vantrel/signal/stats.hpp"

namespace vantrel::signal {

// Numerator b and denominator a of a rational transfer function.
struct TransferFunction {
    std::vector<double> b;
    std::vector<double> a;
};

enum class BandType { lowpass, highpass };

// Digital Butterworth filter of the given order (>= 1) with critical
// frequency wn, 0 < wn < 1 as a fraction of Nyquist, designed from the
// analog prototype through the bilinear transform with pre-warping.
// Returns order + 1 coefficients each, a[0] == 1.
// Throws ValueError for an order below 1 or wn outside (0, 1).
TransferFunction butter(int order, double wn, BandType type = BandType::lowpass);

// Initial state of a direct-form II transposed filter that is in steady
// state for a unit step input: scale it by the first input sample to start
// a filter without a transient. Length max(len(a), len(b)) - 1.
// Throws ValueError when every coefficient of a is zero.
std::vector<double> lfilter_zi(std::span<const double> b, std::span<const double> a);

// Output and final state of a linear filter run over x.
struct FilterOutput {
    std::vector<double> y;
    std::vector<double> zf;  // length max(len(a), len(b)) - 1
};

// Direct-form II transposed filtering of x by b/a (normalised by a[0]),
// starting from the state zi (empty: all zeros; otherwise it must have
// max(len(a), len(b)) - 1 entries, else ValueError).
FilterOutput lfilter(std::span<const double> b, std::span<const double> a,
                     std::span<const double> x, std::span<const double> zi = {});

// Extends x at both ends by n samples of odd reflection about the end
// sample: 2*x[0] - x[j] on the left and 2*x[N-1] - x[N-1-j] on the right,
// j = 1..n. Requires n < len(x) (ValueError otherwise) unless n is 0.
std::vector<double> odd_extend(std::span<const double> x, std::size_t n);

// Zero-phase filtering: odd extension by padlen samples, forward run from
// lfilter_zi scaled by the first extended sample, backward run over the
// reversed result from lfilter_zi scaled by its first sample, extension
// removed. padlen < 0 means the default 3 * max(len(a), len(b)).
// Throws ValueError "The length of the input vector x must be greater than
// padlen, which is <padlen>." when len(x) <= padlen.
std::vector<double> filtfilt(std::span<const double> b, std::span<const double> a,
                             std::span<const double> x, int padlen = -1);

// Zero-phase fourth-order Butterworth low-pass (cutoff as a fraction of
// Nyquist) through filtfilt with its default padding. Inputs shorter than
// 16 samples are extended with copies of their last sample so the
// odd-reflection padding has room, and cut back to their length.
// Throws IndexError for an empty input.
std::vector<double> lowpass_padded(std::span<const double> y, double cutoff);

// lowpass_padded of y0 with cutoff0 and of y1 with cutoff1, bit for bit,
// run side by side: the two recursions are independent, so together they
// take about the time of one.
std::pair<std::vector<double>, std::vector<double>> lowpass_padded_pair(std::span<const double> y0, double cutoff0,
                                                                        std::span<const double> y1, double cutoff1);

// lowpass_padded_pair of two equally long sequences with both results left
// interleaved in `work` (resized as needed, so a caller that keeps it across
// calls reuses its memory): sample i of y0's result is work[first + 2 i], of
// y1's work[first + 2 i + 1]. Returns first. Throws ValueError when the
// lengths differ.
std::size_t lowpass_padded_pair_into(std::span<const double> y0, double cutoff0, std::span<const double> y1,
                                     double cutoff1, std::vector<double>& work);

// Where lowpass_average3_pair_into also writes its results rescaled:
// (v - range.lo) / (range.hi - range.lo), as normalize_between gives them.
struct PairRescale {
    MinMax range0, range1;
    double* out0;
    double* out1;
};

// lowpass_padded_pair_into of y0 and y1, then moving_average3_pair_into of
// the two results with `passes` passes into out0 and out1 (len(y0) values
// each), bit for bit; with `rescale`, also the averages rescaled. Up to three
// passes are taken as the backward filter run produces its samples, so the
// results are written once and never read back. `work` is working memory,
// left unspecified (it is grown as needed, so keeping it across calls saves
// fresh pages); passes < 0 acts as 0. Throws ValueError when the lengths
// differ.
void lowpass_average3_pair_into(std::span<const double> y0, double cutoff0, std::span<const double> y1,
                                double cutoff1, int passes, std::vector<double>& work, double* out0, double* out1,
                                const PairRescale* rescale = nullptr);

// One pair of results of lowpass_average3_two_pairs_into: the cutoffs of
// the two sequences, where their averages go (out0, out1: len(y0) values
// each) and, optionally, where they go rescaled.
struct PairJob {
    double cutoff0, cutoff1;
    double* out0;
    double* out1;
    const PairRescale* rescale = nullptr;
};

// lowpass_average3_pair_into(y0, first.cutoff0, y1, first.cutoff1, passes,
// ...) and the same for `second`, bit for bit, both in one run over four
// lanes where lowpass_two_pairs_available() (about the time of one of them:
// the recursions are bound by the latency of their chains, not by their
// width); returns false having written nothing where that run is not to be
// had (not available, passes outside 0..3, fewer than two samples), so that
// a caller whose second job is a guess can skip it there. Throws ValueError
// when the lengths differ, as lowpass_average3_pair_into.
bool lowpass_average3_two_pairs_into(std::span<const double> y0, std::span<const double> y1, int passes,
                                     const PairJob& first, const PairJob& second, std::vector<double>& work);
// The same with the second pair on sequences of its own (z0, z1; the two
// channels of another sweep): first's results are those of y0 and y1,
// second's those of z0 and z1, bit for bit. Runs where
// lowpass_two_sweeps_available(), else returns false having written nothing
// (as above). Throws ValueError unless all four have one length.
bool lowpass_average3_two_pairs_into(std::span<const double> y0, std::span<const double> y1,
                                     std::span<const double> z0, std::span<const double> z1, int passes,
                                     const PairJob& first, const PairJob& second, std::vector<double>& work);
// Whether this CPU runs the four lanes (x86-64 with AVX-512 F and VL).
bool lowpass_two_pairs_available();
// Whether it runs them for two sweeps' pairs: also with AVX2 alone, where
// one four-lane run costs about three quarters of the two pair runs (a
// guess at a second pair would cost more than it saves there).
bool lowpass_two_sweeps_available();

// Splits n interleaved pairs (xy[2 i], xy[2 i + 1]) into out0[i] and out1[i].
void deinterleave(const double* xy, std::size_t n, double* out0, double* out1);

}  // namespace vantrel::signal

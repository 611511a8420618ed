/*
 * Designs Butterworth filters and runs them over sequences, either once or forward and backward
 * for zero phase. Coefficients pass through normalise before run_df2t uses them, and lfilter_zi
 * supplies the steady state that filtfilt scales to start each direction over an odd-extended
 * copy. The low-pass functions fix the order at four and either call filtfilt or run two or four
 * sequences side by side in lanes, where averaging and rescaling can happen as samples emerge.
 * Filter state travels through arguments, so separate calls do not affect each other's results.
 */
#include "vantrel/signal/filter.hpp"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <optional>
#include <string>
#include <utility>

#include "filtfilt_lanes.hpp"
#include "lane_pack.hpp"
#include "pair_sink.hpp"
#include "vantrel/common/errors.hpp"
#include "vantrel/common/vmath.hpp"
#include "vantrel/signal/smooth.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vantrel::signal {

namespace {

using cplx = std::complex<double>;

// Coefficients of prod (z - r) in descending powers, built one root at a
// time so the rounding matches the usual polynomial-from-roots routine.
std::vector<cplx> poly_from_roots(const std::vector<cplx>& roots) {
    // Multiplying by (z - r) appends a place and adds -r times the old coefficients, shifted by
    // one. Roots 1 and 2 take {1} to {1, -1} and then {1, -3, 2}.
    std::vector<cplx> c{cplx(1.0, 0.0)};
    for (const cplx& r : roots) {
        std::vector<cplx> next(c.size() + 1, cplx(0.0, 0.0));
        const cplx neg = -r;
        for (std::size_t j = 0; j < next.size(); ++j) {
            cplx acc(0.0, 0.0);
            if (j < c.size()) acc += c[j];
            if (j >= 1) acc += c[j - 1] * neg;
            next[j] = acc;
        }
        c = std::move(next);
    }
    return c;
}

}  // namespace

// Builds an analog prototype with cutoff 1, moves it to the warped cutoff, maps it to the z-plane
// and expands the roots, with k following each change to the poles and zeros. For a low-pass of
// order 1 with wn = 0.5, the pole goes from -1 to -4 and then to 0, kz is 0.5, and the result is b
// = {0.5, 0.5}, a = {1, 0} up to rounding.
TransferFunction butter(int order, double wn, BandType type) {
    if (order < 1) throw ValueError("Butterworth order must be at least 1");
    // Written as a negation so that NaN is refused too.
    if (!(wn > 0.0 && wn < 1.0))
        throw ValueError("Digital filter critical frequencies must be 0 < Wn < 1");

    // Analog prototype: poles on the left half of the unit circle, gain 1.
    const int n = order;
    std::vector<cplx> poles;
    poles.reserve(static_cast<std::size_t>(n));
    // m runs symmetrically about zero in steps of two, so order 4 uses -3, -1, 1 and 3. The angles
    // stay within a quarter turn of zero, and the minus sign then puts the poles in the left
    // half-plane.
    for (int m = -n + 1; m < n; m += 2) {
        const double ang = std::numbers::pi * static_cast<double>(m) / (2.0 * n);
        poles.push_back(-std::exp(cplx(0.0, ang)));
    }
    std::vector<cplx> zeros;
    double k = 1.0;

    // Pre-warp the critical frequency for the bilinear transform (fs = 2).
    const double fs = 2.0;
    // The bilinear map bends the frequency axis; tan makes up for it so that the cutoff lands on
    // wn. wn = 0.5 gives 4 * tan(pi / 4) = 4.
    const double warped = 2.0 * fs * std::tan(std::numbers::pi * wn / fs);

    if (type == BandType::lowpass) {
        for (cplx& p : poles) p = warped * p;
        // Scaling the poles divides the gain at zero frequency by warped to the power of the
        // order, and this puts it back.
        k = k * std::pow(warped, static_cast<double>(poles.size() - zeros.size()));
    } else {
        // Low-pass to high-pass: s -> wo / s; the prototype has no zeros,
        // so every zero lands at the origin.
        cplx prod_p(1.0, 0.0);
        // The product needs the prototype's poles, so it must come before they are inverted below.
        for (const cplx& p : poles) prod_p *= -p;
        k = k * (cplx(1.0, 0.0) / prod_p).real();
        for (cplx& p : poles) p = warped / p;
        zeros.assign(poles.size(), cplx(0.0, 0.0));
    }

    // Bilinear transform.
    const double fs2 = 2.0 * fs;
    const std::size_t degree = poles.size() - zeros.size();
    std::vector<cplx> zz, pz;
    cplx num(1.0, 0.0), den(1.0, 0.0);
    for (const cplx& z : zeros) {
        zz.push_back((fs2 + z) / (fs2 - z));
        num *= (fs2 - z);
    }
    for (const cplx& p : poles) {
        pz.push_back((fs2 + p) / (fs2 - p));
        den *= (fs2 - p);
    }
    // Zeros at infinity map to z = -1, the highest digital frequency. Adding them also makes b as
    // long as a.
    for (std::size_t i = 0; i < degree; ++i) zz.push_back(cplx(-1.0, 0.0));
    const double kz = k * (num / den).real();

    const auto bc = poly_from_roots(zz);
    const auto ac = poly_from_roots(pz);
    TransferFunction tf;
    tf.b.reserve(bc.size());
    tf.a.reserve(ac.size());
    // Roots come in conjugate pairs (or are real), so the imaginary parts
    // are rounding noise.
    for (const cplx& c : bc) tf.b.push_back(kz * c.real());
    for (const cplx& c : ac) tf.a.push_back(c.real());
    return tf;
}

namespace {

// b and a normalised by the first non-zero leading a coefficient and padded
// with zeros to a common length.
void normalise(std::span<const double> b_in, std::span<const double> a_in, std::vector<double>& b,
               std::vector<double>& a) {
    // The scan stops at the last element even if that is zero, so the check below can refuse an
    // all-zero a. a = {0, 2, 4} with b = {2} ends as a = {1, 2}, b = {1, 0}.
    std::size_t lead = 0;
    while (lead + 1 < a_in.size() && a_in[lead] == 0.0) ++lead;
    if (a_in.empty() || a_in[lead] == 0.0)
        throw ValueError("There must be at least one nonzero `a` coefficient.");
    a.assign(a_in.begin() + static_cast<std::ptrdiff_t>(lead), a_in.end());
    b.assign(b_in.begin(), b_in.end());
    if (b.empty()) throw ValueError("The numerator b must have at least one coefficient.");
    const double a0 = a[0];
    if (a0 != 1.0) {
        for (double& v : b) v = v / a0;
        for (double& v : a) v = v / a0;
    }
    const std::size_t n = std::max(a.size(), b.size());
    a.resize(n, 0.0);
    b.resize(n, 0.0);
}

}  // namespace

// Finds the state from which a constant input of 1 gives a constant output from the first sample
// on. The recursion is linear, so filtfilt can multiply it by whatever value a run starts with.
std::vector<double> lfilter_zi(std::span<const double> b_in, std::span<const double> a_in) {
    std::vector<double> b, a;
    normalise(b_in, a_in, b, a);
    const std::size_t n = a.size();
    if (n <= 1) return {};
    const Eigen::Index m = static_cast<Eigen::Index>(n - 1);
    // (I - companion(a)^T) zi = b[1:] - a[1:] * b[0]
    Eigen::MatrixXd lhs = Eigen::MatrixXd::Identity(m, m);
    // The two loops subtract the transposed companion matrix, whose first column is -a[1..] and
    // whose superdiagonal is ones. For b = {0.5, 0.5}, a = {1, 0} this leaves zi = 0.5, and the
    // first output for an input of 1 is 0.5 + 0.5 * 1 = 1.
    for (Eigen::Index j = 0; j < m; ++j) lhs(j, 0) -= -a[static_cast<std::size_t>(j) + 1];
    for (Eigen::Index i = 0; i + 1 < m; ++i) lhs(i, i + 1) -= 1.0;
    Eigen::VectorXd rhs(m);
    for (Eigen::Index j = 0; j < m; ++j) {
        const std::size_t jj = static_cast<std::size_t>(j) + 1;
        rhs(j) = b[jj] - a[jj] * b[0];
    }
    const Eigen::VectorXd zi = lhs.partialPivLu().solve(rhs);
    return std::vector<double>(zi.data(), zi.data() + zi.size());
}

namespace {

// The direct-form II transposed recursion on already normalised, equally
// long coefficient vectors; z holds the state and is updated in place.
// Sample k is read from x[k * step] and written to y[k * step], so a run may
// go backwards (step -1) and may write over its input (y == x).
// The state lives in a local buffer so the compiler can keep it out of the
// output's way.
template <std::size_t N>
void run_df2t_fixed(const double* bp, const double* ap, const double* x, double* y, std::size_t len,
                    double* z, std::ptrdiff_t step) {
    double s[N - 1];
    double bb[N], aa[N];
    for (std::size_t j = 0; j < N; ++j) {
        bb[j] = bp[j];
        aa[j] = ap[j];
    }
    for (std::size_t j = 0; j + 1 < N; ++j) s[j] = z[j];
    for (std::size_t k = 0; k < len; ++k) {
        const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(k) * step;
        // The sample is read before y[at] is written, which is what makes y == x work.
        const double xn = x[at];
        const double yn = s[0] + bb[0] * xn;
        // Ascending j reads s[j + 1] while it still holds the previous sample's value. The last
        // state has no successor and is set on its own.
        for (std::size_t j = 0; j + 2 < N; ++j) s[j] = s[j + 1] + xn * bb[j + 1] - yn * aa[j + 1];
        s[N - 2] = xn * bb[N - 1] - yn * aa[N - 1];
        y[at] = yn;
    }
    for (std::size_t j = 0; j + 1 < N; ++j) z[j] = s[j];
}

// b and a must come from normalise: the length of b alone picks the branch, and a[0] is taken to
// be 1. z holds n - 1 values and carries the state between calls, so a sequence can be run in
// pieces.
void run_df2t(const std::vector<double>& b, const std::vector<double>& a, const double* x, double* y,
              std::size_t len, double* z, std::ptrdiff_t step = 1) {
    const std::size_t n = b.size();
    // Common small orders get a fully unrolled recursion.
    switch (n) {
        case 1:
            for (std::size_t k = 0; k < len; ++k) {
                const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(k) * step;
                y[at] = x[at] * b[0];
            }
            return;
        case 2: return run_df2t_fixed<2>(b.data(), a.data(), x, y, len, z, step);
        case 3: return run_df2t_fixed<3>(b.data(), a.data(), x, y, len, z, step);
        case 4: return run_df2t_fixed<4>(b.data(), a.data(), x, y, len, z, step);
        case 5: return run_df2t_fixed<5>(b.data(), a.data(), x, y, len, z, step);
        case 6: return run_df2t_fixed<6>(b.data(), a.data(), x, y, len, z, step);
        case 7: return run_df2t_fixed<7>(b.data(), a.data(), x, y, len, z, step);
        case 8: return run_df2t_fixed<8>(b.data(), a.data(), x, y, len, z, step);
        case 9: return run_df2t_fixed<9>(b.data(), a.data(), x, y, len, z, step);
        default: break;
    }
    std::vector<double> s(z, z + (n - 1));
    for (std::size_t k = 0; k < len; ++k) {
        const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(k) * step;
        const double xn = x[at];
        const double yn = s[0] + b[0] * xn;
        for (std::size_t j = 0; j + 2 < n; ++j) s[j] = s[j + 1] + xn * b[j + 1] - yn * a[j + 1];
        s[n - 2] = xn * b[n - 1] - yn * a[n - 1];
        y[at] = yn;
    }
    std::copy(s.begin(), s.end(), z);
}

}  // namespace

// An empty zi starts the filter from rest. zf is the state after the last sample, so passing it as
// zi with the next block continues as if the two were one.
FilterOutput lfilter(std::span<const double> b_in, std::span<const double> a_in,
                     std::span<const double> x, std::span<const double> zi) {
    std::vector<double> b, a;
    normalise(b_in, a_in, b, a);
    const std::size_t n = b.size();
    std::vector<double> z(n - 1, 0.0);
    if (!zi.empty()) {
        if (zi.size() != n - 1)
            throw ValueError("The number of initial conditions must be max(len(a), len(b)) - 1");
        std::copy(zi.begin(), zi.end(), z.begin());
    }
    FilterOutput out;
    out.y.resize(x.size());
    run_df2t(b, a, x.data(), out.y.data(), x.size(), z.data());
    out.zf = std::move(z);
    return out;
}

namespace {

// x with n samples of odd reflection at each end, written to out (len(x) + 2n
// samples, every `stride`-th one starting at out[0]).
void odd_extend_into(std::span<const double> x, std::size_t n, double* out, std::size_t stride) {
    // Needs n < len, since x[n] and x[len - 1 - n] are read. Each extension is the signal turned
    // half a circle about its end sample: {1, 2, 4} with n = 2 becomes {-2, 0, 1, 2, 4, 6, 7}.
    const std::size_t len = x.size();
    const double left = x[0], right = x[len - 1];
    std::size_t k = 0;
    for (std::size_t j = n; j >= 1; --j, ++k) out[k * stride] = 2.0 * left - x[j];
    for (std::size_t j = 0; j < len; ++j, ++k) out[k * stride] = x[j];
    for (std::size_t j = 1; j <= n; ++j, ++k) out[k * stride] = 2.0 * right - x[len - 1 - j];
}

void check_extension(std::size_t n, std::size_t len) {
    if (n >= len)
        throw ValueError("The extension length n (" + std::to_string(n) +
                         ") is too big. It must not exceed x.shape[axis]-1, which is " +
                         std::to_string(len == 0 ? 0 : len - 1) + ".");
}

// A negative padlen asks for the default of three times the tap count. Five taps give 15, so x
// then needs at least 16 samples.
std::size_t filtfilt_edge(std::size_t ntaps, int padlen, std::size_t len) {
    const std::size_t edge = padlen < 0 ? 3 * ntaps : static_cast<std::size_t>(padlen);
    if (len <= edge)
        throw ValueError("The length of the input vector x must be greater than padlen, which is " +
                         std::to_string(edge) + ".");
    return edge;
}

}  // namespace

std::vector<double> odd_extend(std::span<const double> x, std::size_t n) {
    if (n == 0) return std::vector<double>(x.begin(), x.end());
    check_extension(n, x.size());
    std::vector<double> ext(x.size() + 2 * n);
    odd_extend_into(x, n, ext.data(), 1);
    return ext;
}

// The backward pass cancels the forward one's phase shift and applies the gain a second time. The
// length check comes first, as it also rules out an empty x before the extension's ends are read.
std::vector<double> filtfilt(std::span<const double> b, std::span<const double> a,
                             std::span<const double> x, int padlen) {
    const std::size_t ntaps = std::max(a.size(), b.size());
    const std::size_t edge = filtfilt_edge(ntaps, padlen, x.size());
    std::vector<double> ext = odd_extend(x, edge);
    const std::vector<double> zi = lfilter_zi(b, a);
    std::vector<double> bn, an;
    normalise(b, a, bn, an);

    // Forward from the steady state of the first sample, in place; then
    // backward from the steady state of the last forward output, walking the
    // buffer from its end (the reversed run without reversing), keeping only
    // the samples between the extensions.
    const std::size_t len = ext.size(), n = x.size();
    std::vector<double> z(zi.size());
    for (std::size_t i = 0; i < zi.size(); ++i) z[i] = zi[i] * ext.front();
    run_df2t(bn, an, ext.data(), ext.data(), len, z.data());
    for (std::size_t i = 0; i < zi.size(); ++i) z[i] = zi[i] * ext.back();
    double* last = ext.data() + len - 1;
    // This run only carries z through the right extension; its outputs overwrite values that are
    // not read again.
    run_df2t(bn, an, last, last, edge, z.data(), -1);
    std::vector<double> out(n);
    // Continues with the z just left, from the forward output of x's last sample, and fills out
    // from its end. The left extension is never read.
    run_df2t(bn, an, last - edge, out.data() + n - 1, n, z.data(), -1);
    return out;
}

namespace {

// lowpass_padded's input: y itself, or y extended to kMinLen samples with
// copies of its last one (kept in `padded`).
constexpr std::size_t kMinLen = 16;
// Sixteen is the shortest length that filtfilt accepts for five taps by default. The returned span
// may view padded, so padded must outlive it and stay unchanged.
std::span<const double> lowpass_input(std::span<const double> y, std::vector<double>& padded) {
    if (y.empty()) throw IndexError("index -1 is out of bounds for axis 0 with size 0");
    if (y.size() >= kMinLen) return y;
    padded.assign(y.begin(), y.end());
    padded.resize(kMinLen, y.back());
    return padded;
}

}  // namespace

std::vector<double> lowpass_padded(std::span<const double> y, double cutoff) {
    std::vector<double> padded;
    const std::span<const double> in = lowpass_input(y, padded);
    const TransferFunction tf = butter(4, cutoff);
    std::vector<double> out = filtfilt(tf.b, tf.a, in);
    out.resize(y.size());
    return out;
}

namespace detail {

// Takes the same steps as filtfilt, so a lane works with the same numbers. Order 4 gives five
// coefficients on each side and four states, which sets the loop bounds.
LaneFilter lane_filter(double cutoff) {
    const TransferFunction t = butter(4, cutoff);
    const std::vector<double> zi = lfilter_zi(t.b, t.a);
    std::vector<double> b, a;
    normalise(t.b, t.a, b, a);
    LaneFilter f;
    for (std::size_t j = 0; j < 5; ++j) {
        f.b[j] = b[j];
        f.a[j] = a[j];
    }
    for (std::size_t j = 0; j < 4; ++j) f.zi[j] = zi[j];
    return f;
}

// n and edge come from the first input alone, so both inputs must have one length, which the
// callers check first. in0 and in1 may view pad0 and pad1, so the buffers must exist before the
// spans are made.
LowpassLanes::LowpassLanes(std::span<const double> y0, std::span<const double> y1)
    : m(y0.size()), in0(lowpass_input(y0, pad0)), in1(lowpass_input(y1, pad1)), n(in0.size()),
      edge(filtfilt_edge(5, -1, n)) {}

}  // namespace detail

// Returns the offset in work where the results start, interleaved sample by sample. Callers must
// add it, because it is 2 * edge on one route and 0 on the other. Only the first y0.size() pairs
// from there count; padding may follow.
std::size_t lowpass_padded_pair_into(std::span<const double> y0, double cutoff0, std::span<const double> y1,
                                     double cutoff1, std::vector<double>& work) {
    if (y0.size() != y1.size()) throw ValueError("lowpass_padded_pair_into needs two sequences of one length");
#if defined(__SSE2__)
    const detail::LowpassLanes in(y0, y1);
    const detail::LaneFilter f[2] = {detail::lane_filter(cutoff0), detail::lane_filter(cutoff1)};
    const double* const rows[2] = {in.in0.data(), in.in1.data()};
    // The backward outputs go back over the forward ones they were read from.
    const std::size_t n = in.n, edge = in.edge;
    detail::filtfilt_lanes(rows, n, edge, detail::pack<detail::Lanes>(f), work,
                           [&work, n, edge](std::size_t k, detail::Lanes v) {
                               // Output k of the backward run is sample n - 1 - k and goes into
                               // the slot just read. With n = 16 and edge = 15, k = 0 writes
                               // doubles 60 and 61, and k = 15 writes 30 and 31, where the
                               // returned offset points.
                               v.store(work.data() + 2 * (edge + n - 1 - k));
                           });
    return 2 * edge;
#else
    const std::vector<double> r0 = lowpass_padded(y0, cutoff0), r1 = lowpass_padded(y1, cutoff1);
    if (work.size() < 2 * r0.size()) work.resize(2 * r0.size());
    for (std::size_t i = 0; i < r0.size(); ++i) {
        work[2 * i] = r0[i];
        work[2 * i + 1] = r1[i];
    }
    return 0;
#endif
}

// Where the lanes can be used, filtering, averaging and optional rescaling all happen during the
// backward run. Otherwise the same steps follow one another, with work holding the filtered pairs
// in between.
void lowpass_average3_pair_into(std::span<const double> y0, double cutoff0, std::span<const double> y1,
                                double cutoff1, int passes, std::vector<double>& work, double* out0, double* out1,
                                const PairRescale* rescale) {
    if (y0.size() != y1.size()) throw ValueError("lowpass_average3_pair_into needs two sequences of one length");
    const std::size_t m = y0.size();
#if defined(__SSE2__)
    // The averaging template takes 0 to 3 passes and at least two samples; anything else goes the
    // stepwise way below.
    if (m >= 2 && passes >= 0 && passes <= 3) {
        const detail::LowpassLanes in(y0, y1);
        const detail::LaneFilter f[2] = {detail::lane_filter(cutoff0), detail::lane_filter(cutoff1)};
        const double* const rows[2] = {in.in0.data(), in.in1.data()};
        const detail::PackFilter<detail::Lanes> c = detail::pack<detail::Lanes>(f);
        // Samples past m (the copies that lengthen a short input) come first
        // in the backward run and are dropped; the average reflects at m - 1.
        const detail::PairSink sink(out0, out1, rescale);
        const auto store = [sink](std::size_t i, detail::Lanes v) { sink(i, v.v); };
        // A template lambda, because the averaging chain needs its pass count at compile time;
        // with_passes turns the run-time value into P.
        const auto run = [&]<int P>() {
            detail::filtfilt_average3_lanes<detail::Lanes, P>(rows, in.n, in.edge, m, c, work, store);
        };
        detail::with_passes(passes, run);
        return;
    }
#endif
    const std::size_t first = lowpass_padded_pair_into(y0, cutoff0, y1, cutoff1, work);
    // Only m pairs are read, so the padding of a short input cannot enter the averages.
    moving_average3_pair_into(work.data() + first, m, passes, out0, out1);
    if (rescale) {
        normalize_between({out0, m}, rescale->range0, rescale->out0);
        normalize_between({out1, m}, rescale->range1, rescale->out1);
    }
}

// The four-lane copy chosen by this test is built for both features, so both must be present. The
// static makes the CPU query run once.
bool lowpass_two_pairs_available() {
#if VANTREL_FOUR_LANE_LOWPASS
    static const bool available = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
    return available;
#else
    return false;
#endif
}

bool lowpass_two_sweeps_available() {
#if VANTREL_FOUR_LANE_LOWPASS
    return lowpass_two_pairs_available() || vmath::detail::has_avx2();
#else
    return false;
#endif
}

namespace {

// Both pairs' runs where the four lanes are to be had, the second pair's
// inputs being the first's when z is null (a guess, only where four lanes
// cost what two do); false having written nothing otherwise.
bool two_pairs_into(std::span<const double> y0, std::span<const double> y1, const std::span<const double>* z,
                    int passes, const PairJob& first, const PairJob& second, std::vector<double>& work) {
    const std::size_t m = y0.size();
    if (y1.size() != m || (z && (z[0].size() != m || z[1].size() != m)))
        throw ValueError("lowpass_average3_pair_into needs two sequences of one length");
    const bool wide = lowpass_two_pairs_available(), avx2 = lowpass_two_sweeps_available();
    // AVX2 alone is enough only when z brings a second pair. On false the caller has to do the
    // runs by another route.
    if (!(wide || (z && avx2)) || m < 2 || passes < 0 || passes > 3) return false;
    const detail::LowpassLanes in(y0, y1);
    // Padded only when z is given. Otherwise all four lanes read the first pair's inputs, and only
    // the cutoffs and the rest of the jobs differ.
    const std::optional<detail::LowpassLanes> other = z ? std::make_optional<detail::LowpassLanes>(z[0], z[1])
                                                        : std::nullopt;
    const detail::LaneFilter f[4] = {detail::lane_filter(first.cutoff0), detail::lane_filter(first.cutoff1),
                                     detail::lane_filter(second.cutoff0), detail::lane_filter(second.cutoff1)};
    (wide ? detail::two_pairs_avx512 : detail::two_pairs_avx2)(in, other ? *other : in, f, passes, first, second,
                                                                work);
    return true;
}

}  // namespace

// Filters one pair of inputs under two jobs at once. With no second pair, a CPU that has only AVX2
// gets false.
bool lowpass_average3_two_pairs_into(std::span<const double> y0, std::span<const double> y1, int passes,
                                     const PairJob& first, const PairJob& second, std::vector<double>& work) {
    return two_pairs_into(y0, y1, nullptr, passes, first, second, work);
}

// Filters two pairs at once, first applying to y0 and y1 and second to z0 and z1. All four must
// have one length.
bool lowpass_average3_two_pairs_into(std::span<const double> y0, std::span<const double> y1,
                                     std::span<const double> z0, std::span<const double> z1, int passes,
                                     const PairJob& first, const PairJob& second, std::vector<double>& work) {
    const std::span<const double> z[2] = {z0, z1};
    return two_pairs_into(y0, y1, z, passes, first, second, work);
}

std::pair<std::vector<double>, std::vector<double>> lowpass_padded_pair(std::span<const double> y0, double cutoff0,
                                                                        std::span<const double> y1, double cutoff1) {
    // Lanes advance together, so sequences of unequal length are filtered one by one instead.
    if (y0.size() != y1.size()) return {lowpass_padded(y0, cutoff0), lowpass_padded(y1, cutoff1)};
    std::vector<double> work;
    const std::size_t first = lowpass_padded_pair_into(y0, cutoff0, y1, cutoff1, work);
    std::pair<std::vector<double>, std::vector<double>> out;
    out.first.resize(y0.size());
    out.second.resize(y0.size());
    deinterleave(work.data() + first, y0.size(), out.first.data(), out.second.data());
    return out;
}

// xy must hold 2n values, sequence 0 at even places and sequence 1 at odd ones: {1, 5, 2, 6}
// splits into {1, 2} and {5, 6}.
void deinterleave(const double* xy, std::size_t n, double* out0, double* out1) {
    for (std::size_t i = 0; i < n; ++i) {
        out0[i] = xy[2 * i];
        out1[i] = xy[2 * i + 1];
    }
}

}  // namespace vantrel::signal

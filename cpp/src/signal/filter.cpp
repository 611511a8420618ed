#include "vantrel/signal/filter.hpp"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <string>

#include "vantrel/common/errors.hpp"

namespace vantrel::signal {

namespace {

using cplx = std::complex<double>;

// Coefficients of prod (z - r) in descending powers, built one root at a
// time so the rounding matches the usual polynomial-from-roots routine.
std::vector<cplx> poly_from_roots(const std::vector<cplx>& roots) {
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

TransferFunction butter(int order, double wn, BandType type) {
    if (order < 1) throw ValueError("Butterworth order must be at least 1");
    if (!(wn > 0.0 && wn < 1.0))
        throw ValueError("Digital filter critical frequencies must be 0 < Wn < 1");

    // Analog prototype: poles on the left half of the unit circle, gain 1.
    const int n = order;
    std::vector<cplx> poles;
    poles.reserve(static_cast<std::size_t>(n));
    for (int m = -n + 1; m < n; m += 2) {
        const double ang = std::numbers::pi * static_cast<double>(m) / (2.0 * n);
        poles.push_back(-std::exp(cplx(0.0, ang)));
    }
    std::vector<cplx> zeros;
    double k = 1.0;

    // Pre-warp the critical frequency for the bilinear transform (fs = 2).
    const double fs = 2.0;
    const double warped = 2.0 * fs * std::tan(std::numbers::pi * wn / fs);

    if (type == BandType::lowpass) {
        for (cplx& p : poles) p = warped * p;
        k = k * std::pow(warped, static_cast<double>(poles.size() - zeros.size()));
    } else {
        // Low-pass to high-pass: s -> wo / s; the prototype has no zeros,
        // so every zero lands at the origin.
        cplx prod_p(1.0, 0.0);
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

std::vector<double> lfilter_zi(std::span<const double> b_in, std::span<const double> a_in) {
    std::vector<double> b, a;
    normalise(b_in, a_in, b, a);
    const std::size_t n = a.size();
    if (n <= 1) return {};
    const Eigen::Index m = static_cast<Eigen::Index>(n - 1);
    // (I - companion(a)^T) zi = b[1:] - a[1:] * b[0]
    Eigen::MatrixXd lhs = Eigen::MatrixXd::Identity(m, m);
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
// The state lives in a local buffer so the compiler can keep it out of the
// output's way.
template <std::size_t N>
void run_df2t_fixed(const double* bp, const double* ap, const double* x, double* y, std::size_t len,
                    double* z) {
    double s[N - 1];
    double bb[N], aa[N];
    for (std::size_t j = 0; j < N; ++j) {
        bb[j] = bp[j];
        aa[j] = ap[j];
    }
    for (std::size_t j = 0; j + 1 < N; ++j) s[j] = z[j];
    for (std::size_t k = 0; k < len; ++k) {
        const double xn = x[k];
        const double yn = s[0] + bb[0] * xn;
        for (std::size_t j = 0; j + 2 < N; ++j) s[j] = s[j + 1] + xn * bb[j + 1] - yn * aa[j + 1];
        s[N - 2] = xn * bb[N - 1] - yn * aa[N - 1];
        y[k] = yn;
    }
    for (std::size_t j = 0; j + 1 < N; ++j) z[j] = s[j];
}

void run_df2t(const std::vector<double>& b, const std::vector<double>& a, const double* x, double* y,
              std::size_t len, double* z) {
    const std::size_t n = b.size();
    // Common small orders get a fully unrolled recursion.
    switch (n) {
        case 1:
            for (std::size_t k = 0; k < len; ++k) y[k] = x[k] * b[0];
            return;
        case 2: return run_df2t_fixed<2>(b.data(), a.data(), x, y, len, z);
        case 3: return run_df2t_fixed<3>(b.data(), a.data(), x, y, len, z);
        case 4: return run_df2t_fixed<4>(b.data(), a.data(), x, y, len, z);
        case 5: return run_df2t_fixed<5>(b.data(), a.data(), x, y, len, z);
        case 6: return run_df2t_fixed<6>(b.data(), a.data(), x, y, len, z);
        case 7: return run_df2t_fixed<7>(b.data(), a.data(), x, y, len, z);
        case 8: return run_df2t_fixed<8>(b.data(), a.data(), x, y, len, z);
        case 9: return run_df2t_fixed<9>(b.data(), a.data(), x, y, len, z);
        default: break;
    }
    std::vector<double> s(z, z + (n - 1));
    for (std::size_t k = 0; k < len; ++k) {
        const double xn = x[k];
        const double yn = s[0] + b[0] * xn;
        for (std::size_t j = 0; j + 2 < n; ++j) s[j] = s[j + 1] + xn * b[j + 1] - yn * a[j + 1];
        s[n - 2] = xn * b[n - 1] - yn * a[n - 1];
        y[k] = yn;
    }
    std::copy(s.begin(), s.end(), z);
}

}  // namespace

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

std::vector<double> odd_extend(std::span<const double> x, std::size_t n) {
    if (n == 0) return std::vector<double>(x.begin(), x.end());
    const std::size_t len = x.size();
    if (n >= len)
        throw ValueError("The extension length n (" + std::to_string(n) +
                         ") is too big. It must not exceed x.shape[axis]-1, which is " +
                         std::to_string(len == 0 ? 0 : len - 1) + ".");
    std::vector<double> ext;
    ext.reserve(len + 2 * n);
    const double left = x[0], right = x[len - 1];
    for (std::size_t j = n; j >= 1; --j) ext.push_back(2.0 * left - x[j]);
    ext.insert(ext.end(), x.begin(), x.end());
    for (std::size_t j = 1; j <= n; ++j) ext.push_back(2.0 * right - x[len - 1 - j]);
    return ext;
}

std::vector<double> filtfilt(std::span<const double> b, std::span<const double> a,
                             std::span<const double> x, int padlen) {
    const std::size_t ntaps = std::max(a.size(), b.size());
    const std::size_t edge = padlen < 0 ? 3 * ntaps : static_cast<std::size_t>(padlen);
    if (x.size() <= edge)
        throw ValueError("The length of the input vector x must be greater than padlen, which is " +
                         std::to_string(edge) + ".");
    std::vector<double> ext = odd_extend(x, edge);
    const std::vector<double> zi = lfilter_zi(b, a);
    std::vector<double> bn, an;
    normalise(b, a, bn, an);

    // Forward from the steady state of the first sample, then backward over
    // the reversed result from the steady state of its last sample.
    std::vector<double> fwd(ext.size()), z(zi.size());
    for (std::size_t i = 0; i < zi.size(); ++i) z[i] = zi[i] * ext.front();
    run_df2t(bn, an, ext.data(), fwd.data(), ext.size(), z.data());
    std::reverse(fwd.begin(), fwd.end());
    for (std::size_t i = 0; i < zi.size(); ++i) z[i] = zi[i] * fwd.front();
    run_df2t(bn, an, fwd.data(), ext.data(), fwd.size(), z.data());
    std::reverse(ext.begin(), ext.end());

    return std::vector<double>(ext.begin() + static_cast<std::ptrdiff_t>(edge),
                               ext.end() - static_cast<std::ptrdiff_t>(edge));
}

std::vector<double> lowpass_padded(std::span<const double> y, double cutoff) {
    if (y.empty()) throw IndexError("index -1 is out of bounds for axis 0 with size 0");
    const TransferFunction tf = butter(4, cutoff);
    constexpr std::size_t kMinLen = 16;
    if (y.size() >= kMinLen) return filtfilt(tf.b, tf.a, y);
    std::vector<double> padded(y.begin(), y.end());
    padded.resize(kMinLen, y.back());
    std::vector<double> out = filtfilt(tf.b, tf.a, padded);
    out.resize(y.size());
    return out;
}

}  // namespace vantrel::signal

// Levenberg-Marquardt least squares in the form of More's 1978 paper and the
// classic finite-difference driver built on it: the same QR factorisation,
// trust-region parameter search, scaling and stopping tests, in the same
// order, so that fits which depend on where the search lands from a fixed
// start agree with the classic routine.
#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "vantrel/common/errors.hpp"
#include "vantrel/common/timebound.hpp"
#include "vantrel/optim/optim.hpp"

namespace vantrel::optim {

namespace {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;
using Eigen::VectorXi;

constexpr double kEpsmch = std::numeric_limits<double>::epsilon();
constexpr double kDwarf = std::numeric_limits<double>::min();

// Euclidean norm with separate sums for tiny, ordinary and huge components,
// so that neither underflow nor overflow spoils it (and its rounding is the
// one the classic routine sees).
double enorm(const double* x, Index n) {
    constexpr double rdwarf = 3.834e-20;
    constexpr double rgiant = 1.304e19;
    const double agiant = rgiant / static_cast<double>(n);
    // Common case first: every component in the ordinary range, where the
    // three-sum form reduces to this same sequential sum of squares.
    double plain = 0;
    bool ordinary = true;
    for (Index i = 0; i < n; ++i) {
        const double xabs = std::abs(x[i]);
        ordinary &= (xabs > rdwarf) & (xabs < agiant);
        plain += xabs * xabs;
    }
    if (ordinary) return std::sqrt(plain);
    double s1 = 0, s2 = 0, s3 = 0, x1max = 0, x3max = 0;
    for (Index i = 0; i < n; ++i) {
        const double xabs = std::abs(x[i]);
        if (xabs > rdwarf && xabs < agiant) {
            s2 += xabs * xabs;
        } else if (xabs <= rdwarf) {
            if (xabs > x3max) {
                const double r = x3max / xabs;
                s3 = 1.0 + s3 * r * r;
                x3max = xabs;
            } else if (xabs != 0) {
                const double r = xabs / x3max;
                s3 += r * r;
            }
        } else {
            if (xabs > x1max) {
                const double r = x1max / xabs;
                s1 = 1.0 + s1 * r * r;
                x1max = xabs;
            } else {
                const double r = xabs / x1max;
                s1 += r * r;
            }
        }
    }
    if (s1 != 0) return x1max * std::sqrt(s1 + (s2 / x1max) / x1max);
    if (s2 != 0) {
        if (s2 >= x3max) return std::sqrt(s2 * (1.0 + (x3max / s2) * (x3max * s3)));
        return std::sqrt(x3max * ((s2 / x3max) + (x3max * s3)));
    }
    return x3max * std::sqrt(s3);
}
double enorm(const VectorXd& v) { return enorm(v.data(), v.size()); }

// Norms of all columns of a, each equal to enorm of that column. The
// common case (every component in the ordinary range) sums four columns in
// one sweep: each column's sum keeps its own sequential order, so the bits
// are enorm's, but the four addition chains overlap.
void column_norms(const MatrixXd& a, VectorXd& out) {
    constexpr double rdwarf = 3.834e-20;
    constexpr double rgiant = 1.304e19;
    const Index m = a.rows();
    const Index n = a.cols();
    const double agiant = rgiant / static_cast<double>(m);
    for (Index k0 = 0; k0 < n; k0 += 4) {
        // Columns past the end repeat the last one; their sums are dropped.
        const double* c[4];
        for (Index t = 0; t < 4; ++t) c[t] = a.col(std::min(k0 + t, n - 1)).data();
        double s[4] = {0, 0, 0, 0};
        bool ok[4] = {true, true, true, true};
        for (Index i = 0; i < m; ++i) {
            for (int t = 0; t < 4; ++t) {
                const double xabs = std::abs(c[t][i]);
                ok[t] &= (xabs > rdwarf) & (xabs < agiant);
                s[t] += xabs * xabs;
            }
        }
        for (Index t = 0; t < 4 && k0 + t < n; ++t)
            out[k0 + t] = ok[t] ? std::sqrt(s[t]) : enorm(c[t], m);
    }
}

// sums[k] = sum over i >= j of a(i, j) * a(i, k), for every k > j, each in
// the sequential order of a single dot product.
void column_dots(const MatrixXd& a, Index j, VectorXd& sums) {
    const Index m = a.rows();
    const Index n = a.cols();
    const double* v = &a(0, j);
    for (Index k0 = j + 1; k0 < n; k0 += 4) {
        const double* c[4];
        for (Index t = 0; t < 4; ++t) c[t] = a.col(std::min(k0 + t, n - 1)).data();
        double s[4] = {0, 0, 0, 0};
        for (Index i = j; i < m; ++i)
            for (int t = 0; t < 4; ++t) s[t] += v[i] * c[t][i];
        for (Index t = 0; t < 4 && k0 + t < n; ++t) sums[k0 + t] = s[t];
    }
}

// Householder QR with column pivoting of the m x n matrix a (m >= n). On
// return the upper triangle holds R without its diagonal, which is in rdiag;
// acnorm holds the norms of the original columns; ipvt the permutation.
void qrfac(MatrixXd& a, VectorXi& ipvt, VectorXd& rdiag, VectorXd& acnorm) {
    const Index m = a.rows();
    const Index n = a.cols();
    VectorXd wa(n), sums(n);
    column_norms(a, acnorm);
    for (Index j = 0; j < n; ++j) {
        rdiag[j] = acnorm[j];
        wa[j] = rdiag[j];
        ipvt[j] = static_cast<int>(j);
    }
    const Index minmn = std::min(m, n);
    for (Index j = 0; j < minmn; ++j) {
        Index kmax = j;
        for (Index k = j; k < n; ++k)
            if (rdiag[k] > rdiag[kmax]) kmax = k;
        if (kmax != j) {
            a.col(j).swap(a.col(kmax));
            rdiag[kmax] = rdiag[j];
            wa[kmax] = wa[j];
            std::swap(ipvt[j], ipvt[kmax]);
        }
        // The first pivot column is still an untouched original column.
        double ajnorm = j == 0 ? acnorm[ipvt[0]] : enorm(&a(j, j), m - j);
        if (ajnorm != 0) {
            if (a(j, j) < 0) ajnorm = -ajnorm;
            for (Index i = j; i < m; ++i) a(i, j) /= ajnorm;
            a(j, j) += 1.0;
            // Every remaining column's product with the reflector only reads
            // column j, so all are formed first, side by side.
            column_dots(a, j, sums);
            for (Index k = j + 1; k < n; ++k) {
                const double sum = sums[k];
                const double temp = sum / a(j, j);
                for (Index i = j; i < m; ++i) a(i, k) -= temp * a(i, j);
                if (rdiag[k] != 0) {
                    const double t = a(j, k) / rdiag[k];
                    rdiag[k] *= std::sqrt(std::max(0.0, 1.0 - t * t));
                    const double q = rdiag[k] / wa[k];
                    if (0.05 * (q * q) <= kEpsmch) {
                        rdiag[k] = enorm(&a(j + 1, k), m - j - 1);
                        wa[k] = rdiag[k];
                    }
                }
            }
        }
        rdiag[j] = -ajnorm;
    }
}

// Solves R z = Q^T b in the least-squares sense augmented by the diagonal
// D (given as diag), with Givens rotations; r's strict lower triangle and
// sdiag receive the triangular factor S of the augmented system.
void qrsolv(MatrixXd& r, const VectorXi& ipvt, const VectorXd& diag, const VectorXd& qtb, VectorXd& x,
            VectorXd& sdiag) {
    const Index n = static_cast<Index>(ipvt.size());
    VectorXd wa(n);
    for (Index j = 0; j < n; ++j) {
        for (Index i = j; i < n; ++i) r(i, j) = r(j, i);
        x[j] = r(j, j);
        wa[j] = qtb[j];
    }
    for (Index j = 0; j < n; ++j) {
        const Index l = ipvt[j];
        if (diag[l] != 0) {
            for (Index k = j; k < n; ++k) sdiag[k] = 0;
            sdiag[j] = diag[l];
            double qtbpj = 0;
            for (Index k = j; k < n; ++k) {
                if (sdiag[k] == 0) continue;
                double sin, cos;
                if (std::abs(r(k, k)) < std::abs(sdiag[k])) {
                    const double cotan = r(k, k) / sdiag[k];
                    sin = 0.5 / std::sqrt(0.25 + 0.25 * (cotan * cotan));
                    cos = sin * cotan;
                } else {
                    const double tan = sdiag[k] / r(k, k);
                    cos = 0.5 / std::sqrt(0.25 + 0.25 * (tan * tan));
                    sin = cos * tan;
                }
                r(k, k) = cos * r(k, k) + sin * sdiag[k];
                const double temp = cos * wa[k] + sin * qtbpj;
                qtbpj = -sin * wa[k] + cos * qtbpj;
                wa[k] = temp;
                for (Index i = k + 1; i < n; ++i) {
                    const double t = cos * r(i, k) + sin * sdiag[i];
                    sdiag[i] = -sin * r(i, k) + cos * sdiag[i];
                    r(i, k) = t;
                }
            }
        }
        sdiag[j] = r(j, j);
        r(j, j) = x[j];
    }
    Index nsing = n;
    for (Index j = 0; j < n; ++j) {
        if (sdiag[j] == 0 && nsing == n) nsing = j;
        if (nsing < n) wa[j] = 0;
    }
    for (Index k = 0; k < nsing; ++k) {
        const Index j = nsing - 1 - k;
        double sum = 0;
        for (Index i = j + 1; i < nsing; ++i) sum += r(i, j) * wa[i];
        wa[j] = (wa[j] - sum) / sdiag[j];
    }
    for (Index j = 0; j < n; ++j) x[ipvt[j]] = wa[j];
}

// Finds the Levenberg-Marquardt parameter par for which the step x solving
// the damped system has ||D x|| within 10 % of delta (or par 0 when the
// Gauss-Newton step is short enough).
void lmpar(MatrixXd& r, const VectorXi& ipvt, const VectorXd& diag, const VectorXd& qtb, double delta, double& par,
           VectorXd& x, VectorXd& sdiag) {
    constexpr double p1 = 0.1;
    constexpr double p001 = 0.001;
    const Index n = static_cast<Index>(ipvt.size());
    VectorXd wa1(n), wa2(n);

    Index nsing = n;
    for (Index j = 0; j < n; ++j) {
        wa1[j] = qtb[j];
        if (r(j, j) == 0 && nsing == n) nsing = j;
        if (nsing < n) wa1[j] = 0;
    }
    for (Index k = 0; k < nsing; ++k) {
        const Index j = nsing - 1 - k;
        wa1[j] /= r(j, j);
        const double temp = wa1[j];
        for (Index i = 0; i < j; ++i) wa1[i] -= r(i, j) * temp;
    }
    for (Index j = 0; j < n; ++j) x[ipvt[j]] = wa1[j];

    int iter = 0;
    for (Index j = 0; j < n; ++j) wa2[j] = diag[j] * x[j];
    double dxnorm = enorm(wa2);
    double fp = dxnorm - delta;
    if (fp <= p1 * delta) {
        par = 0;
        return;
    }

    double parl = 0;
    if (nsing >= n) {
        for (Index j = 0; j < n; ++j) {
            const Index l = ipvt[j];
            wa1[j] = diag[l] * (wa2[l] / dxnorm);
        }
        for (Index j = 0; j < n; ++j) {
            double sum = 0;
            for (Index i = 0; i < j; ++i) sum += r(i, j) * wa1[i];
            wa1[j] = (wa1[j] - sum) / r(j, j);
        }
        const double temp = enorm(wa1);
        parl = ((fp / delta) / temp) / temp;
    }

    for (Index j = 0; j < n; ++j) {
        double sum = 0;
        for (Index i = 0; i <= j; ++i) sum += r(i, j) * qtb[i];
        wa1[j] = sum / diag[ipvt[j]];
    }
    const double gnorm = enorm(wa1);
    double paru = gnorm / delta;
    if (paru == 0) paru = kDwarf / std::min(delta, p1);

    par = std::max(par, parl);
    par = std::min(par, paru);
    if (par == 0) par = gnorm / dxnorm;

    while (true) {
        ++iter;
        if (par == 0) par = std::max(kDwarf, p001 * paru);
        const double sq = std::sqrt(par);
        for (Index j = 0; j < n; ++j) wa1[j] = sq * diag[j];
        qrsolv(r, ipvt, wa1, qtb, x, sdiag);
        for (Index j = 0; j < n; ++j) wa2[j] = diag[j] * x[j];
        dxnorm = enorm(wa2);
        const double prev = fp;
        fp = dxnorm - delta;
        if (std::abs(fp) <= p1 * delta || (parl == 0 && fp <= prev && prev < 0) || iter == 10) break;

        for (Index j = 0; j < n; ++j) {
            const Index l = ipvt[j];
            wa1[j] = diag[l] * (wa2[l] / dxnorm);
        }
        for (Index j = 0; j < n; ++j) {
            wa1[j] /= sdiag[j];
            const double temp = wa1[j];
            for (Index i = j + 1; i < n; ++i) wa1[i] -= r(i, j) * temp;
        }
        const double temp = enorm(wa1);
        const double parc = ((fp / delta) / temp) / temp;
        if (fp > 0) parl = std::max(parl, par);
        if (fp < 0) paru = std::min(paru, par);
        par = std::max(parl, par + parc);
    }
}

const char* info_message(int info) {
    switch (info) {
        case 1: return "Both actual and predicted relative reductions in the sum of squares are at most ftol.";
        case 2: return "The relative error between two consecutive iterates is at most xtol.";
        case 3: return "Both the sum-of-squares and the iterate tests (ftol and xtol) are satisfied.";
        case 4: return "The cosine of the angle between the residuals and any column of the Jacobian is at most gtol.";
        case 5: return "Number of calls to the function has reached maxfev.";
        case 6: return "ftol is too small: no further reduction in the sum of squares is possible.";
        case 7: return "xtol is too small: no further improvement in the approximate solution is possible.";
        case 8: return "gtol is too small: the residuals are orthogonal to the Jacobian columns to machine precision.";
        default: return "Improper input parameters.";
    }
}

}  // namespace

LevenbergMarquardtResult levenberg_marquardt(const Residuals& fcn, std::span<const double> x0, std::size_t m_in,
                                             const LevenbergMarquardtOptions& opt) {
    const auto n = static_cast<Index>(x0.size());
    const auto m = static_cast<Index>(m_in);
    if (n == 0) throw ValueError("`x0` must not be empty.");
    if (m < n)
        throw TypeError("Improper input: func (m=" + std::to_string(m) + ") returned fewer residuals than " +
                        "there are parameters (n=" + std::to_string(n) + ")");
    if (!(opt.ftol >= 0) || !(opt.xtol >= 0) || !(opt.gtol >= 0) || !(opt.factor > 0))
        throw ValueError("ftol, xtol and gtol must be non-negative and factor positive");
    const int maxfev = opt.maxfev > 0 ? opt.maxfev : 200 * (static_cast<int>(n) + 1);
    const double eps = std::sqrt(std::max(opt.epsfcn, kEpsmch));

    auto eval = [&](const VectorXd& x, VectorXd& out) {
        fcn(std::span<const double>(x.data(), static_cast<std::size_t>(n)),
            std::span<double>(out.data(), static_cast<std::size_t>(m)));
    };

    VectorXd x = Eigen::Map<const VectorXd>(x0.data(), n);
    VectorXd fvec(m), wa4(m);
    MatrixXd fjac(m, n);
    VectorXd diag(n), qtf(n), wa1(n), wa2(n), wa3(n), rdiag(n), acnorm(n);
    VectorXi ipvt(n);

    int info = 0;
    eval(x, fvec);
    int nfev = 1;
    double fnorm = enorm(fvec);
    // A search from a point where the residuals are undefined would end in a
    // meaningless "converged" state (every test compares with NaN).
    if (!std::isfinite(fnorm)) throw ValueError("Residuals are not finite in the initial point.");
    double par = 0, delta = 0, xnorm = 0;
    int iter = 1;

    while (info == 0) {
        // Once per Jacobian; the rejected trial steps between two Jacobians
        // shrink the trust region tenfold or more each, so they are few.
        timebound::check();
        // Forward-difference Jacobian; the step is relative to |x_j|.
        for (Index j = 0; j < n; ++j) {
            const double temp = x[j];
            double h = eps * std::abs(temp);
            if (h == 0) h = eps;
            x[j] = temp + h;
            eval(x, wa4);
            x[j] = temp;
            for (Index i = 0; i < m; ++i) fjac(i, j) = (wa4[i] - fvec[i]) / h;
        }
        nfev += static_cast<int>(n);

        qrfac(fjac, ipvt, rdiag, acnorm);

        if (iter == 1) {
            for (Index j = 0; j < n; ++j) diag[j] = acnorm[j] == 0 ? 1.0 : acnorm[j];
            for (Index j = 0; j < n; ++j) wa3[j] = diag[j] * x[j];
            xnorm = enorm(wa3);
            delta = opt.factor * xnorm;
            if (delta == 0) delta = opt.factor;
        }

        // Q^T fvec; its first n entries go to qtf, R's diagonal back in place.
        wa4 = fvec;
        for (Index j = 0; j < n; ++j) {
            if (fjac(j, j) != 0) {
                double sum = 0;
                for (Index i = j; i < m; ++i) sum += fjac(i, j) * wa4[i];
                const double temp = -sum / fjac(j, j);
                for (Index i = j; i < m; ++i) wa4[i] += fjac(i, j) * temp;
            }
            fjac(j, j) = rdiag[j];
            qtf[j] = wa4[j];
        }

        // Scaled gradient norm: largest cosine between fvec and a column.
        double gnorm = 0;
        if (fnorm != 0) {
            for (Index j = 0; j < n; ++j) {
                const Index l = ipvt[j];
                if (acnorm[l] != 0) {
                    double sum = 0;
                    for (Index i = 0; i <= j; ++i) sum += fjac(i, j) * (qtf[i] / fnorm);
                    // An undefined gradient must not pass for a zero one.
                    const double cosine = std::abs(sum / acnorm[l]);
                    gnorm = std::isnan(cosine) || std::isnan(gnorm) ? std::numeric_limits<double>::quiet_NaN()
                                                                    : std::max(gnorm, cosine);
                }
            }
        }
        if (gnorm <= opt.gtol) info = 4;
        if (info != 0) break;

        for (Index j = 0; j < n; ++j) diag[j] = std::max(diag[j], acnorm[j]);

        double ratio = 0;
        do {
            lmpar(fjac, ipvt, diag, qtf, delta, par, wa1, wa2);
            for (Index j = 0; j < n; ++j) {
                wa1[j] = -wa1[j];
                wa2[j] = x[j] + wa1[j];
                wa3[j] = diag[j] * wa1[j];
            }
            const double pnorm = enorm(wa3);
            if (iter == 1) delta = std::min(delta, pnorm);

            eval(wa2, wa4);
            ++nfev;
            const double fnorm1 = enorm(wa4);

            double actred = -1.0;
            if (0.1 * fnorm1 < fnorm) {
                const double q = fnorm1 / fnorm;
                actred = 1.0 - q * q;
            }
            for (Index j = 0; j < n; ++j) {
                wa3[j] = 0;
                const double temp = wa1[ipvt[j]];
                for (Index i = 0; i <= j; ++i) wa3[i] += fjac(i, j) * temp;
            }
            const double temp1 = enorm(wa3) / fnorm;
            const double temp2 = (std::sqrt(par) * pnorm) / fnorm;
            const double prered = temp1 * temp1 + temp2 * temp2 / 0.5;
            const double dirder = -(temp1 * temp1 + temp2 * temp2);
            ratio = 0;
            if (prered != 0) ratio = actred / prered;

            if (!(ratio > 0.25)) {
                double temp = 0.5;
                if (actred < 0) temp = 0.5 * dirder / (dirder + 0.5 * actred);
                if (0.1 * fnorm1 >= fnorm || temp < 0.1) temp = 0.1;
                delta = temp * std::min(delta, pnorm / 0.1);
                par = par / temp;
            } else if (par == 0 || ratio >= 0.75) {
                delta = pnorm / 0.5;
                par = 0.5 * par;
            }

            if (!(ratio < 1e-4)) {
                for (Index j = 0; j < n; ++j) {
                    x[j] = wa2[j];
                    wa2[j] = diag[j] * x[j];
                }
                fvec = wa4;
                xnorm = enorm(wa2);
                fnorm = fnorm1;
                ++iter;
            }

            const bool f_conv = std::abs(actred) <= opt.ftol && prered <= opt.ftol && 0.5 * ratio <= 1.0;
            if (f_conv) info = 1;
            if (delta <= opt.xtol * xnorm) info = 2;
            if (f_conv && info == 2) info = 3;
            if (info != 0) break;

            if (nfev >= maxfev) info = 5;
            if (std::abs(actred) <= kEpsmch && prered <= kEpsmch && 0.5 * ratio <= 1.0) info = 6;
            if (delta <= kEpsmch * xnorm) info = 7;
            if (gnorm <= kEpsmch) info = 8;
            if (info != 0) break;
        } while (ratio < 1e-4);
    }

    LevenbergMarquardtResult res;
    res.x.assign(x.data(), x.data() + n);
    res.fun.assign(fvec.data(), fvec.data() + m);
    res.nfev = nfev;
    res.info = info;
    res.success = info >= 1 && info <= 4 && std::isfinite(fnorm) && x.allFinite();
    res.message = info_message(info);
    return res;
}

}  // namespace vantrel::optim

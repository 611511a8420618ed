"""Whole fits of the fitting library against the same fits written with
SciPy (basin hopping with Nelder-Mead, least squares, cubic interpolation,
Hilbert transform), on the same traces, in one process.

Run by hand: python bench/bench_fits.py [repeat]. Prints the best time of
each side and the ratio SciPy / vantrel (above 1 means vantrel is faster),
first for the array exp and cos the model objectives run on (against
NumPy's), then for the whole fits.
Both sides draw fresh random hops, as the fits do in normal use.
"""

import sys
import time

import numpy as np
from scipy import interpolate as sinterp
from scipy import optimize, signal

from vantrel._fitlib import hardened, main

NM = "Nelder-Mead"


def bh(func, p0, niter, args, box=None):
    return optimize.basinhopping(func, p0, niter=niter, minimizer_kwargs={"method": NM, "args": args}, accept_test=box)


def dominant(x, y):
    amplitudes = np.abs(np.fft.rfft(y - y.mean()))
    return abs(np.fft.rfftfreq(len(y), (x.max() - x.min()) / (len(x) - 1))[np.argmax(amplitudes)])


def dense(x, y):
    xi = np.linspace(x.min(), x.max(), 2 * len(x))
    yi = sinterp.interp1d(x, y, kind="cubic")(xi)
    env = np.abs(signal.hilbert(signal.detrend(yi, type="constant"))) + yi.mean()
    return xi, yi, env


# SciPy versions of each fit: the same estimate, boxes and hop counts.
def scipy_fit_exp(lib, funcname, x, y):
    f = lib.Exp_Fit(funcname)
    return bh(f.errExp, f.guessExp(x, y), 500, (x, y))


def scipy_fit_cos(x, y):
    f = main.Cos_Fit()
    A, C, W, phi = f.guessCos(x, y)
    box = main.MyBounds(xmin=[-np.inf, -np.inf, 0, -np.pi], xmax=[np.inf, np.inf, 1.5 * W, np.pi])
    res = bh(f.errCos, (A, C, W, phi), 80, (x, y, "bh"), box)
    return optimize.least_squares(f.errCos, res.x, args=(x, y, "ls"))


def scipy_fit_t1(x, y):
    f = main.T1_Fit()
    box = main.MyBounds(xmin=[0.95, 0, 0], xmax=[1.1, f.T1_limt, f.b_lim])
    return bh(f.errT1, f.guessT1(x, y), 50, (x, y), box)


def scipy_fit_t2(x, y):
    f = hardened.T2_Fit(funcname="gauss", envelopemethod="hilbert")
    xi, yi, env = dense(x, y)
    A, B, k1, k2 = scipy_fit_exp(hardened, "gauss", xi[5:-5], env[5:-5]).x
    T2, w = np.sqrt(abs(1 / k2)), dominant(xi, yi)
    d = f.space(y)
    g = xi[d - 1]
    if T2 > 0.8 * g and d < 0.8 * len(yi):
        T2 = 0.37 * g
    amp = (yi.max() - yi.min()) / 2
    A = A if abs(A - amp) < 0.1 * amp else amp
    box = hardened.MyBounds(xmin=[0, -np.inf, 0, 0, 0, -np.pi], xmax=[np.inf, np.inf, 1e5, 1e5, 1.5 * w, np.pi])
    return bh(f.errT2, (A, B, f.T1, T2, w, f.phi), 50, (xi, yi), box)


def scipy_fit_rabi(x, y):
    f = hardened.Rabi_Fit(envelopemethod="hilbert")
    xi, yi, env = dense(x, y)
    A, B, k = scipy_fit_exp(hardened, None, xi[5:-5], env[5:-5]).x
    w = dominant(xi, yi)
    amp, m = (yi.max() - yi.min()) / 2, yi.mean()
    A = A if abs(A - amp) < 0.1 * amp else amp
    B = B if abs(B - m) < 0.1 * m else m
    box = hardened.MyBounds(xmin=[0, -np.inf, 100, 0, 0], xmax=[np.inf, np.inf, 1e5, 1.5 * w, 2 * np.pi])
    return bh(f.errRabi, (A, B, f.T1, w, f.phi), 30, (xi, yi), box)


def best_time(fn, repeat):
    best, out = np.inf, None
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    return best, out


def objective(res):
    fun = res.fun if np.ndim(res.fun) == 0 else 0.5 * np.sum(np.asarray(res.fun) ** 2)
    return float(fun)


def cases():
    rng = np.random.default_rng(1)
    t1 = np.linspace(0, 150000, 100)
    y_t1 = np.exp(-t1 / 30000) + rng.normal(0, 0.01, t1.shape)
    tc = np.linspace(0, 1, 101)
    y_cos = 0.3 * np.cos(2 * np.pi * 2.5 * tc + 0.4) + 0.5 + rng.normal(0, 0.02, tc.shape)
    te = np.linspace(0, 60000, 100)
    y_exp = 0.8 * np.exp(-te / 20000) + 0.1 + rng.normal(0, 0.005, te.shape)
    tr = np.linspace(0, 3000, 101)
    y_t2 = np.clip(0.45 * np.exp(-((tr / 1500) ** 2) - tr / 70000) * np.cos(2 * np.pi * 0.004 * tr) + 0.5
                   + rng.normal(0, 0.01, tr.shape), 0, None)
    tb = np.linspace(0, 1000, 101)
    y_rabi = np.clip(0.45 * np.exp(-tb / 3000) * np.cos(2 * np.pi * 0.005 * tb + np.pi) + 0.5
                     + rng.normal(0, 0.01, tb.shape), 0, None)
    return [
        ("fitT1", lambda: main.T1_Fit().fitT1(t1, y_t1)[0], lambda: scipy_fit_t1(t1, y_t1)),
        ("fitCos", lambda: main.Cos_Fit().fitCos(tc, y_cos)[0], lambda: scipy_fit_cos(tc, y_cos)),
        ("fitExp", lambda: main.Exp_Fit().fitExp(te, y_exp)[0], lambda: scipy_fit_exp(main, None, te, y_exp)),
        ("fitT2", lambda: hardened.T2_Fit(funcname="gauss", envelopemethod="hilbert").fitT2(tr, y_t2)[0],
         lambda: scipy_fit_t2(tr, y_t2)),
        ("fitRabi", lambda: hardened.Rabi_Fit(envelopemethod="hilbert").fitRabi(tb, y_rabi)[0],
         lambda: scipy_fit_rabi(tb, y_rabi)),
    ]


def kernels():
    """The array exp and cos under the models, reached through the model
    evaluation with parameters that leave the kernel's value untouched."""
    from vantrel import _core

    x = np.random.default_rng(2).uniform(-40, 1, 200_000)
    xc = np.random.default_rng(3).uniform(-100, 100, 200_000)
    unit = np.array([1.0, 0.0, -1.0])
    unit_w = np.array([1.0, 0.0, 1 / (2 * np.pi), 0.0])
    return [
        ("exp", lambda: _core.fitting.evaluate("exp", unit, x), lambda: np.exp(x)),
        ("cos", lambda: _core.fitting.evaluate("cos", unit_w, xc), lambda: np.cos(xc)),
    ]


def run(repeat):
    print(f"{'kernel':<10}{'vantrel s':>12}{'numpy s':>12}{'ratio':>10}")
    for name, ours, theirs in kernels():
        t_ours, _ = best_time(ours, 5 * repeat)
        t_theirs, _ = best_time(theirs, 5 * repeat)
        print(f"{name:<10}{t_ours:>12.5f}{t_theirs:>12.5f}{t_theirs / t_ours:>10.1f}")
    print()
    print(f"{'fit':<10}{'vantrel s':>12}{'scipy s':>12}{'ratio':>10}{'objective (vantrel / scipy)':>36}")
    for name, ours, theirs in cases():
        t_ours, r_ours = best_time(ours, repeat)
        t_theirs, r_theirs = best_time(theirs, max(1, repeat // 2))
        print(f"{name:<10}{t_ours:>12.4f}{t_theirs:>12.4f}{t_theirs / t_ours:>10.1f}"
              f"{objective(r_ours):>18.4g} / {objective(r_theirs):.4g}")


if __name__ == "__main__":
    run(int(sys.argv[1]) if len(sys.argv) > 1 else 3)

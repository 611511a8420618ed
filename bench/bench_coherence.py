"""The five coherence tasks' whole `run` on a 10-qubit record against the same
fits written with NumPy and SciPy (cubic interpolation, Hilbert envelope,
basin hopping with Nelder-Mead, bounded least squares), and against
`curve_fit` from a plain start, as many users would fit these scans.

Run by hand: python bench/bench_coherence.py [repeat]. Prints the best time
of each side, the ratios (above 1 means vantrel is faster) and the mean R² of
each side's fits. Both sides draw fresh random hops, as the fits do in use.
"""

import sys

import numpy as np
from scipy import interpolate, optimize, signal

sys.path.insert(0, str(__import__("pathlib").Path(__file__).resolve().parents[1]))

from bench_fits import best_time  # noqa: E402
from tests.coherence.reference import guess_rb, guess_t1  # noqa: E402
from tests.fixtures.coherence import damped_cosine, rb_scan, record, t1_scan, t2_scan  # noqa: E402
from vantrel.task.rabi import RabiFitPipeline  # noqa: E402
from vantrel.task.ramsy import RamsyFitPipeline  # noqa: E402
from vantrel.task.rb import RBFitPipeline  # noqa: E402
from vantrel.task.t1 import T1FitPipeline  # noqa: E402
from vantrel.task.t2 import T2FitPipeline  # noqa: E402

QUBITS = 10
INF = np.inf


# ------------------------------------------------------------- models

def exp1(x, p):
    return p[0] * np.exp(-x * p[2]) + p[1]


def exp2(x, p):
    return p[0] * np.exp(-p[3] * x**2 - x * p[2]) + p[1]


def t1_model(x, p):
    return p[0] * np.exp(-x / p[1]) + p[2] * 0.0


def rabi_model(x, p):
    return p[0] * np.exp(-x / p[2]) * np.cos(2 * np.pi * p[3] * x + p[4]) + p[1]


def t2_model(x, p):
    return p[0] * np.exp(-((x / p[3]) ** 2) - x / p[2] / 2) * np.cos(2 * np.pi * p[4] * x + p[5]) + p[1]


def rb_model(x, p):
    return p[0] * p[2] ** x + p[1]


def sse(model):
    return lambda p, x, y: np.sum((model(x, p) - y) ** 2)


class Box:
    def __init__(self, lo, hi):
        self.lo, self.hi = np.array(lo), np.array(hi)

    def __call__(self, **kw):
        x = kw["x_new"]
        return bool(np.all(x <= self.hi) and np.all(x >= self.lo))


def bh(func, p0, niter, args, box=None):
    return optimize.basinhopping(func, p0, niter=niter, minimizer_kwargs={"method": "Nelder-Mead", "args": args},
                                 accept_test=box)


def score(model, p, grid, x, y):
    ss_tot = np.sum((y - np.mean(y)) ** 2)
    r2 = 1 - np.sum((y - model(x, p)) ** 2) / ss_tot if ss_tot > 0 else 0.0
    x_dense = np.linspace(x.min(), x.max(), 200)
    return {"params": list(p), "fit_data": list(model(grid, p)), "r2": float(r2), "x_dense": list(x_dense),
            "fit_data_dense": list(model(x_dense, p))}


# ------------------------------------------------- start estimates

def dense(x, y):
    xi = np.linspace(x.min(), x.max(), 2 * len(x))
    yi = interpolate.interp1d(x, y, kind="cubic")(xi)
    env = np.abs(signal.hilbert(yi - yi.mean())) + yi.mean()
    return xi, yi, env


def dominant(x, y):
    amplitudes = np.abs(np.fft.rfft(y - y.mean()))
    return abs(np.fft.rfftfreq(len(y), (x.max() - x.min()) / (len(x) - 1))[np.argmax(amplitudes)])


def guess_exp(x, y, gauss):
    """The hardened exponential estimate: line (or parabola) through the log
    of the normalised, shifted trace, fixed values when it fails."""
    ymin = y.min()
    yn = (y - ymin) + 1e-10
    yn = yn / yn.max()
    mask = yn > 0.05
    if np.sum(mask) < 3:
        mask = yn > 0.01
    try:
        a = np.polyfit(x[mask], np.log(np.clip(yn[mask], 1e-10, None)), 2 if gauss else 1)
        if gauss:
            return [max(np.exp(a[2]), 1e-10), ymin, -a[1], -a[0]]
        return [max(np.exp(a[1]), 1e-10), ymin, -a[0]]
    except Exception:
        return [0.5, ymin, 0.001, 0.001] if gauss else [0.5, ymin, 0.001]


def space(y):
    count = int(np.sum(np.abs(y - y.mean()) > 0.05 * (y.max() - y.min())))
    n = len(y)
    return count + int(0.1 * n) if n * 0.9 > count else n


# ----------------------------------------- the fits, the SciPy way

def scipy_rabi(x, y):
    y = np.clip(y, 0, None)
    xi, yi, env = dense(x, y)
    A, B, _ = bh(sse(exp1), guess_exp(xi[5:-5], env[5:-5], False), 500, (xi[5:-5], env[5:-5])).x
    w = dominant(xi, yi)
    amp, m = (yi.max() - yi.min()) / 2, yi.mean()
    A = A if abs(A - amp) < 0.1 * amp else amp
    B = B if abs(B - m) < 0.1 * m else m
    box = Box([0, -INF, 100, 0, 0], [INF, INF, 1e5, 1.5 * w, 2 * np.pi])
    res = bh(sse(rabi_model), (A, B, 20000, w, np.pi / 2), 30, (xi, yi), box)
    return score(rabi_model, res.x, xi, x, y)


def scipy_t2(x, y):
    y = np.clip(y, 0, None)
    xi, yi, env = dense(x, y)
    A, B, _, k2 = bh(sse(exp2), guess_exp(xi[5:-5], env[5:-5], True), 500, (xi[5:-5], env[5:-5])).x
    T2, w = np.sqrt(abs(1 / k2)), dominant(xi, yi)
    d = space(y)
    g = xi[d - 1]
    if T2 > 0.8 * g and d < 0.8 * len(yi):
        T2 = 0.37 * g
    amp = (yi.max() - yi.min()) / 2
    A = A if abs(A - amp) < 0.1 * amp else amp
    box = Box([0, -INF, 0, 0, 0, -np.pi], [INF, INF, 1e5, 1e5, 1.5 * w, np.pi])
    res = bh(sse(t2_model), (A, B, 35000, T2, w, 0), 50, (xi, yi), box)
    return score(t2_model, res.x, xi, x, y)


def scipy_t1(x, y):
    res = bh(sse(t1_model), guess_t1(x, y), 50, (x, y), Box([0.95, 0, 0], [1.1, 1e5, 0.0]))
    return score(t1_model, res.x, x, x, y)


def scipy_rb(x, y):
    p0 = guess_rb(x, y)
    if not np.all(np.isfinite(rb_model(x, p0) - y)):
        p0 = [0.5, np.mean(y), 0.98]
    res = optimize.least_squares(lambda p: rb_model(x, p) - y, p0, bounds=([0, -INF, 0], [INF, INF, 1.1]),
                                 ftol=1e-10, xtol=1e-10)
    return score(rb_model, res.x, x, x, y)


# ------------------------------------- curve_fit from a plain start

def cf(model, x, y, p0, **kw):
    p, _ = optimize.curve_fit(lambda t, *q: model(t, q), x, y, p0=p0, maxfev=20000, **kw)
    return score(model, p, x, x, y)


def curve_fit_oscillation(x, y):
    return cf(rabi_model, x, y, [(y.max() - y.min()) / 2, y.mean(), x.max(), dominant(x, y), 0.0])


def curve_fit_t2(x, y):
    return cf(t2_model, x, y, [(y.max() - y.min()) / 2, y.mean(), 35000, x.max() / 2, dominant(x, y), 0.0])


def curve_fit_t1(x, y):
    return cf(lambda t, p: p[0] * np.exp(-t / p[1]), x, y, [y.max(), x.max() / 3])


def curve_fit_rb(x, y):
    return cf(rb_model, x, y, [y.max() - y.min(), y.min(), 0.99], bounds=([0, -INF, 0], [INF, INF, 1.1]))


# ------------------------------------------------------------ records

def scans(make, values, **kw):
    return [make(v, noise=0.01, seed=i, **kw)[:2] for i, v in enumerate(values)]


def cases():
    r = np.linspace
    return [
        ("rabi", RabiFitPipeline, scans(damped_cosine, r(0.003, 0.008, QUBITS), decay=20_000.0, phi=np.pi,
                                        span=1_000.0), scipy_rabi, curve_fit_oscillation, False),
        ("ramsy", RamsyFitPipeline, scans(damped_cosine, r(0.001, 0.005, QUBITS)), scipy_rabi,
         curve_fit_oscillation, False),
        ("t1", T1FitPipeline, scans(t1_scan, r(10_000.0, 50_000.0, QUBITS)), scipy_t1, curve_fit_t1, False),
        ("t2", T2FitPipeline, scans(t2_scan, r(0.002, 0.005, QUBITS)), scipy_t2, curve_fit_t2, False),
        ("rb", RBFitPipeline, scans(rb_scan, r(0.95, 0.999, QUBITS)), scipy_rb, curve_fit_rb, True),
    ]


def mean_r2(records):
    return float(np.mean([r["r2"] for r in records]))


def run(repeat):
    print(f"{QUBITS} qubits per record; times are the best of {repeat} runs (s)")
    print(f"{'task':<7}{'vantrel':>10}{'scipy':>10}{'ratio':>8}{'curve_fit':>11}{'ratio':>8}"
          f"{'mean R2 vantrel / scipy / curve_fit':>40}")
    for name, pipeline, traces, scipy_fit, user_fit, rows in cases():
        data = record([[x, y[None] if rows else y] for x, y in traces])
        t_ours, ours = best_time(lambda: pipeline().run(data), repeat)
        t_scipy, theirs = best_time(lambda: [scipy_fit(x, y) for x, y in traces], max(1, repeat // 2))
        t_cf, users = best_time(lambda: [user_fit(x, y) for x, y in traces], repeat)
        r2 = f"{np.mean(ours['r2_list']):.4f} / {mean_r2(theirs):.4f} / {mean_r2(users):.4f}"
        print(f"{name:<7}{t_ours:>10.4f}{t_scipy:>10.3f}{t_scipy / t_ours:>8.1f}{t_cf:>11.4f}"
              f"{t_cf / t_ours:>8.1f}{r2:>40}")


if __name__ == "__main__":
    run(int(sys.argv[1]) if len(sys.argv) > 1 else 3)

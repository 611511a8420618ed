"""Optimiser kernels against SciPy on the same objectives, in one process.

Run by hand: python bench/bench_optim.py. Prints time per call and the
ratio SciPy / vantrel (above 1 means vantrel is faster). Both sides call
the same Python objective, so the ratio is the optimisers' own loop cost.
"""

import time

import numpy as np
from scipy.optimize import basinhopping, least_squares, minimize, rosen

from vantrel._core import optim


def best_time(fn, repeat=5, number=1):
    best = np.inf
    for _ in range(repeat):
        t0 = time.perf_counter()
        for _ in range(number):
            fn()
        best = min(best, (time.perf_counter() - t0) / number)
    return best


def damped_cosine_residuals(p, t, y):
    A, B, T, W, phi = p
    with np.errstate(over="ignore"):  # wild hops overflow to inf, as they should
        return A * np.exp(-t / T) * np.cos(2 * np.pi * W * t + phi) + B - y


def damped_cosine_trace(n=120, seed=8):
    rs = np.random.RandomState(seed)
    t = np.linspace(0, 4000, n)  # ns
    truth = np.array([0.45, 0.5, 1500.0, 0.0021, 0.4])
    y = damped_cosine_residuals(truth, t, np.zeros_like(t)) + rs.normal(0, 0.01, n)
    return t, y


def sse(p, t, y):
    r = damped_cosine_residuals(p, t, y)
    with np.errstate(over="ignore", invalid="ignore"):
        return float(np.sum(r * r))


class Box:
    def __init__(self, xmin, xmax):
        self.xmin, self.xmax = np.array(xmin), np.array(xmax)

    def __call__(self, **kw):
        x = kw["x_new"]
        return bool(np.all(x <= self.xmax) and np.all(x >= self.xmin))


def row(name, ref, ours):
    print(f"{name:<48} scipy {ref * 1e3:9.3f} ms   vantrel {ours * 1e3:9.3f} ms   ratio {ref / ours:8.1f}x")


def main():
    x0 = np.array([-1.2, 1.0, 0.5, -0.3, 2.0])
    row(
        "Nelder-Mead, 5-D Rosenbrock",
        best_time(lambda: minimize(rosen, x0, method="Nelder-Mead"), number=3),
        best_time(lambda: optim.nelder_mead(rosen, x0), number=3),
    )

    t, y = damped_cosine_trace()
    p0 = np.array([0.4, 0.45, 1200.0, 0.0020, 0.3])
    xmin = [0.0, 0.0, 100.0, 0.0, -np.pi]
    xmax = [1.0, 1.0, 1e5, 0.01, np.pi]
    niter = 30
    row(
        f"basin hopping ({niter} hops), damped cosine, box test",
        best_time(
            lambda: basinhopping(
                sse,
                p0,
                niter=niter,
                minimizer_kwargs={"method": "Nelder-Mead", "args": (t, y)},
                accept_test=Box(xmin, xmax),
                seed=np.random.RandomState(1),
            ),
            repeat=2,
        ),
        best_time(
            lambda: optim.basinhopping(sse, p0, args=(t, y), niter=niter, accept_test=Box(xmin, xmax), seed=1),
            repeat=2,
        ),
    )

    bounds = ([0, 0, 100, 0, -np.pi], [1, 1, 1e5, 0.01, np.pi])
    row(
        "least squares, damped cosine",
        best_time(lambda: least_squares(damped_cosine_residuals, p0, args=(t, y)), number=10),
        best_time(lambda: optim.least_squares(damped_cosine_residuals, p0, args=(t, y)), number=10),
    )
    row(
        "least squares, damped cosine, bounds",
        best_time(lambda: least_squares(damped_cosine_residuals, p0, args=(t, y), bounds=bounds), number=10),
        best_time(lambda: optim.least_squares(damped_cosine_residuals, p0, args=(t, y), bounds=bounds), number=10),
    )


if __name__ == "__main__":
    main()

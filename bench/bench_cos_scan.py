"""Linear scan of CosinRegressionGrid: C++ kernel vs a NumPy lstsq loop.

Run by hand: python bench/bench_cos_scan.py [n_grid]
"""
import sys
import time

import numpy as np

from vantrel import _core


def numpy_scan(x, y, grid):
    best, chosen = np.inf, None
    ones = np.ones_like(x)
    for w in grid:
        X = np.column_stack([np.cos(w * x), np.sin(w * x), ones])
        coef, res, _, _ = np.linalg.lstsq(X, y, rcond=None)
        rss = res[0] if res.size else np.sum((y - X @ coef) ** 2)
        if rss < best:
            best, chosen = rss, w
    return best, chosen


def timed(fn, repeat):
    best = np.inf
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    return best, out


def main():
    n_grid = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    rng = np.random.default_rng(0)
    x = np.linspace(0, 10, 100)
    y = np.sin(10 * x) + rng.normal(0, 0.1, x.shape)
    L = x.max() - x.min()
    grid = np.linspace(np.pi * 0.1 / L, 4 * np.pi * 10 / L, n_grid)

    t_cpp, best = timed(lambda: _core.fit.linear_scan(x, y, grid), 5)
    t_np, (rss, w) = timed(lambda: numpy_scan(x, y, grid), 1)
    assert best[4] == w, (best, w)
    print(f"linear scan, 100 points x {n_grid} grid values")
    print(f"  numpy lstsq loop: {t_np * 1e3:10.1f} ms")
    print(f"  C++ kernel:       {t_cpp * 1e3:10.1f} ms")
    print(f"  ratio:            {t_np / t_cpp:10.1f}x")


if __name__ == "__main__":
    main()

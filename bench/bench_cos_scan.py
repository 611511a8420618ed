"""CosinRegressionGrid searches: C++ kernels vs the NumPy / CVXPY way.

Run by hand: python bench/bench_cos_scan.py [n_grid]

linear scan: the C++ scan against a vectorised NumPy scan that solves the
3 x 3 normal equations of every grid value in one batched call (in blocks of
grid values so memory stays bounded at the default 100000-value grid).

group lasso: the C++ solver (through CosinRegressionGrid.fit) against the
same problem written with CVXPY and solved by ECOS, building the problem
included, as a user refitting new data would. Objectives and winning
frequencies are compared on every problem.
"""
import sys
import time
import warnings

import numpy as np

from vantrel import _core
from vantrel.fit import CosinRegressionGrid


def numpy_scan(x, y, grid, block=20_000):
    """Least squares of [cos(wx), sin(wx), 1] at every grid value, batched."""
    n = x.size
    yy = y @ y
    best_rss, best_w = np.inf, None
    for start in range(0, grid.size, block):
        w = grid[start:start + block]
        C = np.cos(np.outer(w, x))
        S = np.sin(np.outer(w, x))
        sc, ss = C.sum(1), S.sum(1)
        G = np.empty((w.size, 3, 3))
        G[:, 0, 0] = np.einsum("ij,ij->i", C, C)
        G[:, 1, 1] = np.einsum("ij,ij->i", S, S)
        G[:, 0, 1] = G[:, 1, 0] = np.einsum("ij,ij->i", C, S)
        G[:, 0, 2] = G[:, 2, 0] = sc
        G[:, 1, 2] = G[:, 2, 1] = ss
        G[:, 2, 2] = n
        rhs = np.stack([C @ y, S @ y, np.full(w.size, y.sum())], axis=1)
        coef = np.linalg.solve(G, rhs[..., None])[..., 0]
        rss = yy - np.einsum("ij,ij->i", coef, rhs)
        k = int(np.argmin(rss))
        if rss[k] < best_rss:
            best_rss, best_w = rss[k], w[k]
    return best_rss, best_w


def cvxpy_group_lasso(x, y, grid, lam, cp):
    M = grid.size
    C, S = np.cos(np.outer(x, grid)), np.sin(np.outer(x, grid))
    bc, bs, c = cp.Variable(M), cp.Variable(M), cp.Variable()
    obj = cp.sum_squares(y - C @ bc - S @ bs - c) + lam * cp.sum(cp.norm(cp.vstack([bc, bs]), 2, axis=0))
    prob = cp.Problem(cp.Minimize(obj))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        prob.solve(solver=cp.ECOS)
    return prob.value, grid[int(np.argmax(np.hypot(bc.value, bs.value)))]


def objective(x, y, grid, lam, sol):
    C, S = np.cos(np.outer(x, grid)), np.sin(np.outer(x, grid))
    r = y - C @ sol["beta_cos"] - S @ sol["beta_sin"] - sol["offset"]
    return r @ r + lam * np.sum(np.hypot(sol["beta_cos"], sol["beta_sin"]))


def timed(fn, repeat):
    best = np.inf
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    return best, out


def bench_scan(n_grid):
    rng = np.random.default_rng(0)
    x = np.linspace(0, 10, 100)
    y = np.sin(10 * x) + rng.normal(0, 0.1, x.shape)
    L = x.max() - x.min()
    grid = np.linspace(np.pi * 0.1 / L, 4 * np.pi * 10 / L, n_grid)

    t_cpp, best = timed(lambda: _core.fit.linear_scan(x, y, grid), 5)
    t_np, (rss, w) = timed(lambda: numpy_scan(x, y, grid), 3)
    assert best[4] == w, (best, w)
    print(f"linear scan, 100 points x {n_grid} grid values")
    print(f"  numpy batched normal equations: {t_np * 1e3:10.1f} ms")
    print(f"  C++ kernel:                     {t_cpp * 1e3:10.1f} ms")
    print(f"  ratio:                          {t_np / t_cpp:10.1f}x")


def bench_group_lasso():
    import cvxpy as cp

    rng = np.random.default_rng(1)
    problems = []  # (n, n_grid, lambda_, noise)
    for n, M, lam, noise in [(150, 21, 0.05, 0.0), (150, 21, 0.05, 0.3), (150, 11, 0.001, 0.0),
                             (150, 21, 1e-4, 0.0), (150, 5, 0.1, 0.3), (60, 40, 1.0, 0.3),
                             (500, 51, 0.1, 0.3), (2000, 21, 0.01, 0.3),
                             (20, 200, 0.05, 0.3), (20, 200, 1e-4, 0.0), (60, 200, 0.01, 0.1)]:
        x = np.linspace(0, 12, n)
        y = 1.7 * np.sin(1.4 * x + 0.3) + 0.1 + noise * rng.normal(size=n)
        problems.append((x, y, M, lam))

    print("group lasso, grid 0.5 .. 2.5 on y = 1.7 sin(1.4 x + 0.3) + 0.1 (+ noise)")
    total_ref = total_ours = 0.0
    for x, y, M, lam in problems:
        model = CosinRegressionGrid(freq_min=0.5, freq_max=2.5, n_grid=M, lambda_=lam, method="group_lasso")
        t_ours, _ = timed(lambda: model.fit(x, y), 5)
        t_ref, (ref_value, ref_w) = timed(lambda: cvxpy_group_lasso(x, y, model.freq_grid, lam, cp), 3)
        sol = _core.fit.group_lasso(x, y, model.freq_grid, lam)
        rel = (objective(x, y, model.freq_grid, lam, sol) - ref_value) / abs(ref_value)
        assert model.coeffs[1] == ref_w, (model.coeffs[1], ref_w)
        total_ref += t_ref
        total_ours += t_ours
        print(f"  n={x.size:4d} n_grid={M:3d} lambda_={lam:<6g} cvxpy+ecos {t_ref * 1e3:8.2f} ms"
              f"   C++ {t_ours * 1e3:7.2f} ms   ratio {t_ref / t_ours:6.1f}x"
              f"   objective vs ecos {rel:+.1e}  {sol['status']}")
    print(f"  all problems: ratio {total_ref / total_ours:.1f}x")


def main():
    n_grid = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    bench_scan(n_grid)
    bench_group_lasso()


if __name__ == "__main__":
    main()

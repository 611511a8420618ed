"""Random sweep of the group-lasso solver against CVXPY + Clarabel.

Run by hand (slow, never in CI):

    python bench/sweep_group_lasso.py [--count 3000] [--seed 0] [--jobs 2] [--show 15]

Each problem draws n (20 to 2000), a grid of 1 to 200 values, lambda_ from
1e-4 to 10 (log-uniform), clean or noisy sines, and one of four layouts:
plain, wide (2M + 1 >= n), a repeated grid value (two identical groups) and
x on a few distinct values (many identical rows). The same seed gives the
same problems.

Reported: our status against Clarabel's default status, the largest relative
objective excess over the reference (the better of Clarabel at its defaults
and at tight tolerances, objectives recomputed from the variables), and
winning frequencies that differ where the reference winner is unique
(largest amplitude ahead of the next by more than 1e-3 relative, and the two
winners not aliases giving the same columns), counted apart where Clarabel
itself did not reach "optimal".
"""
import argparse
import collections
import multiprocessing
import os
import time
import warnings

# One thread per worker: the workers are the parallelism.
for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import numpy as np  # noqa: E402

KINDS = ("plain", "wide", "repeat", "few_x")
SIZES = (20, 35, 60, 150, 400, 1000, 2000)
GRIDS = (1, 2, 5, 11, 21, 41, 80, 200)


def draw(seed):
    rng = np.random.default_rng(seed)
    kind = KINDS[rng.integers(len(KINDS))]
    if kind == "wide":
        n = int(rng.choice((20, 35, 60, 150)))
        M = int(rng.integers((n + 1) // 2, 201))
    else:
        n = int(rng.choice(SIZES, p=(0.2, 0.15, 0.15, 0.2, 0.15, 0.1, 0.05)))
        M = int(rng.choice(GRIDS))
        if n >= 1000:
            M = min(M, 41)  # keeps the dense reference solves affordable
    lam = float(10 ** rng.uniform(-4, 1))
    noise = 0.0 if rng.random() < 0.4 else float(10 ** rng.uniform(-2, 0))
    fmin = float(rng.uniform(0.05, 1.5))
    fmax = fmin + float(rng.uniform(0.3, 5.0))
    grid = np.linspace(fmin, fmax, M)
    if kind == "repeat" and M >= 3:
        k = int(rng.integers(0, M - 1))
        grid[k + 1] = grid[k]
    if kind == "few_x":
        x = rng.integers(0, int(rng.integers(2, 7)), n).astype(float) * rng.uniform(0.3, 3)
    else:
        x = np.sort(rng.uniform(0, rng.uniform(3, 30), n))
    w = rng.uniform(fmin, fmax) if rng.random() < 0.5 else grid[rng.integers(M)]
    amp = 10 ** rng.uniform(-1, 1)
    y = amp * np.sin(w * x + rng.uniform(-np.pi, np.pi)) + rng.normal(0, 1) + noise * rng.normal(size=n)
    return dict(seed=seed, kind=kind, n=n, M=M, lam=lam, noise=noise, x=x, y=y, grid=grid)


def objective(x, y, grid, lam, p, q, c):
    C, S = np.cos(np.outer(x, grid)), np.sin(np.outer(x, grid))
    r = y - C @ p - S @ q - c
    return r @ r + lam * np.sum(np.hypot(p, q))


def clarabel(x, y, grid, lam):
    import cvxpy as cp

    M = grid.size
    C, S = np.cos(np.outer(x, grid)), np.sin(np.outer(x, grid))
    bc, bs, c = cp.Variable(M), cp.Variable(M), cp.Variable()
    obj = cp.sum_squares(y - C @ bc - S @ bs - c) + lam * cp.sum(cp.norm(cp.vstack([bc, bs]), 2, axis=0))
    prob = cp.Problem(cp.Minimize(obj))
    status, best, t_ref = None, None, 0.0
    for tight in (False, True):
        opts = dict(tol_gap_abs=1e-12, tol_gap_rel=1e-12, tol_feas=1e-12, tol_ktratio=1e-10) if tight else {}
        t0 = time.perf_counter()
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                prob.solve(solver=cp.CLARABEL, **opts)
        except cp.SolverError:
            if not tight:
                status = "solver_error"
            continue
        if not tight:
            status, t_ref = prob.status, time.perf_counter() - t0
        if bc.value is None:
            continue
        value = objective(x, y, grid, lam, bc.value, bs.value, c.value)
        if best is None or value < best[0]:
            best = (value, np.hypot(bc.value, bs.value), bc.value, bs.value)
    return status, best, t_ref


def same_group(x, wa, wb):
    """Whether two grid values give the same centred columns up to a rotation
    (x on few values makes distinct frequencies alias): then neither winner
    is unique."""
    A = np.column_stack([np.cos(wa * x), np.sin(wa * x)])
    B = np.column_stack([np.cos(wb * x), np.sin(wb * x)])
    A, B = A - A.mean(0), B - B.mean(0)
    fit = B @ np.linalg.lstsq(B, A, rcond=None)[0]
    return np.linalg.norm(A - fit) <= 1e-8 * max(np.linalg.norm(A), 1e-300)


def many_optima(x, grid, beta_cos, beta_sin):
    """Whether the optimum is a whole set, seen from one optimal point: the
    nonzero groups keep their directions u_g at every optimum, so when the
    columns X_g u_g of those groups, with the penalty row of ones below them,
    are linearly dependent, the amplitudes can move along the null direction
    without changing fit or penalty, and the largest one need not be unique."""
    amp = np.hypot(beta_cos, beta_sin)
    on = np.flatnonzero(amp > 1e-6 * amp.max())
    cols = []
    for g in on:
        c = (beta_cos[g] * np.cos(grid[g] * x) + beta_sin[g] * np.sin(grid[g] * x)) / amp[g]
        cols.append(np.r_[c - c.mean(), 1.0])
    sv = np.linalg.svd(np.array(cols).T, compute_uv=False)
    return bool(np.sum(sv > 1e-9 * sv[0]) < on.size)


def run_one(seed):
    from vantrel import _core

    p = draw(seed)
    x, y, grid, lam = p["x"], p["y"], p["grid"], p["lam"]
    t0 = time.perf_counter()
    sol = _core.fit.group_lasso(x, y, grid, lam)
    t_ours = time.perf_counter() - t0
    ref_status, best, t_ref = clarabel(x, y, grid, lam)
    out = dict(seed=seed, kind=p["kind"], n=p["n"], M=p["M"], lam=lam, noise=p["noise"],
               status=sol["status"], ref_status=ref_status, t_ours=t_ours, t_ref=t_ref,
               iterations=sol["iterations"], rel=np.nan, winner_differs=False)
    out["many_optima"] = False
    if best is not None and sol["status"] in ("optimal", "optimal_inaccurate"):
        ours = objective(x, y, grid, lam, sol["beta_cos"], sol["beta_sin"], sol["offset"])
        out["rel"] = (ours - best[0]) / max(abs(best[0]), 1e-300)
        top = np.sort(best[1])[::-1]
        if grid.size == 1 or top[0] - top[1] > 1e-3 * max(top[0], 1e-9):
            amp = np.hypot(sol["beta_cos"], sol["beta_sin"])
            ours_w, ref_w = grid[np.argmax(amp)], grid[np.argmax(best[1])]
            out["winner_differs"] = bool(ours_w != ref_w and not same_group(x, ours_w, ref_w))
            if out["winner_differs"]:
                out["many_optima"] = many_optima(x, grid, sol["beta_cos"], sol["beta_sin"])
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--count", type=int, default=3000)
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--show", type=int, default=15)
    ap.add_argument("--only", default="", help="comma-separated seeds to run instead")
    args = ap.parse_args()

    seeds = [int(v) for v in args.only.split(",")] if args.only else range(args.seed, args.seed + args.count)
    t0 = time.perf_counter()
    with multiprocessing.Pool(args.jobs) as pool:
        rows = pool.map(run_one, seeds, chunksize=8)
    wall = time.perf_counter() - t0

    pairs = collections.Counter((r["ref_status"], r["status"]) for r in rows)
    print(f"{len(rows)} problems (seeds {seeds[0]}..{seeds[-1]}), {wall:.0f} s")
    print("status pairs (clarabel -> ours):")
    for (ref, ours), k in sorted(pairs.items(), key=lambda kv: -kv[1]):
        print(f"  {ref:>20s} -> {ours:<20s} {k}")
    mismatch = [r for r in rows if r["ref_status"] == "optimal" and r["status"] != "optimal"]
    rel = np.array([r["rel"] for r in rows if np.isfinite(r["rel"])])
    print(f"status mismatches where clarabel is optimal: {len(mismatch)}")
    if rel.size:
        print(f"objective vs reference: max relative excess {rel.max():+.2e}, "
              f"lowest {rel.min():+.2e}; above 1e-6: {int(np.sum(rel > 1e-6))}")
    differs = [r for r in rows if r["winner_differs"]]
    plain = [r for r in differs if not r["many_optima"]]
    print(f"winner differs where unique: {sum(r['ref_status'] == 'optimal' for r in plain)} "
          f"(and {sum(r['ref_status'] != 'optimal' for r in plain)} where clarabel is not optimal; "
          f"{len(differs) - len(plain)} more where the optimum is a whole set)")
    t_ours = sum(r["t_ours"] for r in rows)
    t_ref = sum(r["t_ref"] for r in rows)
    print(f"solve time: ours {t_ours:.1f} s, clarabel (default, incl. cvxpy) {t_ref:.1f} s")
    slow = sorted(rows, key=lambda r: -r["t_ours"])[:3]
    for r in slow:
        print(f"  slowest: seed {r['seed']} {r['kind']} n={r['n']} M={r['M']} lam={r['lam']:.2e} "
              f"ours {r['t_ours'] * 1e3:.1f} ms clarabel {r['t_ref'] * 1e3:.1f} ms")
    bad = [r for r in rows if r in mismatch or r["winner_differs"] or (np.isfinite(r["rel"]) and r["rel"] > 1e-6)]
    for r in bad[: args.show]:
        print(f"  seed {r['seed']:5d} {r['kind']:6s} n={r['n']:4d} M={r['M']:3d} lam={r['lam']:.2e} "
              f"noise={r['noise']:.2f} clarabel={r['ref_status']} ours={r['status']} rel={r['rel']:+.1e} "
              f"winner_differs={r['winner_differs']} many_optima={r['many_optima']} it={r['iterations']}")


if __name__ == "__main__":
    main()

"""Spectrum, single-shot and DRAG pipelines: each whole `run` against the same
work written with NumPy/SciPy, on the same record, in one process.

Spectrum: 4 qubits of 1001-point sweeps, the route's settings (Gaussian
smoothing, AMPD, width-based confidence). Single shot: 20000 shots per state
(separation score, rotation, threshold, cumulative curves). DRAG: 41-point
scans (two degree-8 fits, dense grid, roots, crossing windows).

Run by hand: python bench/bench_spectrum.py [repeats]
"""
import contextlib
import io
import sys
import time
from pathlib import Path

import numpy as np
from scipy.ndimage import gaussian_filter

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from tests.drag import reference as drag_ref  # noqa: E402
from tests.fixtures.spectroscopy import drag_curves, iq_clouds, lorentz_spectrum, wrap  # noqa: E402
from tests.spectrum import reference as spectrum_ref  # noqa: E402
from vantrel.task.drag import DragFitPipeline  # noqa: E402
from vantrel.task.singleshot import ComplexSignalClassifyPipeline  # noqa: E402
from vantrel.task.spectrum import SpectrumPeakPipeline  # noqa: E402
from bench_s21 import best_of  # noqa: E402  (the script's folder is on the path)

ROUTE = dict(algorithm="ampd", sigma=1, mph=0.05, mpd=2, threshold=0.01, edge="both")


def ampd_numpy(data):
    """AMPD with one vectorised comparison per scale."""
    n = len(data)
    counts = []
    for k in range(1, n // 2 + 1):
        mid = data[k:n - k]
        counts.append(np.count_nonzero((mid > data[:n - 2 * k]) & (mid > data[2 * k:])))
    if not counts:
        return np.zeros(0, dtype=int)
    lam = int(np.argmax(counts)) + 1
    hits = np.zeros(n, dtype=np.int32)
    for k in range(1, lam + 1):
        mid = data[k:n - k]
        hits[k:n - k] += (mid > data[:n - 2 * k]) & (mid > data[2 * k:])
    return np.flatnonzero(hits == lam)


def spectrum_numpy(record):
    image = record.item()["image"]
    out = {"peaks_list": [], "confidences_list": [], "mean_cut_widths_list": []}
    for x, amp in image.values():
        smoothed = gaussian_filter(amp, sigma=1)
        idx = ampd_numpy(smoothed)
        conf, cuts = spectrum_ref.width_confidence(x, smoothed, list(idx))
        keep = [i for i, c in enumerate(conf) if c >= 0.1]
        out["peaks_list"].append([float(x[idx[i]]) for i in keep])
        out["confidences_list"].append([float(conf[i]) for i in keep])
        out["mean_cut_widths_list"].append([float(cuts[i]) for i in keep])
    return out


def singleshot_numpy(record):
    image = record.item()["image"]
    keys = ["sep_score_list", "threshold_list", "phi_list", "signal_list", "idle_list", "params_list",
            "std_list", "cdf_list"]
    out = {k: [] for k in keys}
    for s0, s1 in image.values():
        cov = (np.cov(np.vstack([s0.real, s0.imag])) + np.cov(np.vstack([s1.real, s1.imag]))) / 2
        m0, m1 = s0.mean(), s1.mean()
        delta = np.array([(m1 - m0).real, (m1 - m0).imag])
        score = 1 - np.exp(-np.sqrt(delta @ np.linalg.inv(cov) @ delta) / 5)
        phi = np.angle(m1 - m0)
        r0, r1 = s0 * np.exp(-1j * phi), s1 * np.exp(-1j * phi)
        a, b = np.sort(r0.real), np.sort(r1.real)
        values = np.unique(np.concatenate([a, b]))
        diff = np.searchsorted(a, values, side="right") / len(a) - np.searchsorted(b, values, side="right") / len(b)
        best = int(np.argmax(diff))
        upper = values[min(best + 1, len(values) - 1)]
        thr = values[best] + (upper - values[best]) / 2
        params = []
        for r in (r0, r1):
            c = np.cov(np.vstack([r.real, r.imag]), bias=True)
            w = np.linalg.eigvalsh(c)
            params.append([r.real.mean(), r.imag.mean(), np.sqrt(w[1]), np.sqrt(max(w[0], 0)),
                           np.sqrt(c[0, 0]), np.sqrt(c[1, 1]), 0.5 * np.arctan2(2 * c[0, 1], c[0, 0] - c[1, 1])])
        p = np.array(params)
        table = np.array([[p[0, 0], p[1, 0], p[0, 2], p[1, 2], p[0, 4], p[1, 4], p[0, 6]],
                          [p[0, 1], p[1, 1], p[0, 3], p[1, 3], p[0, 5], p[1, 5], p[1, 6]]])
        grid = np.linspace(values[0], values[-1], 201)
        f0 = np.searchsorted(a, grid, side="right") / len(a)
        f1 = np.searchsorted(b, grid, side="right") / len(b)
        out["sep_score_list"].append(float(score))
        out["threshold_list"].append(float(thr))
        out["phi_list"].append(float(phi))
        out["signal_list"].append([r0.real.tolist(), r1.real.tolist()])
        out["idle_list"].append([r0.imag.tolist(), r1.imag.tolist()])
        out["params_list"].append(table.tolist())
        out["std_list"].append([float(r0.real.std()), float(r1.real.std())])
        out["cdf_list"].append([grid.tolist(), f0.tolist(), f1.tolist(), (f0 - f1).tolist()])
    return out


def drag_numpy(record):
    image = record.item()["image"]
    out = {k: [] for k in ("x_pred_list", "y0_pred_list", "y1_pred_list", "intersections_list",
                           "intersections_confs_list")}
    for i, (x, (y0, y1)) in enumerate(image.values()):
        print("===============" + str(i) + "=================")
        grid = np.linspace(np.min(x), np.max(x), 1000)
        coefs, preds = [], []
        for y in (y0, y1):
            coef = np.polyfit(x, y, 8)
            print("params:  ", coef)
            drag_ref.fit_confidence(y, np.polyval(coef, x))
            coefs.append(coef)
            preds.append(np.polyval(coef, grid))
        # The crossings of the two fits just made, in the root finder's order.
        roots = np.roots(coefs[0] - coefs[1])
        xc = roots.real[(roots.imag == 0) & (np.min(x) <= roots.real) & (roots.real <= np.max(x))]
        out["x_pred_list"].append(grid.tolist())
        out["y0_pred_list"].append(preds[0].tolist())
        out["y1_pred_list"].append(preds[1].tolist())
        out["intersections_list"].append(np.column_stack([xc, np.polyval(coefs[0], xc)]).tolist())
        out["intersections_confs_list"].append([float(drag_ref.crossing_confidence(x, y0, y1, c)) for c in xc])
    return out


def by_crossing(result):
    """The DRAG result with each scan's crossings in ascending order: two root
    finders need not list the same roots in the same order."""
    result = dict(result)
    points, confs = [], []
    for p, c in zip(result["intersections_list"], result["intersections_confs_list"]):
        pairs = sorted(zip(p, c))
        points.append([q for q, _ in pairs])
        confs.append([d for _, d in pairs])
    result["intersections_list"], result["intersections_confs_list"] = points, confs
    return result


def same(a, b, rtol):
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k], rtol) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(u, v, rtol) for u, v in zip(a, b))
    return bool(np.isclose(a, b, rtol=rtol, atol=1e-9))


def main():
    repeat = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    spectra = {f"Q{i}": lorentz_spectrum(((4.9 + 0.05 * i, 1.0, 0.01), (5.1, 0.6, 0.02)), seed=i) for i in range(4)}
    shots = {"Q1": iq_clouds(0, 1.5 + 0.5j, sigma=0.4, n0=20000, n1=20000, relaxed=0.05, seed=1)}
    scans = {f"Q{i}": drag_curves((0.1 * i,), n=41, noise=0.01, seed=i) for i in range(4)}
    spectrum_rec, shots_rec, drag_rec = wrap(spectra), wrap(shots), wrap(scans)
    quiet = contextlib.redirect_stdout(io.StringIO())

    cases = [
        ("spectrum, 4 x 1001 points", lambda: SpectrumPeakPipeline(**ROUTE).run(spectrum_rec),
         lambda: spectrum_numpy(spectrum_rec), 1e-9),
        ("single shot, 2 x 20000 shots", lambda: ComplexSignalClassifyPipeline().run(shots_rec),
         lambda: singleshot_numpy(shots_rec), 1e-7),
        ("DRAG, 4 x 41 points", lambda: DragFitPipeline().run(drag_rec), lambda: drag_numpy(drag_rec), 1e-6),
    ]
    order = {"DRAG, 4 x 41 points": by_crossing}
    print(f"{'pipeline run':32s} {'ours':>10s} {'numpy/scipy':>12s} {'ratio':>7s}  results")
    with quiet:
        rows = []
        for name, ours, theirs, rtol in cases:
            norm = order.get(name, lambda r: r)
            agree = same(norm(ours()), norm(theirs()), rtol)
            t_ours, t_theirs = best_of([ours, theirs], repeat)
            rows.append((name, t_ours, t_theirs, agree))
    for name, t_ours, t_theirs, agree in rows:
        print(f"{name:32s} {t_ours * 1e3:9.3f}ms {t_theirs * 1e3:11.3f}ms {t_theirs / t_ours:6.1f}x  "
              f"{'agree' if agree else 'DIFFER'}")


if __name__ == "__main__":
    main()

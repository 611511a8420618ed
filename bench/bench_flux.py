"""Flux-sweep and 2-D spectrum classification: each pipeline's whole `run`
on a realistic map against the same steps written with NumPy/SciPy
(curve_fit with method "lm", polyfit, find_peaks, gaussian_filter; see
tests/s21vflux/reference.py), in one process, results compared, ratios
printed. Also one sine fit: the core's Levenberg-Marquardt against curve_fit.

Run by hand: python bench/bench_flux.py [repeats]
"""
import contextlib
import io
import sys
import time
import warnings
from pathlib import Path

import numpy as np
from scipy.optimize import curve_fit

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from tests.fixtures.flux import flux_map, record, spectrum_map  # noqa: E402
from tests.s21vflux import reference  # noqa: E402
from vantrel import _core  # noqa: E402
from vantrel.task.s21vflux import CurveClassifyPipeline  # noqa: E402
from vantrel.task.spectrum_2d import Spectrum2DPipeline  # noqa: E402


def best_of(fn, repeats):
    best = float("inf")
    for _ in range(repeats):
        t = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t)
    return best, out


def quiet(fn):
    def run():
        with contextlib.redirect_stdout(io.StringIO()):
            return fn()
    return run


def report(name, ours, theirs, same):
    print(f"{name:<44} ours {ours * 1e3:9.2f} ms   numpy/scipy {theirs * 1e3:9.2f} ms   "
          f"ratio {theirs / ours:6.1f}x   results agree: {same}")


def main(repeats=3):
    freq_hz, bias, s, _ = flux_map(n_bias=200, n_freq=400)
    rec = record({"Q1": [freq_hz, bias, s]})
    t_ours, out = best_of(quiet(lambda: CurveClassifyPipeline().run(rec)), repeats)
    t_ref, ref = best_of(lambda: reference.flux_sweep(freq_hz, bias, s), repeats)
    same = (ref[0] is not None) == bool(out["coscurves_list"][0]) and (
        ref[0] is None or np.allclose([p[1] for p in out["coscurves_list"][0][0]], ref[0], rtol=1e-9))
    report("s21vflux run, 200 bias x 400 frequencies", t_ours, t_ref, same)

    sm, volt, fq, _ = spectrum_map(n_volt=200, n_freq=400)
    rec2 = record({"Q1": [sm, volt, fq]})
    t_ours, out = best_of(quiet(lambda: Spectrum2DPipeline().run(rec2)), repeats)
    t_ref, ref = best_of(lambda: reference.spectrum_2d(volt, fq, np.abs(sm)), repeats)
    got = out["params"][0][0] if out["params"][0] else (out["lines_list"][0][0] if out["lines_list"][0] else [])
    same = ref[0] != "none" and np.allclose([p[1] for p in got], ref[1], rtol=1e-9)
    report("spectrum_2d run, 400 frequencies x 200 volts", t_ours, t_ref, same)

    x = np.linspace(-0.5, 0.5, 200)
    y = 5.05e9 + 0.04e9 * np.sin(6 * x + 0.3) + np.random.default_rng(0).normal(0, 1e6, x.size)
    p0 = [float(y.max()), 6.000000000000001, 0.0, 323.0]

    def scipy_fit():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return curve_fit(reference.sin_fit, x, y, p0=p0, method="lm", maxfev=5000)[0]

    t_ours, a = best_of(lambda: _core.flux.fit_sine_lm(x, y, p0, 5000), repeats * 10)
    t_ref, b = best_of(scipy_fit, repeats * 10)
    report("one sine fit (200 points), curve_fit 'lm'", t_ours, t_ref, bool(np.allclose(a, b, rtol=1e-8)))


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 3)

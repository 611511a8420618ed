"""The core's Levenberg-Marquardt and robust trust-region sine fits against
SciPy's curve_fit on the same data and starts, failures included."""
import warnings

import numpy as np
import pytest
from scipy.optimize import curve_fit

from vantrel import _core

from .reference import sin_fit


def _scipy_lm(x, y, p0, maxfev=5000):
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return curve_fit(sin_fit, x, y, p0=p0, method="lm", maxfev=maxfev)[0]
    except (RuntimeError, TypeError, ValueError):
        return None


def _traces(seed, count):
    rng = np.random.default_rng(seed)
    for k in range(count):
        x = np.linspace(-1, 1, int(rng.integers(20, 150)))
        y = (rng.uniform(1e7, 3e8) * np.sin(rng.uniform(0.5, 12) * x + rng.uniform(-3, 3)) + 5e9
             + rng.normal(0, 2e6, x.size))
        yield (y / 1e9 if k % 2 else y), x


def test_lm_lands_where_curve_fit_lands():
    """Same parameters from the same starts; with a tight evaluation cap the
    same fits run out of evaluations (the failure of an unfinished search)."""
    outcomes = {"fitted": 0, "failed": 0}
    for y, x in _traces(7, 24):
        for start, maxfev in ((1, 5000), (3, 5000), (6, 5000), (10, 5000), (100, 5000), (4, 60), (8, 60)):
            p0 = [float(y.max()), start + 1e-15, 0.0, 323.0]
            ref = _scipy_lm(x, y, p0, maxfev)
            got = _core.flux.fit_sine_lm(x, y, p0, maxfev)
            assert (got is None) == (ref is None), (p0, ref, got)
            if ref is not None:
                np.testing.assert_allclose(got, ref, rtol=1e-8, atol=1e-12 * np.abs(ref).max())
                outcomes["fitted"] += 1
            else:
                outcomes["failed"] += 1
    assert outcomes["fitted"] and outcomes["failed"]


@pytest.mark.parametrize("x, y, maxfev", [
    ([0.0, 1.0, 2.0], [1.0, 2.0, 3.0], 5000),                   # fewer points than parameters
    ([0.0, 1.0, 2.0, 3.0], [1.0, np.nan, 3.0, 4.0], 5000),      # non-finite data
    (np.linspace(0, 1, 50), 5e9 + np.sin(9 * np.linspace(0, 1, 50)), 12),  # evaluation cap
])
def test_lm_refuses_like_curve_fit(x, y, maxfev):
    assert _core.flux.fit_sine_lm(np.asarray(x, float), np.asarray(y, float), [3.0, 1.0, 0.0, 323.0], maxfev) is None


@pytest.mark.parametrize("loss", ["huber", "soft_l1", "cauchy", "arctan", "linear"])
def test_bounded_robust_fit_matches_curve_fit(loss):
    rng = np.random.default_rng(3)
    lower, upper = [0.0, 0.001, -np.pi, -2000], [2048, 1, np.pi, 2000]
    for f_scale in (1.0, 3.0):
        for _ in range(4):
            x = np.arange(0, 120, dtype=float)
            A, w, ph, off = rng.uniform(5, 40), rng.uniform(0.02, 0.3), rng.uniform(-2, 2), rng.uniform(20, 80)
            y = A * np.sin(w * x + ph) + off + rng.normal(0, 1, x.size)
            y[rng.integers(0, x.size, 5)] += 60  # outliers the robust losses discount
            p0 = [A * 1.2, w * 1.05, ph + 0.2, off - 3]
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                ref = curve_fit(sin_fit, x, y, p0=p0, bounds=(lower, upper), loss=loss, f_scale=f_scale,
                                maxfev=1000)[0]
            got = _core.flux.fit_sine_trf(x, y, p0, lower, upper, loss, f_scale, 1000)
            np.testing.assert_allclose(got, ref, rtol=2e-5, atol=1e-9)


def test_bounded_fit_refuses_a_start_outside_the_bounds():
    x = np.arange(10.0)
    assert _core.flux.fit_sine_trf(x, np.sin(x), [200, 2.0, 0, 256], [0.0, 0.001, -np.pi, -2000],
                                   [2048, 1, np.pi, 2000], "huber", 1.0, 1000) is None

"""The randomized-benchmarking model against SciPy's bounded least squares
from the same starts, its start estimate and its failures."""
import numpy as np
import pytest
from scipy import optimize

from tests.coherence.reference import guess_rb as reference_guess
from tests.fixtures.coherence import rb_scan
from vantrel.task.rb import optimize as rb_optimize
from vantrel.task.rb.optimize import RB_Fit
from vantrel.task.rb.rbfit import RBFit

BOUNDS = ([0, -np.inf, 0], [np.inf, np.inf, 1.1])


def scipy_fit(x, y, p0):
    return optimize.least_squares(lambda p: p[0] * p[2] ** x + p[1] - y, p0, bounds=BOUNDS, ftol=1e-10, xtol=1e-10)


@pytest.mark.parametrize("p, noise, n", [
    (0.95, 0.0, 50), (0.95, 0.01, 50), (0.98, 0.005, 60), (0.99, 0.003, 80), (0.999, 0.002, 100),
])
def test_against_scipy_least_squares(p, noise, n):
    x, y, truth = rb_scan(p, noise=noise, n=n, seed=int(p * 1000))
    fit = RB_Fit()
    start = fit.guess(x, y)
    np.testing.assert_allclose(start, reference_guess(x, y), rtol=1e-9)
    ours, model = fit.fitRB(x, y)
    theirs = scipy_fit(x, y, start)
    assert ours.cost == pytest.approx(theirs.cost, rel=1e-6, abs=1e-14)
    np.testing.assert_allclose(ours.x, theirs.x, rtol=1e-5, atol=1e-8)
    assert ours.x[2] == pytest.approx(p, abs=3e-3 if noise else 1e-8)
    np.testing.assert_allclose(model(x, ours.x), theirs.x[0] * theirs.x[2] ** x + theirs.x[1], rtol=1e-5)


def test_exact_decay():
    x = np.arange(1, 51)
    res, _ = RB_Fit().fitRB(x, 0.7 * 0.95**x + 0.25)
    np.testing.assert_allclose(res.x, [0.7, 0.25, 0.95], rtol=1e-8)


@pytest.mark.parametrize("x, y, expect", [
    # constant trace: every point selected, flat line: p = 1, A = 1e-10
    (np.arange(1.0, 11.0), np.full(10, 0.3), (1e-10, 0.3, 1.0)),
    # fewer than five points above 5 %: the line runs through all of them
    (np.arange(4.0), np.array([1.0, 0.0, 0.0, 0.0]), reference_guess(np.arange(4.0), np.array([1.0, 0, 0, 0]))),
    # rising trace: p clipped at 1.05; steep fall: p clipped at 1e-6
    (np.arange(10.0), 2.0 ** np.arange(10.0), (None, 1.0, 1.05)),
    (np.linspace(0, 0.1, 10), np.exp(-50 * np.linspace(0, 0.1, 10)), (1.0 - np.exp(-5.0), np.exp(-5.0), 1e-6)),
    # no line through an axis of zeros or one holding NaN: p falls back to 0.99
    (np.zeros(10), 0.5 * 0.9 ** np.arange(10.0) + 0.2, (0.5 * (1 - 0.9**9), 0.2 + 0.5 * 0.9**9, 0.99)),
    (np.where(np.arange(10) == 2, np.nan, np.arange(10.0)), 0.9 ** np.arange(10.0), (None, 0.9**9, 0.99)),
])
def test_start_estimate(x, y, expect):
    got = RB_Fit().guess(x, y)
    for g, e in zip(got, expect):
        if e is not None:
            assert g == pytest.approx(e, rel=1e-9, abs=1e-15)


def test_fixed_offset_and_ignored_amplitude():
    x, y, _ = rb_scan(0.97, offset=0.2)
    fixed = RB_Fit(B=0.0)
    assert fixed.guess(x, y)[1] == 0.0
    res, model = fixed.fitRB(x, y)
    np.testing.assert_allclose(model(x, [1.0, 123.0, 0.5]), 0.5**x)  # the second parameter has no say
    assert res.x[2] <= 1.1 and res.x[0] >= 0
    assert RB_Fit(A=5.0).fitRB(x, y)[0].x == pytest.approx(RB_Fit().fitRB(x, y)[0].x)


def test_residuals_model_minus_data_and_errors():
    fit = RB_Fit()
    x = np.arange(3.0)
    np.testing.assert_allclose(fit.err([1.0, 0.0, 0.5], x, np.zeros(3)), [1.0, 0.5, 0.25])
    assert fit.func_rb(2, [1.0, 1.0, 0.5]) == 1.25
    with pytest.raises(ValueError):
        fit.func_rb(x, [1.0, 0.5])
    with pytest.raises(ValueError):
        fit.guess([], [])
    with pytest.raises(ValueError):
        fit.fitRB(x, np.array([1.0, np.inf, 0.5]))


def test_fallback_start_when_the_estimate_overflows():
    # p clipped to 1e-6 at a large smallest x: A = inf, so the fit starts
    # from [0.5, mean(y), 0.98]; the problem is ill-conditioned, so the two
    # solvers only have to end at least as low as each other, not together.
    x = 100.0 + np.linspace(0, 0.1, 10)
    y = np.exp(-50 * (x - 100.0))
    assert not np.isfinite(RB_Fit().guess(x, y)[0])
    res, model = RB_Fit().fitRB(x, y)
    theirs = scipy_fit(x, y, [0.5, np.mean(y), 0.98])
    assert np.all(np.isfinite(res.x)) and res.cost <= theirs.cost * (1 + 1e-3)
    assert res.cost < 0.5 * np.sum((0.5 * 0.98**x + np.mean(y) - y) ** 2)


def test_replaced_methods_are_used():
    calls = []

    class Traced(RB_Fit):
        def err(self, paras, x, y):
            calls.append(1)
            return super().err(paras, x, y)

    fitter = RBFit()
    fitter.fitter = Traced()
    x, y, truth = rb_scan(0.98, noise=0.003)
    rec = fitter.fit_single_rb(x, y)
    assert calls and rec["params"] == pytest.approx(RBFit().fit_single_rb(x, y)["params"], rel=1e-6)
    assert rb_optimize.RB_Fit is RB_Fit and "RB_Fit" not in vars(__import__("vantrel.task.t1.optimize").task.t1.optimize)

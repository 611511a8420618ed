import numpy as np
import pytest
from scipy.optimize import minimize

from vantrel._core.optim import nelder_mead

from .conftest import decay_sse, quadratic, rosen


def _compare(ours, ref):
    np.testing.assert_allclose(ours["x"], ref.x, rtol=1e-6, atol=1e-12)
    assert ours["success"] == ref.success
    assert ours["status"] == ref.status
    assert ours["message"] == ref.message
    # Same arithmetic in the same order: the walks coincide step by step.
    assert (ours["nit"], ours["nfev"]) == (ref.nit, ref.nfev)
    assert ours["fun"] == pytest.approx(ref.fun, rel=1e-10, abs=1e-300)


@pytest.mark.parametrize("fun,dim", [(rosen, 2), (rosen, 5), (quadratic, 3), (quadratic, 8)])
def test_matches_scipy_from_generated_starts(fun, dim):
    rs = np.random.RandomState(dim)
    for _ in range(12):
        x0 = rs.uniform(-3, 3, dim)
        x0[rs.randint(dim)] = 0.0  # exercise the zero-entry simplex step
        _compare(nelder_mead(fun, x0), minimize(fun, x0, method="Nelder-Mead"))


def test_curve_fit_objective_with_extra_args(decay_trace):
    t, y = decay_trace
    for x0 in ([1.0, 20000.0, 0.0], [0.5, 50000.0, 0.1], [0.8, 10000.0, -0.2]):
        ours = nelder_mead(decay_sse, x0, args=(t, y))
        ref = minimize(decay_sse, x0, args=(t, y), method="Nelder-Mead")
        _compare(ours, ref)


@pytest.mark.parametrize(
    "options",
    [
        {"maxiter": 15},
        {"maxfev": 23},
        {"maxiter": 400, "maxfev": 40},
        {"xatol": 1e-8, "fatol": 1e-10},
        {"adaptive": True},
        {"initial_simplex": [[0.0, 0.0], [1.0, 0.0], [0.0, 2.0]]},
    ],
)
def test_options_match_scipy(options):
    x0 = [-1.2, 1.0]
    ours = nelder_mead(rosen, x0, **options)
    ref = minimize(rosen, x0, method="Nelder-Mead", options=options)
    _compare(ours, ref)
    np.testing.assert_array_equal(ours["final_simplex"][0], ref.final_simplex[0])


@pytest.mark.filterwarnings("ignore:Initial guess is not within")
def test_bounds_match_scipy():
    x0 = [3.0, -2.0]
    lower, upper = [0.0, -1.0], [0.8, 2.0]
    ours = nelder_mead(rosen, x0, lower=lower, upper=upper)
    ref = minimize(rosen, x0, method="Nelder-Mead", bounds=list(zip(lower, upper)))
    _compare(ours, ref)
    assert np.all(ours["x"] <= upper) and np.all(ours["x"] >= lower)


def test_nan_region_is_avoided_like_scipy():
    def f(x):
        return np.nan if x[0] > 1.0 else (x[0] - 2.0) ** 2 + x[1] ** 2

    ours = nelder_mead(f, [0.0, 0.5])
    ref = minimize(f, [0.0, 0.5], method="Nelder-Mead")
    _compare(ours, ref)
    assert ours["x"][0] <= 1.0


def test_objective_errors_propagate_unchanged():
    def boom(x):
        raise ZeroDivisionError("inside the objective")

    with pytest.raises(ZeroDivisionError, match="inside the objective"):
        nelder_mead(boom, [1.0, 2.0])
    with pytest.raises(ValueError, match="lower bounds is greater"):
        nelder_mead(rosen, [0.0, 0.0], lower=[1.0, 1.0], upper=[0.0, 2.0])

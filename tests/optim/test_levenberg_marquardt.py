"""The core's Levenberg-Marquardt solver against SciPy's leastsq, and the
robust losses of the trust-region solver against least_squares."""
import numpy as np
import pytest
from scipy.optimize import least_squares, leastsq

from vantrel import _core

T = np.linspace(0, 4, 40)
Y = 2.5 * np.exp(-0.8 * T) + 0.3 + 0.01 * np.sin(7 * T)


def decay(p):
    return p[0] * np.exp(-p[1] * T) + p[2] - Y


def rosenbrock(p):
    return np.array([10 * (p[1] - p[0] ** 2), 1 - p[0]])


@pytest.mark.parametrize("fun, x0, maxfev", [
    (decay, [1.0, 0.1, 0.0], 0), (decay, [10.0, 3.0, -2.0], 0), (rosenbrock, [-1.2, 1.0], 0),
    (rosenbrock, [-1.2, 1.0], 9), (decay, [1.0, 0.1, 0.0], 6)])
def test_matches_leastsq(fun, x0, maxfev):
    ref_x, _, info, _, ier = leastsq(fun, x0, full_output=True, maxfev=maxfev)
    ours = _core.optim.levenberg_marquardt(fun, x0, maxfev=maxfev)
    assert ours["info"] == ier and ours["success"] == (ier in (1, 2, 3, 4))
    assert ours["nfev"] == info["nfev"]
    np.testing.assert_allclose(ours["x"], ref_x, rtol=1e-10, atol=1e-14)


def test_fewer_residuals_than_parameters():
    with pytest.raises(TypeError):
        _core.optim.levenberg_marquardt(lambda p: np.array([p[0] + p[1]]), [1.0, 2.0])


@pytest.mark.parametrize("loss", ["huber", "soft_l1", "cauchy", "arctan"])
def test_robust_losses_match_least_squares(loss):
    y = Y.copy()
    y[[5, 17, 30]] += [2.0, -1.5, 3.0]

    def fun(p):
        return p[0] * np.exp(-p[1] * T) + p[2] - y

    for bounds in (None, ([0, 0, -1], [10, 5, 1])):
        kw = {} if bounds is None else {"bounds": bounds}
        ref = least_squares(fun, [1.0, 0.5, 0.0], loss=loss, f_scale=0.1, **kw)
        ours = _core.optim.least_squares(fun, [1.0, 0.5, 0.0], loss=loss, f_scale=0.1, **kw)
        np.testing.assert_allclose(ours["x"], ref.x, rtol=1e-6)
        assert ours["cost"] == pytest.approx(ref.cost, rel=1e-6)
        np.testing.assert_allclose(ours["fun"], ref.fun, rtol=1e-5, atol=1e-9)
    with pytest.raises(ValueError):
        _core.optim.least_squares(fun, [1.0, 0.5, 0.0], loss="absolute")

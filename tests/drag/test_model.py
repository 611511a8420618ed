"""The DRAG polynomial model and its kernels against NumPy."""
import numpy as np
import pytest

from vantrel import _core
from vantrel.base import CallClass
from vantrel.task.drag.polynomial_curve_model import PolynomialRegressionBasedOnPoly

from . import reference


def test_unfitted_model_and_explicit_coefficients():
    model = PolynomialRegressionBasedOnPoly()
    assert isinstance(model, CallClass) and model.params == [-1, -1, -1, -1]
    assert model(2) == -15.0
    grid = np.arange(6.0).reshape(2, 3)
    np.testing.assert_array_equal(model(grid), -(grid ** 3 + grid ** 2 + grid + 1))
    assert model.poly_fit(np.array([1.0, 2.0]), [2, 0, 1]).tolist() == [3.0, 9.0]


def test_fit_mse_divides_by_the_number_of_points(capsys):
    model = PolynomialRegressionBasedOnPoly(degree=1)
    mse, params = model.fit([[0, 0], [1, 1], [2, 0], [3, 1, "extra"]])
    np.testing.assert_allclose(params, [0.2, 0.2], atol=1e-15)
    assert mse == pytest.approx(0.2, rel=1e-12) and params is model.params
    printed = capsys.readouterr().out
    assert printed.startswith("params:   [") and printed.endswith("]\n")
    np.testing.assert_allclose(np.array(printed[11:-2].split(), dtype=float), params, rtol=1e-8)
    second = model.fit([[0, 1], [1, 3]])[1]
    assert params is not second and params[0] == pytest.approx(0.2)


def test_fit_of_a_lower_degree_polynomial_pads_with_zeros():
    x = np.linspace(-1, 2, 15)
    mse, params = PolynomialRegressionBasedOnPoly(degree=4).fit(np.column_stack([x, 3 * x ** 2 - x + 0.5]).tolist())
    assert mse < 1e-28
    np.testing.assert_allclose(params, [0, 0, 3, -1, 0.5], atol=1e-12)


@pytest.mark.parametrize("seed", range(4))
def test_kernels_match_numpy(seed):
    rng = np.random.default_rng(seed)
    n = [9, 20, 41, 200][seed]
    x = np.sort(rng.uniform(-3, 5, n))
    y = np.sin(x) + 0.1 * rng.standard_normal(n)
    coef = _core.linalg.polyfit(x, y, 8)[0]
    np.testing.assert_allclose(coef, np.polyfit(x, y, 8), rtol=1e-6, atol=1e-9)
    f = np.polyval(coef, x)
    assert _core.spectroscopy.fit_confidence(y, f) == reference.fit_confidence(y, f)
    roots = _core.linalg.polyroots(coef)
    expected = np.roots(coef)
    assert sorted(roots, key=lambda z: (z.real, z.imag)) == pytest.approx(
        sorted(expected, key=lambda z: (z.real, z.imag)), rel=1e-8, abs=1e-8)
    for xc in (x[0], x[n // 2], x[-1] + 1, (x[1] + x[2]) / 2):
        assert _core.spectroscopy.crossing_confidence(x, y, -y, xc) == pytest.approx(
            reference.crossing_confidence(x, y, -y, xc), rel=1e-9, abs=1e-300)


@pytest.mark.parametrize("n,closest,expected", [(100, 50, (25, 75)), (100, 3, (0, 50)), (100, 97, (50, 100)),
                                                (10, 5, (3, 7))])
def test_crossing_window(n, closest, expected):
    x = np.arange(float(n))
    assert reference.window(n, closest) == expected
    assert _core.spectroscopy.crossing_window(x, closest + 0.4) == expected
    # A window of straight lines falling and rising scores 1 wherever it lies.
    assert _core.spectroscopy.crossing_confidence(x, -x, x, closest) == pytest.approx(1.0, rel=1e-12)


def test_fit_confidence_of_a_constant_curve():
    assert np.isnan(_core.spectroscopy.fit_confidence(np.ones(3), np.array([1.0, 1.5, 2.0])))
    assert _core.spectroscopy.fit_confidence(np.ones(3), np.full(3, 2.0)) <= 0.2

"""Curve models of both packages: defaults, fits, losses, printed lines."""
import contextlib
import io

import numpy as np
import pytest

from vantrel.base import CallClass
from vantrel.task.s21vflux import cos_curve_loop_model as flux_loop
from vantrel.task.s21vflux import cos_curve_model as flux_cos
from vantrel.task.s21vflux import polynomial_curve_model as flux_line
from vantrel.task.spectrum_2d import cos_curve_loop_model as spec_loop
from vantrel.task.spectrum_2d import cos_curve_model as spectrum_cos
from vantrel.task.spectrum_2d import polynomial_curve_model as spec_line

from . import reference

SINE_CLASSES = [flux_cos.CosinRegressionBasedOnPoly, flux_cos.CosinRegression,
                spectrum_cos.CosinRegressionBasedOnPoly, spectrum_cos.CosinRegression]


def _sine_points(n=60, A=3e8, freq=4.0, phi=0.4, offset=5e9, noise=1e6, seed=0):
    rng = np.random.default_rng(seed)
    x = np.linspace(-1, 1, n)
    y = A * np.sin(freq * x + phi) + offset + rng.normal(0, noise, n)
    return [[float(a), float(b)] for a, b in zip(x, y)]


@pytest.mark.parametrize("cls", SINE_CLASSES)
def test_sine_model_defaults(cls):
    m = cls()
    assert isinstance(m, CallClass)
    assert m.coeffs == [200, 0.02, 0, 256]
    assert m.lower_bounds == [0.0, 0.001, -np.pi, -2000] and m.upper_bounds == [2048, 1, np.pi, 2000]
    assert m.loss == "huber"
    assert m(0) == 256.0
    np.testing.assert_allclose(m(np.array([[0.0, 10.0]])), [[256.0, 200 * np.sin(0.2) + 256]], rtol=1e-15)


def test_flux_sine_fit_prints_and_drops_the_largest_residuals(capsys):
    pts = _sine_points()
    m = flux_cos.CosinRegressionBasedOnPoly(4.0)
    loss = m.fit(pts)
    out = capsys.readouterr().out.splitlines()
    assert out[0] == repr(max(p[1] for p in pts))
    assert out[1].startswith("residuals   [") and len(out) == 2
    y = np.array([p[1] for p in pts])
    r = (y - m(np.array([p[0] for p in pts]))) ** 2
    kept = r[r != r.max()]
    assert loss == pytest.approx(kept.mean(), rel=1e-12)
    assert m.coeffs[1] == pytest.approx(4.0, rel=1e-2)


def test_spectrum_sine_fit_is_silent_and_takes_the_plain_mean(capsys):
    pts = _sine_points()
    m = spectrum_cos.CosinRegressionBasedOnPoly(4.0)
    loss = m.fit(pts)
    assert capsys.readouterr().out == ""
    y = np.array([p[1] for p in pts])
    assert loss == pytest.approx(np.mean((y - m(np.array([p[0] for p in pts]))) ** 2), rel=1e-12)


@pytest.mark.parametrize("module, expected", [
    # Three points: refused; loss of the unchanged model (flux: without the largest residual).
    (flux_cos, "flux"), (spectrum_cos, "spectrum_2d")])
def test_refused_fit_keeps_coefficients(module, expected, capsys):
    m = module.CosinRegressionBasedOnPoly()
    pts = [[0.0, 256.0], [1.0, 260.0], [2.0, 250.0]]
    loss = m.fit(pts)
    assert m.coeffs == [200, 0.02, 0, 256]
    r = [(y - (200 * np.sin(0.02 * x) + 256)) ** 2 for x, y in pts]
    out = capsys.readouterr().out.splitlines()
    assert "curve_fit failed, use default coeffs." in out
    if expected == "flux":
        assert out[0] == "260.0" and out[-1].startswith("residuals")
        assert loss == pytest.approx(np.mean([v for v in r if v != max(r)]))
    else:
        assert out == ["curve_fit failed, use default coeffs."]
        assert loss == pytest.approx(np.mean(r))


def test_empty_and_single_point_lists(capsys):
    with pytest.raises(ValueError):
        flux_cos.CosinRegressionBasedOnPoly().fit([])
    assert np.isnan(spectrum_cos.CosinRegressionBasedOnPoly().fit([]))
    # One point: nothing is left once its residual is dropped, which counts as a perfect fit.
    assert flux_cos.CosinRegressionBasedOnPoly().fit([[1.0, 7.0]]) == 0.0
    assert spectrum_cos.CosinRegressionBasedOnPoly().fit([[0.0, 250.0]]) == pytest.approx(36.0)


def test_second_fit_restarts_from_the_fixed_start():
    m = flux_cos.CosinRegressionBasedOnPoly(4.0)
    m.fit(_sine_points())
    first = np.array(m.coeffs)
    m.fit(_sine_points())
    np.testing.assert_array_equal(m.coeffs, first)


class _Tensor:
    def __init__(self, a):
        self._a = np.asarray(a)
        self.shape = self._a.shape

    def numpy(self):
        return self._a


def test_map_sine_fit_on_nonzero_cells(capsys):
    cols = np.arange(100)
    rows = np.round(20 * np.sin(0.1 * cols + 0.5) + 40).astype(int)
    grid = np.zeros((80, 100))
    grid[rows, cols] = 1
    m = spectrum_cos.CosinRegression(freq=0.09, min_freq=0.01, max_freq=0.5)
    m.coeffs = [15, 0.09, 0.3, 35]
    loss = m.fit(_Tensor(grid))
    assert capsys.readouterr().out == ""
    np.testing.assert_allclose(m.coeffs, [20, 0.1, 0.5, 40], rtol=0.05)
    assert loss < 0.5
    # A start outside the bounds, an empty map: the fit fails and the coefficients stay.
    bad = flux_cos.CosinRegression(freq=2.0)
    assert bad.fit(_Tensor(grid)) > 0 and bad.coeffs == [200, 2.0, 0, 256]
    assert np.isnan(bad.fit(_Tensor(np.zeros((3, 3)))))
    assert capsys.readouterr().out.count("curve_fit failed, use default coeffs.") == 2
    with pytest.raises(AttributeError):
        bad.fit(np.zeros((3, 3)))


@pytest.mark.parametrize("module", [flux_loop, spec_loop])
def test_loop_model_builds_one_sub_model_per_interval(module):
    m = module.CosinRegressionLoop()
    assert len(m.model_list) == 7
    assert [s.freq for s in m.model_list] == [e + 1e-15 for e in [0.0001, 0.001, 0.01, 0.03, 0.05, 0.07, 0.1]]
    assert [s.upper_bounds[1] for s in m.model_list] == [0.001, 0.01, 0.03, 0.05, 0.07, 0.1, 1]
    assert m.coeffs == [200, 0.0001 + 1e-15, 0, 256]
    assert type(m.model_list[0]).__module__ == module.__name__.replace("cos_curve_loop_model", "cos_curve_model")
    with pytest.raises(IndexError):
        module.CosinRegressionLoop([1.0])


def test_loop_model_keeps_the_best_fitted_sub_model(capsys):
    pts = _sine_points(freq=6.0)
    m = flux_loop.CosinRegressionLoop([1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 100, 200])
    loss = m.fit(pts)
    out = capsys.readouterr().out.splitlines()
    assert out.count("-----") == 11 and sum(line.startswith("loss: ") for line in out) == 11
    losses = [float(line.split(": ")[1]) for line in out if line.startswith("loss: ")]
    assert loss == min(losses) and m.best_model is m.model_list[losses.index(loss)]
    assert m.coeffs is m.best_model.coeffs
    x = np.array([p[0] for p in pts])
    np.testing.assert_array_equal(m(x), m.best_model(x))


@pytest.mark.parametrize("module", [flux_loop, spec_loop])
def test_loop_model_scores_failed_sub_models_with_their_kept_coefficients(module, capsys):
    m = module.CosinRegressionLoop([1, 2, 3])
    # Three points cannot be fitted: each sub-model keeps its start values and is
    # scored with them. The points lie near the second one's start curve.
    x = np.array([0.0, 1.0, 2.0])
    y = 200 * np.sin((2 + 1e-15) * x) + 256 + np.array([1.0, -2.0, 3.0])
    loss = m.fit(np.column_stack([x, y]).tolist())
    assert capsys.readouterr().out.count("curve_fit failed") == 2
    assert m.best_model is m.model_list[1] and m.coeffs is m.model_list[1].coeffs
    assert m.model_list[1].coeffs == [200, 2 + 1e-15, 0, 256]
    np.testing.assert_allclose(m(x), y - [1.0, -2.0, 3.0], rtol=1e-15)
    # Squared residuals 1, 4, 9: the flux-sweep loss drops the 9.
    assert loss == pytest.approx(2.5 if module is flux_loop else 14 / 3, rel=1e-9)


def test_loop_model_keeps_a_failed_sub_models_earlier_fit():
    """A sub-model that fails on a point list is scored, and if selected
    evaluated, with the coefficients of its own last successful fit: the loop
    selects as the reference rendition of the search does, on every list."""
    m = flux_loop.CosinRegressionLoop([1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 100, 200])
    states = reference.new_states()
    good = _sine_points(freq=6.0)
    few = [p[:] for p in good[25:28]]  # three points: every fit is refused
    for pts in (good, few, few, good[::2], few):
        x, y = [p[0] for p in pts], [p[1] for p in pts]
        best, ref_loss = reference.loop_fit(x, y, states, True)
        with contextlib.redirect_stdout(io.StringIO()):
            loss = m.fit(pts)
        assert loss == pytest.approx(ref_loss, rel=1e-9) and np.isfinite(loss)
        assert m.best_model is m.model_list[best]
        np.testing.assert_allclose(m(np.array(x)), reference.sin_fit(np.array(x), *states[best]), rtol=1e-9)


@pytest.mark.parametrize("module", [flux_line, spec_line])
def test_line_model(module, capsys):
    m = module.PolynomialRegressionBasedOnPoly()
    assert isinstance(m, CallClass) and m.coeffs == [-1, -1] and m(2) == -3
    pts = [[0, 0], [1, 1], [2, 0], [3, 1]]
    loss = m.fit(pts)
    np.testing.assert_allclose(m.coeffs, [0.2, 0.2], atol=1e-12)
    r = (np.array([0, 1, 0, 1]) - m(np.arange(4))) ** 2
    if module is flux_line:
        assert loss == pytest.approx(r[r != r.max()].mean(), rel=1e-12)
        assert capsys.readouterr().out.startswith("residuals   [")
    else:
        assert loss == pytest.approx(0.2, rel=1e-12)
        assert capsys.readouterr().out == ""
    with pytest.raises(TypeError):
        m.fit([])
    # Another degree keeps its coefficients but can be neither fitted nor evaluated.
    wide = module.PolynomialRegressionBasedOnPoly(degree=2)
    with pytest.raises(TypeError):
        wide.fit([[0, 1], [1, 3], [2, 4]])
    np.testing.assert_allclose(wide.coeffs, [-0.5, 2.5, 1.0], atol=1e-12)
    with pytest.raises(TypeError):
        wide(1.0)
    # Two points: an exact line, whose equal residuals count as a perfect fit.
    assert m.fit([[0, 1], [1, 3]]) == pytest.approx(0.0, abs=1e-20)
    np.testing.assert_allclose(m(np.array([2.0])), [5.0])

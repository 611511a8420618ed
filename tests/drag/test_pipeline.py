"""The DRAG pipeline on curve pairs crossing once, twice or never."""
import json

import numpy as np
import pytest

from tests.fixtures.spectroscopy import wrap
from vantrel.task.drag import DragFitPipeline

from . import reference

KEYS = ["x_pred_list", "y0_pred_list", "y1_pred_list", "intersections_list", "intersections_confs_list"]


def lines(n=41, at=0.2):
    """A falling and a rising straight line crossing at `at`."""
    x = np.linspace(-1, 1, n)
    return x, np.vstack([-(x - at), x - at])


def waves(n=61):
    """Two curves crossing twice, inside the scan."""
    x = np.linspace(-1, 1, n)
    return x, np.vstack([np.cos(2 * x), 0.8 + 0.1 * x])


def test_crossings_once_and_twice_match_numpy(capsys):
    record = wrap({"Q1": lines(), "Q2": waves(), "Q3": (np.linspace(0, 1, 30), np.vstack([np.ones(30), np.zeros(30)]))})
    result = DragFitPipeline().run(record)
    assert list(result) == KEYS
    json.dumps(result, allow_nan=False)
    (p1, p2, p3), (c1, c2, c3) = result["intersections_list"], result["intersections_confs_list"]
    assert p1 == [pytest.approx([0.2, 0.0], abs=1e-9)] and c1 == [pytest.approx(1.0, rel=1e-9)]
    assert p3 == [] and c3 == []
    for (x, ys), points, confs in ((lines(), p1, c1), (waves(), p2, c2)):
        expected = reference.crossings(x, ys[0], ys[1])
        got = sorted((p[0], p[1], c) for p, c in zip(points, confs))
        np.testing.assert_allclose(np.array(got), np.array(expected, dtype=float), rtol=1e-7, atol=1e-9)
    assert len(p2) == 2
    for key in KEYS[:3]:
        assert all(len(v) == 1000 and all(type(e) is float for e in v) for v in result[key])
    out = [line for line in capsys.readouterr().out.splitlines() if line[:1] in "=p"]
    header = "=" * 15 + "{}" + "=" * 17
    assert [line[:10] for line in out] == [header.format(0)[:10], "params:   ", "params:   "] * 3
    assert [line for line in out if line[0] == "="] == [header.format(i) for i in range(3)]


def test_grid_spans_unsorted_short_scans():
    x, ys = lines(n=12)
    order = np.random.default_rng(0).permutation(12)
    result = DragFitPipeline().run(wrap({"Q": (x[order], ys[:, order])}))
    grid = result["x_pred_list"][0]
    assert len(grid) == 1000 and grid[0] == -1.0 and grid[-1] == 1.0
    assert result["intersections_list"][0] == [pytest.approx([0.2, 0.0], abs=1e-6)]


def test_identical_curves_and_too_few_samples():
    x = np.linspace(0, 1, 20)
    same = DragFitPipeline().run(wrap({"Q": (x, np.vstack([x ** 2, x ** 2]))}))
    assert same["intersections_list"] == [[]]
    # Three samples and a crossing: the crossing is reported with confidence 0.
    x3, ys3 = lines(n=3, at=0.1)
    few = DragFitPipeline().run(wrap({"Q": (x3, ys3)}))
    assert len(few["intersections_list"][0]) == 1 and few["intersections_confs_list"] == [[0.0]]


def test_single_mode_and_empty_records(capsys):
    single = DragFitPipeline().run(wrap({"Q": lines()}), single=True)
    assert list(single) == ["x_pred", "y0_pred", "y1_pred", "y0_loss", "y1_loss", "y0_confidence",
                            "y1_confidence", "intersections", "intersections_confs"]
    assert single["y0_confidence"] == 1.0 and single["y0_loss"] < 1e-25
    with pytest.raises(ValueError, match="one qubit"):
        DragFitPipeline().run(wrap({"Q": lines(), "R": lines()}), single=True)
    capsys.readouterr()
    assert DragFitPipeline().run(wrap({})) == {k: [] for k in KEYS}
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("record,error,message", [
    ({"image": {"Q": lines()}}, AttributeError, None),                       # bare mapping
    (np.array({"picture": {}}), KeyError, None),
    (wrap({"Q": [np.arange(3.0)]}), IndexError, None),
    (wrap({"Q": [list(range(5)), np.zeros((2, 5))]}), AttributeError, None),  # plain list axis
    (wrap({"Q": [np.arange(5.0), np.zeros((2, 4))]}), ValueError, "same length"),
    (wrap({"Q": [np.zeros(0), np.zeros((2, 0))]}), TypeError, None),
    (wrap({"Q": [np.array([0, 1, np.nan, 3]), np.zeros((2, 4))]}), ValueError, "curves must be finite"),
    (wrap({"Q": [lines()[0], lines()[1] * [[1], [np.inf]]]}), ValueError, "curves must be finite"),
    (wrap({"Q": [np.zeros((2, 5)), np.zeros((2, 2, 5))]}), ValueError, "one-dimensional"),
])
def test_malformed_records_fail(record, error, message):
    with pytest.raises(error, match=message):
        DragFitPipeline().run(record)


def test_helpers():
    pipe = DragFitPipeline()
    xn, yn = pipe.normalize_data([1, 2, 3], [5, 5, 5])
    assert xn.tolist() == [0.0, 0.5, 1.0] and yn.tolist() == [0.0, 0.0, 0.0]
    assert pipe.calculate_slope_angle([1.0, 0.0]) == pytest.approx(45.0)


def test_replaced_steps_are_called_and_agree_with_the_fused_path(monkeypatch, capsys):
    from vantrel.task.drag import polynomial_curve_model as pcm

    record = wrap({"Q1": lines(), "Q2": waves()})
    fused = DragFitPipeline().run(record, single=False)

    calls = []

    class Traced(DragFitPipeline):
        def normalize_data(self, x_data, y_data):
            calls.append("normalize")
            return super().normalize_data(x_data, y_data)

    assert _close(Traced().run(record), fused)
    assert "normalize" in calls

    class Model(pcm.PolynomialRegressionBasedOnPoly):
        def fit(self, polypoint):
            calls.append("fit")
            return super().fit(polypoint)

    monkeypatch.setattr(pcm, "PolynomialRegressionBasedOnPoly", Model)
    assert _close(DragFitPipeline().run(record), fused) and "fit" in calls

    class Flat(DragFitPipeline):
        def calculate_slope_angle(self, params):
            return 0.0

    monkeypatch.undo()
    flat = Flat().run(record)["intersections_confs_list"]
    assert flat[0] == [pytest.approx(np.exp(-2 * 45 ** 2 / 200))]


def _close(a, b):
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(_close(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(_close(u, v) for u, v in zip(a, b))
    return a == pytest.approx(b, rel=1e-9, abs=1e-12)

"""The flux-sweep pipeline end to end on synthetic maps."""
import json

import numpy as np
import pytest

from tests.fixtures.flux import flux_map, record
from vantrel.task.s21vflux import CurveClassifyPipeline

from . import reference

KEYS = ["coscurves_list", "cosconfs_list", "lines_list", "lineconfs_list"]


def _run(image, capsys=None):
    out = CurveClassifyPipeline().run(record(image))
    json.dumps(out, allow_nan=False)
    return out


@pytest.mark.parametrize("options", [
    {}, {"descending_freq": True}, {"descending_bias": True}, {"arc": False}, {"line_at": None, "seed": 3}])
def test_finds_what_the_library_rendition_finds(options, capsys):
    freq_hz, bias, s, arc_hz = flux_map(n_bias=60, n_freq=160, **options)
    out = _run({"Q1": [freq_hz, bias, s]})
    assert list(out) == KEYS
    arc, arc_conf, line_cols, line_confs = reference.flux_sweep(freq_hz, bias, s)
    if arc is None:
        assert out["coscurves_list"] == [[]] and out["cosconfs_list"] == [[]]
    else:
        [[curve]], [[conf]] = out["coscurves_list"], out["cosconfs_list"]
        assert [p[0] for p in curve] == bias.tolist()
        np.testing.assert_allclose([p[1] for p in curve], arc, rtol=1e-9)
        assert conf == pytest.approx(arc_conf, rel=1e-12)
        assert np.abs(np.array([p[1] for p in curve]) - arc_hz).max() < 3e6
    assert [line[0][1] for line in out["lines_list"][0]] == [freq_hz[c] for c in line_cols]
    assert out["lineconfs_list"][0] == pytest.approx(line_confs, rel=1e-12)
    # The synthetic maps: an arc unless it was left out, a line where one was put.
    assert (arc is not None) == options.get("arc", True)
    near_line = [c for c in line_cols if abs(freq_hz[c] - 4.9e9) < 3e6]
    assert len(near_line) == (0 if "line_at" in options else 1)


def test_diagnostics_in_order(capsys):
    header = "===============min 曲线: 方差, cos line 拟合误差========================"
    # Without an arc the smoothed map is searched too: twice ten band reports.
    _run({"Q1": list(flux_map(n_bias=40, n_freq=120, arc=False)[:3])})
    assert capsys.readouterr().out.splitlines().count(header) == 20
    freq_hz, bias, s, _ = flux_map(n_bias=40, n_freq=120)
    _run({"Q1": [freq_hz, bias, s]})
    lines = capsys.readouterr().out.splitlines()
    assert lines.count(header) == 10 and lines.count("-----") == 110
    first_band = lines[:lines.index(header) + 3]
    assert first_band[0] == repr(float(freq_hz.max())) or float(first_band[0]) <= freq_hz.max()
    assert first_band[-1].startswith("cos loss: ") and first_band[-4].startswith("residuals   [")
    last_cos = max(i for i, line in enumerate(lines) if line.startswith("cos loss: "))
    # Then the dip finder's lines (six numbers each) and the arc's middle point.
    tail = lines[last_cos + 1:]
    assert all(len(line.split()) == 6 for line in tail[:-1]) and len(tail[-1].split()) == 2


def test_qubit_order_integer_axes_and_extra_arguments(capsys):
    freq_hz, bias, s, _ = flux_map(n_bias=40, n_freq=120)
    flat = np.ones_like(s)
    image = {"Zq": [freq_hz.astype(np.int64), np.arange(40), s], "Aq": [freq_hz, bias, flat, "ignored"]}
    out = CurveClassifyPipeline().run(record(image), False, "extra", key="word")
    assert [len(v) for v in out.values()] == [2, 2, 2, 2]
    [arc] = out["coscurves_list"][0]
    assert all(isinstance(p[0], int) for p in arc)
    assert all(isinstance(line[0][1], int) for line in out["lines_list"][0])
    assert [out[k][1] for k in KEYS] == [[], [], [], []]
    assert CurveClassifyPipeline().run(record({})) == {k: [] for k in KEYS}


def test_sparse_frequency_axis_skips_empty_bands(capsys):
    # Three columns: some bands select none; they are skipped, and the row is too short for dips.
    s = np.random.default_rng(0).normal(size=(30, 3))
    assert _run({"Q1": [np.array([4.9e9, 5.0e9, 5.1e9]), np.linspace(0, 1, 30), s]}) == {k: [[]] for k in KEYS}


@pytest.mark.parametrize("data, error", [
    ({"image": {}}, AttributeError),                                            # a bare mapping
    (record({"Q1": [np.arange(5.0), np.arange(4.0)]}), IndexError),             # entry too short
    (record({"Q1": [np.arange(5.0), np.arange(4.0), np.zeros((4, 6))]}), IndexError),  # width != axis
    (record({"Q1": [np.array([]), np.arange(4.0), np.zeros((4, 0))]}), ValueError),     # empty axis
    (record({"Q1": [np.array([5e9]), np.array([0.0]), np.ones((1, 1))]}), ValueError),  # no line through x = 0 only
])
def test_malformed_records_fail(data, error, capsys):
    with pytest.raises(error):
        CurveClassifyPipeline().run(data)


def test_single_mode_analyses_the_first_qubit(capsys):
    freq_hz, bias, s, _ = flux_map(n_bias=40, n_freq=120)
    one = CurveClassifyPipeline().run(record({"Q1": [freq_hz, bias, s]}), single=True)
    assert list(one) == ["coscurves", "cosconfs", "lines", "lineconfs"] and len(one["coscurves"]) == 1

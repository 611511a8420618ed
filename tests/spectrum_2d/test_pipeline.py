"""The 2-D spectrum pipeline end to end on synthetic maps."""
import json

import numpy as np
import pytest

from tests.fixtures.flux import record, spectrum_map
from tests.s21vflux import reference
from vantrel import _core
from vantrel.task.spectrum_2d import Spectrum2DPipeline

KEYS = ["params", "confs", "coscompress_list", "lines_list", "lineconfs_list"]


def _run(image):
    out = Spectrum2DPipeline().run(record(image))
    json.dumps(out, allow_nan=False)
    return out


@pytest.mark.parametrize("options, kind", [
    ({}, "arc"), ({"descending_freq": True}, "arc"), ({"complex_map": True}, "arc"),
    ({"kind": "line", "n_freq": 2001}, "line"), ({"kind": "none"}, "none")])
def test_classifies_like_the_library_rendition(options, kind, capsys):
    s, volt, freq_hz, curve = spectrum_map(**options)
    out = _run({"Q1": [s, volt, freq_hz]})
    assert list(out) == KEYS
    ref_kind, ref_curve, ref_conf, ref_compress = reference.spectrum_2d(volt, freq_hz, np.abs(s))
    assert ref_kind == kind
    if kind == "none":
        assert out == {k: [[]] for k in KEYS}
        return
    curves, confs = (out["params"], out["confs"]) if kind == "arc" else (out["lines_list"], out["lineconfs_list"])
    [[points]], [[conf]] = curves, confs
    assert [p[0] for p in points] == volt.tolist()
    np.testing.assert_allclose([p[1] for p in points], ref_curve, rtol=1e-9)
    assert np.abs(np.array([p[1] for p in points]) - curve).max() < 3e7
    assert conf == pytest.approx(ref_conf, rel=1e-12)
    if kind == "arc":
        assert out["coscompress_list"] == [[pytest.approx(ref_compress, rel=1e-12)]] and out["lines_list"] == [[]]
    else:
        assert 0.8579 < conf < 0.8582 and out["params"] == out["coscompress_list"] == [[]]


def test_negated_map_and_extra_element_give_the_same_result(capsys):
    s, volt, freq_hz, _ = spectrum_map(seed=2)
    a = _run({"Q1": [s, volt, freq_hz]})
    b = _run({"Q1": [-s, volt, freq_hz, "ignored"]})
    assert a == b


def test_second_pass_prints_ten_band_reports(capsys):
    s, volt, freq_hz, _ = spectrum_map(kind="none", seed=5)
    _run({"Q1": [s, volt, freq_hz]})
    out = capsys.readouterr().out.splitlines()
    header = "===============min 曲线: 方差, cos line 拟合误差========================"
    assert out.count(header) == 10
    assert all(len(out[i + 1].split()) == 3 for i, line in enumerate(out) if line == header)


def test_two_qubits_in_record_order(capsys):
    s, volt, freq_hz, _ = spectrum_map()
    flat, _, _, _ = spectrum_map(kind="none", seed=1)
    out = Spectrum2DPipeline().run(record({"B": [flat, volt, freq_hz], "A": [s, volt, freq_hz]}), False, 1, x=2)
    assert out["params"][0] == [] and len(out["params"][1]) == 1
    assert Spectrum2DPipeline().run(record({})) == {k: [] for k in KEYS}


def test_sparse_frequency_axis_skips_empty_bands(capsys):
    # Three frequencies 1.5 GHz apart: most bands select no row and are skipped.
    s = np.random.default_rng(0).normal(size=(3, 30))
    out = _run({"Q1": [s, np.linspace(-1, 1, 30), np.array([4.0e9, 5.5e9, 7.0e9])]})
    assert list(out) == KEYS and all(len(v) == 1 for v in out.values())


def test_single_mode_analyses_the_first_qubit(capsys):
    s, volt, freq_hz, _ = spectrum_map()
    coslines, cosconfs, coscompress, lines, lineconfs = Spectrum2DPipeline().run(
        record({"Q1": [s, volt, freq_hz]}), single=True)
    assert len(coslines) == len(cosconfs) == len(coscompress) == 1 and lines == lineconfs == []


@pytest.mark.parametrize("steps, compress", [
    ([0.005, 0.002, 0.02, 0.001, 0.003, 0.004], 2 / 6), ([0.5], 0.0), ([], 0.0)])
def test_compress(steps, compress):
    y = np.concatenate([[0.0], np.cumsum(steps)]) if steps else np.array([1.0])
    assert _core.flux.trace_compress(y, 1.0) == pytest.approx(compress)


@pytest.mark.parametrize("loss, conf", [
    (0, 0.8581489350995122), (0.005, 0.6899744811276125), (0.01, 0.45016600268752205),
    (0.02, 0.0997504891196852), (1e10, 0.0)])
def test_confidence(loss, conf):
    assert _core.flux.loss_confidence(loss) == pytest.approx(conf, rel=1e-15, abs=0)


@pytest.mark.parametrize("data, error", [
    ({"image": {}}, AttributeError),
    (record({"Q1": [np.zeros((4, 5)), np.arange(5.0)]}), IndexError),
    (record({"Q1": [np.zeros((4, 5)), np.arange(5.0), np.arange(3.0)]}), IndexError),   # rows != frequencies
    (record({"Q1": [np.zeros((3, 0)), np.array([]), np.arange(3.0) * 1e9]}), TypeError),  # no voltage values
    (record({"Q1": [np.ones((3, 4)), np.array([0, 1, 2, np.inf]), np.arange(3.0) * 1e9]}), ValueError),  # no line
    (record({"Q1": [np.ones((3, 1)), np.array([0.0]), np.arange(3.0) * 1e9]}), ValueError),  # one voltage, at 0
])
def test_malformed_records_fail(data, error, capsys):
    with pytest.raises(error):
        Spectrum2DPipeline().run(data)

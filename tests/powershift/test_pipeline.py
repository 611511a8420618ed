"""The power-shift pipeline on synthetic records: one sweep per class of line."""
import json

import numpy as np
import pytest

from tests.fixtures.powershift import BEND, FREQ, JUMP, VERTICAL, power_sweep, record
from vantrel.task.powershift import LineProcessingPipeline


def f(col):
    return float(FREQ[col])


@pytest.mark.parametrize("path, cls, keycols, keyrows", [
    (VERTICAL, 1, [60, 60], [23, 0]),
    (JUMP, 2, [58, 58, 50, 50], [23, 13, 11, 0]),
    # Bends down from row 10 on: the lower run is followed along that slope.
    (BEND, 3, [46, 60, 60], [23, 9, 0]),
])
def test_each_class_of_line(path, cls, keycols, keyrows):
    s = power_sweep(path)
    out = LineProcessingPipeline(kernel_size=7, sigma=1.5, min_line_length=3).run(record({"Q1": s}))
    assert list(out) == ["q_list", "confs", "class_num_list", "keypoints_list"]
    assert out["q_list"] == ["Q1"] and out["class_num_list"] == [cls]
    assert out["keypoints_list"] == [[[f(c), float(s.amp[r])] for c, r in zip(keycols, keyrows)]]
    assert 0.5 < out["confs"][0] < 1


def test_no_line_two_qubits_and_record_forms():
    small = power_sweep(VERTICAL, scale=5.0)  # dips shallower than 10 units never count
    good = power_sweep(JUMP)
    rec = record({"A": good, "B": small})
    out = LineProcessingPipeline().run(rec)
    assert out["q_list"] == ["A", "B"]
    assert out["class_num_list"] == [2, 5] and out["keypoints_list"][1] == []
    assert out["confs"][1] == -1 and type(out["confs"][1]) is int
    json.dumps(out, allow_nan=False)

    wrapped = np.empty((), dtype=object)
    wrapped[()] = rec
    assert LineProcessingPipeline().run(wrapped) == out
    extra = {"image": {"A": good.entry() + ["ignored"], "B": small.entry()}, "meta": 1}
    assert LineProcessingPipeline().forward(extra) == out
    assert LineProcessingPipeline().run({"image": {}}) == {
        "q_list": [], "confs": [], "class_num_list": [], "keypoints_list": []}


def test_single_analyses_the_first_qubit():
    good = power_sweep(VERTICAL)
    one = LineProcessingPipeline().run(record({"A": good, "B": power_sweep(JUMP)}), single=True)
    assert one["class_num"] == 1 and list(one) == ["class_num", "keypoints", "conf"]
    assert LineProcessingPipeline().run({"image": {}}, single=True) == {
        "class_num": 5, "keypoints": [], "conf": -1}


@pytest.mark.parametrize("rec, error", [
    ({"picture": {}}, KeyError),
    ({"image": {"Q": [FREQ, np.arange(3.0)]}}, IndexError),
    ({"image": {"Q": [FREQ, np.arange(30.0), np.ones((24, 121), complex)]}}, IndexError),
])
def test_malformed_records(rec, error):
    with pytest.raises(error):
        LineProcessingPipeline().run(rec)

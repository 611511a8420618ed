"""The single-shot pipeline end to end and its conversions."""
import json

import numpy as np
import pytest

from tests.fixtures.spectroscopy import iq_clouds, wrap
from vantrel.task.singleshot import ComplexSignalClassifyPipeline
from vantrel.task.singleshot import pipeline as pipeline_module

BATCH_KEYS = ["sep_score_list", "threshold_list", "phi_list", "signal_list", "idle_list", "params_list",
              "std_list", "cdf_list"]


@pytest.fixture(scope="module")
def clouds():
    return {"q2": iq_clouds(0, 2 + 2j, sigma=0.3, n0=800, n1=600, seed=1),
            "q1": iq_clouds(1j, 0.3 + 1j, sigma=0.4, relaxed=0.1, seed=2)}


def test_batch_result_in_record_order_and_json_ready(clouds):
    result = ComplexSignalClassifyPipeline().run(wrap(clouds))
    assert list(result) == BATCH_KEYS
    assert all(len(v) == 2 for v in result.values())
    well, poor = result["sep_score_list"]
    assert well > 0.8 and poor < 0.5  # distance 9.4 and about 0.7 pooled widths
    assert len(result["signal_list"][0][0]) == 800 and len(result["signal_list"][0][1]) == 600
    assert np.array(result["params_list"][0]).shape == (2, 7)
    assert all(type(v) is float for v in result["threshold_list"] + result["phi_list"])
    json.dumps(result, allow_nan=False)
    # A third item in a qubit entry changes nothing.
    extra = {k: [s0, s1, "note"] for k, (s0, s1) in clouds.items()}
    assert ComplexSignalClassifyPipeline().run(wrap(extra)) == result


def test_single_mode_analyses_the_only_qubit(clouds):
    one = {"q2": clouds["q2"]}
    single = ComplexSignalClassifyPipeline().run(wrap(one), single=True)
    assert list(single) == ["sep_score", "threshold", "phi", "signal", "idle", "center", "params", "std", "cdf"]
    batch = ComplexSignalClassifyPipeline().run(wrap(one))
    assert single["sep_score"] == batch["sep_score_list"][0]
    assert single["threshold"] == batch["threshold_list"][0]
    assert all(type(c) is complex for c in single["center"])
    with pytest.raises(ValueError, match="one qubit"):
        ComplexSignalClassifyPipeline().run(wrap(clouds), single=True)


def test_empty_record_and_malformed_records(monkeypatch):
    called = []
    monkeypatch.setattr(pipeline_module, "get_threshold_info", lambda *a: called.append(a))
    assert ComplexSignalClassifyPipeline().run(wrap({})) == {k: [] for k in BATCH_KEYS}
    assert called == []
    s0, s1 = iq_clouds(seed=4)
    with pytest.raises(AttributeError):
        ComplexSignalClassifyPipeline().run({"image": {"q": [s0, s1]}})  # bare mapping: not unwrapped
    with pytest.raises(KeyError):
        ComplexSignalClassifyPipeline().run(np.array({"picture": {}}))
    with pytest.raises(IndexError):
        ComplexSignalClassifyPipeline().run(wrap({"q": [s0]}))


def test_values_of_the_threshold_component_are_made_plain(monkeypatch):
    def fake(s0, s1):
        return {"threshold": np.float32(0.25), "phi": 1.5, "signal": [np.arange(3.0), np.float64(2.0)],
                "idle": [np.zeros(2)], "center": [np.complex128(1 + 1j), "c"], "params": np.ones((2, 7)),
                "std": [np.float32(0.5), np.arange(2), "text", np.int64(3)], "cdf": [np.arange(2)]}

    monkeypatch.setattr(pipeline_module, "get_threshold_info", fake)
    s0, s1 = iq_clouds(seed=5)
    out = ComplexSignalClassifyPipeline().run(wrap({"q": [s0, s1]}), single=True)
    assert type(out["threshold"]) is float and out["threshold"] == 0.25 and out["phi"] == 1.5
    assert out["signal"] == [[0.0, 1.0, 2.0], 2.0] and out["params"] == [[1.0] * 7] * 2
    assert out["std"] == [0.5, [0, 1], "text", 3] and type(out["std"][3]) is int
    assert out["cdf"] == [[0, 1]] and out["center"] == [1 + 1j, "c"] and type(out["center"][0]) is complex


def test_a_single_shot_cloud_fails_the_strict_json_step():
    s0, s1 = iq_clouds(n0=1, seed=6)
    result = ComplexSignalClassifyPipeline().run(wrap({"q": [s0, s1]}))
    assert np.isnan(result["sep_score_list"][0])
    with pytest.raises(ValueError):
        json.dumps(result, allow_nan=False)

"""The "/powershift" route over HTTP: a real server and real multipart uploads."""
import numpy as np
import pytest

from tests.fixtures.route_client import route_client, sample_file, upload
from vantrel_serving.samples.make_samples import samples


@pytest.fixture(scope="module")
def client():
    with route_client() as c:
        yield c


def test_powershift_route_classifies_and_reports_a_bad_file(client):
    # The map has fewer power columns than the power axis has values.
    bad = {"image": {"Q1": [np.linspace(7e9, 7.006e9, 121), np.arange(30.0), np.ones((10, 121), complex)]}}
    found, failed = upload(client, "powershift", sample_file("powershift"), ("broken.npy", bad))
    assert found["status"] == "success"
    truth = samples()["powershift"].truth
    assert found["q_list"] == ["Q1", "Q2"] and found["class_num_list"] == [t["class"] for t in truth.values()]
    assert [len(k) for k in found["keypoints_list"]] == [4, 3]
    # Where the line stands still, the key points sit on it: at the highest
    # power row (the bare resonance) and along the low-power run.
    jump, bend = found["keypoints_list"]
    step = 0.1e6
    assert [f for f, _ in jump] == pytest.approx([truth["Q1"]["freqs"][i] for i in (-1, -1, 0, 0)], abs=step)
    assert [f for f, _ in bend[1:]] == pytest.approx([truth["Q2"]["freqs"][0]] * 2, abs=step)
    assert all(0 < c < 1 for c in found["confs"])
    assert failed == {"status": "failed", "error": "index 10 is out of bounds for axis 1 with size 10"}

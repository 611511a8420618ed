"""The "/powershift" route over HTTP: a real server and real multipart uploads."""
import json

import httpx
import numpy as np
import pytest
import tollmere

from tests.fixtures.powershift import BEND, JUMP, power_sweep, record
from tests.service.service_helpers import npy_bytes, serving
from vantrel_serving.api.router import ROUTERS


@pytest.fixture(scope="module")
def client():
    with serving(tollmere.build_app(ROUTERS)) as url:
        with httpx.Client(base_url=url, timeout=60) as c:
            yield c


def test_powershift_route_classifies_and_reports_a_bad_file(client):
    good = npy_bytes(record({"Q1": power_sweep(JUMP), "Q2": power_sweep(BEND)}))
    # The map has fewer power columns than the power axis has values.
    bad = npy_bytes({"image": {"Q1": [np.linspace(7e9, 7.006e9, 121), np.arange(30.0),
                                      np.ones((10, 121), complex)]}})
    files = [("files", (name, content, "application/octet-stream"))
             for name, content in (("sweep.npy", good), ("broken.npy", bad))]
    answer = client.post("/vant/powershift", files=files)
    assert answer.status_code == 200
    body = json.loads(answer.text)
    assert body["type"] == "powershift"
    found, failed = body["results"]
    assert found["status"] == "success"
    assert found["q_list"] == ["Q1", "Q2"] and found["class_num_list"] == [2, 3]
    assert [len(k) for k in found["keypoints_list"]] == [4, 3]
    assert all(0 < c < 1 for c in found["confs"])
    assert failed == {"status": "failed", "error": "index 10 is out of bounds for axis 1 with size 10"}

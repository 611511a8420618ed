"""The "/delta", "/optpipulse" and "/rabicospeak" routes over HTTP, with a real server."""
import httpx
import numpy as np
import pytest
import tollmere

from tests.fixtures.pulse import cosine, pi_pulse_curves
from tests.service.service_helpers import npy_bytes, serving
from vantrel_serving.api.router import ROUTERS

X = np.linspace(0.0, 1.0, 61)


@pytest.fixture(scope="module")
def client():
    with serving(tollmere.build_app(ROUTERS)) as url:
        with httpx.Client(base_url=url, timeout=60) as c:
            yield c


def post(client, route, good, bad):
    files = [("files", ("good.npy", npy_bytes(good), "application/octet-stream")),
             ("files", ("bad.npy", npy_bytes(bad), "application/octet-stream"))]
    answer = client.post(f"/vant/{route}", files=files)
    assert answer.status_code == 200
    body = answer.json()
    assert list(body) == ["type", "results"] and len(body["results"]) == 2
    return body


def test_optpipulse_route(client):
    good = {"image": {"Q1": (pi_pulse_curves(X, top=0.4), X), "Q2": (pi_pulse_curves(X, top=0.6, seed=4), X)}}
    bad = {"image": {"Q1": [pi_pulse_curves(X, top=0.4), X]}}  # a list, not a tuple
    body = post(client, "optpipulse", good, bad)
    found, failed = body["results"]
    assert body["type"] == "optpipulse" and list(found) == ["params", "confs", "status"]
    assert found["status"] == "success"
    assert [abs(p[0] - top) <= 0.04 for p, top in zip(found["params"], (0.4, 0.6))] == [True, True]
    assert all(0.8 < c[0] <= 1.0 for c in found["confs"])
    assert failed == {"status": "failed", "error": "量子比特 Q1 的数据格式不正确，需为 (waveforms, x, ...) 元组"}


def test_delta_route(client):
    x = np.arange(0, 1_000_001, 20_000)
    good = {"image": {"Q1": (1.0 - pi_pulse_curves(x / 1e6, top=0.3, freq=1.0), x)}}  # one valley, at 0.3
    bad = {"image": {"Q1": (np.ones(51), x)}}
    body = post(client, "delta", good, bad)
    (found, failed), (pos,) = body["results"], body["results"][0]["params"][0]
    assert body["type"] == "delta" and found["status"] == "success" and abs(pos - 0.3) <= 0.04
    assert failed == {"status": "failed", "error": "量子比特 Q1 的波形数据格式不正确"}


def test_rabicospeak_route(client):
    good = {"image": {"Q1": [X, cosine(X, 0.4, 1.3, 0.35)], "Q2": [X, np.zeros(61)]}}
    bad = {"qubits": {}}
    answer = client.post("/vant/rabicospeak", params={"type": "rabi_cos_peak"},
                         files=[("files", ("good.npy", npy_bytes(good))), ("files", ("bad.npy", npy_bytes(bad)))])
    body = answer.json()
    found, failed = body["results"]
    assert body["type"] == "rabi_cos_peak" and found["status"] == "success"
    assert abs(found["peaks"][0][0] - 0.35) < 0.02 and found["peaks"][1] == [] and found["confs"][1] == [0.0]
    assert failed == {"status": "failed", "error": "数据格式无效，缺少 'image' 键"}

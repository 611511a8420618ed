"""The "/delta", "/optpipulse" and "/rabicospeak" routes over HTTP, with a real server."""
import numpy as np
import pytest

from tests.fixtures.pulse import pi_pulse_curves
from tests.fixtures.route_client import route_client, sample_file, upload
from tests.service.service_helpers import npy_bytes
from vantrel_serving.samples.make_samples import samples

X = np.linspace(0.0, 1.0, 61)


@pytest.fixture(scope="module")
def client():
    with route_client() as c:
        yield c


def near_truth(route, found, tolerance):
    """Each qubit's one position lies within ``tolerance`` of the sample's physics."""
    return [abs(p[0] - top) <= tolerance for p, top in zip(found, samples()[route].truth.values())]


def test_optpipulse_route(client):
    bad = {"image": {"Q1": [pi_pulse_curves(X, top=0.4), X]}}  # a list, not a tuple
    found, failed = upload(client, "optpipulse", sample_file("optpipulse"), ("bad.npy", bad))
    assert list(found) == ["params", "confs", "status"] and found["status"] == "success"
    assert near_truth("optpipulse", found["params"], 1 / 60) == [True, True]  # within a step of the axis
    assert all(0.8 < c[0] <= 1.0 for c in found["confs"])
    assert failed == {"status": "failed", "error": "量子比特 Q1 的数据格式不正确，需为 (waveforms, x, ...) 元组"}


def test_delta_route(client):
    x = np.arange(0, 1_000_001, 20_000)
    bad = {"image": {"Q1": (np.ones(51), x)}}
    found, failed = upload(client, "delta", sample_file("delta"), ("bad.npy", bad))
    assert found["status"] == "success"
    assert near_truth("delta", found["params"], 0.1) == [True, True]  # MHz: two steps of the 50 kHz axis
    assert all(0.8 < c[0] <= 1.0 for c in found["confs"])
    assert failed == {"status": "failed", "error": "量子比特 Q1 的波形数据格式不正确"}


def test_rabicospeak_route(client):
    flat = {"image": {"Q1": [X, np.zeros(61)]}}
    bad = {"qubits": {}}
    answer = client.post("/vant/rabicospeak", params={"type": "rabi_cos_peak"},
                         files=[("files", sample_file("rabicospeak")),
                                ("files", ("flat.npy", npy_bytes(flat))), ("files", ("bad.npy", npy_bytes(bad)))])
    body = answer.json()
    found, nothing, failed = body["results"]
    assert body["type"] == "rabi_cos_peak" and found["status"] == "success"
    assert near_truth("rabicospeak", found["peaks"], 0.01) == [True, True]
    assert all(0.8 < c[0] <= 1.0 for c in found["confs"])
    assert nothing == {"peaks": [[]], "confs": [[0.0]], "status": "success"}
    assert failed == {"status": "failed", "error": "数据格式无效，缺少 'image' 键"}

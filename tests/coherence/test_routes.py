"""The five coherence routes with their real pipelines, over HTTP: each gets
its sample record and one malformed file in a single upload."""
import json

import numpy as np
import pytest

from tests.fixtures.route_client import route_client
from tests.service.service_helpers import npy_bytes
from vantrel_serving.samples import SAMPLES
from vantrel_serving.samples.make_samples import samples

# route, length of params, fit_data values per sample, {index in params: relative
# tolerance against the sample's physics}, malformed record
ROUTES = [
    # too short to interpolate
    ("rabi", 5, 2, {0: 0.05, 1: 0.01, 3: 0.005}, {"image": {"Q1": [[0.0, 1.0], [0.5, 0.4]]}}),
    # unequal lengths
    ("ramsy", 5, 2, {0: 0.05, 1: 0.01, 2: 0.1, 3: 0.005}, {"image": {"Q1": [np.arange(10.0), np.arange(9.0)]}}),
    # 12 samples
    ("t1fit", 3, 1, {0: 0.02, 1: 0.05}, {"image": {"Q1": [np.arange(12.0), np.ones(12)]}}),
    # "image" not a mapping
    ("t2fit", 6, 2, {0: 0.05, 1: 0.01, 3: 0.05, 4: 0.005}, {"image": [1, 2]}),
    # 0-d value array
    ("rbfit", 3, 1, {0: 0.05, 1: 0.01, 2: 0.002}, {"image": {"Q1": [np.arange(5.0), np.array(0.5)]}}),
]


@pytest.fixture(scope="module")
def client():
    with route_client() as c:
        yield c


@pytest.mark.parametrize("route, n_params, per_sample, close, bad", ROUTES, ids=[r[0] for r in ROUTES])
def test_route_fits_each_file(client, route, n_params, per_sample, close, bad):
    sample = samples()[route]
    files = [("files", (f"{route}.npy", (SAMPLES / f"{route}.npy").read_bytes(), "application/octet-stream")),
             ("files", ("bad.npy", npy_bytes(bad), "application/octet-stream"))]
    answer = client.post(f"/vant/{route}", files=files)
    assert answer.status_code == 200
    body = json.loads(answer.text)
    assert list(body) == ["type", "results"] and body["type"] == route
    fitted, failed = body["results"]

    assert list(fitted) == ["params_list", "fit_data_list", "r2_list", "x_dense_list", "fit_data_dense_list",
                            "status"]
    assert fitted["status"] == "success"
    x = sample.record["image"]["Q1"][0]
    assert len(fitted["params_list"]) == 2 and all(len(p) == n_params for p in fitted["params_list"])
    assert all(len(f) == per_sample * len(x) for f in fitted["fit_data_list"])
    assert all(r2 > 0.99 for r2 in fitted["r2_list"])
    assert all(len(d) == 200 for d in fitted["x_dense_list"] + fitted["fit_data_dense_list"])
    # The fit finds the physics the sample was made with.
    for params, truth in zip(fitted["params_list"], sample.truth.values()):
        assert {i: params[i] for i in close} == {i: pytest.approx(truth[i], rel=r) for i, r in close.items()}

    assert list(failed) == ["status", "error"] and failed["status"] == "failed" and failed["error"]

"""The five coherence routes with their real pipelines, over HTTP: each gets
one good record and one malformed file in a single upload."""
import json

import httpx
import numpy as np
import pytest

import tollmere
from tests.coherence.make_samples import SAMPLES, sample_records
from tests.service.service_helpers import assert_same_record, npy_bytes, serving
from vantrel_serving.api.router import ROUTERS

# route, sample, length of params, fit_data values per sample, malformed record
ROUTES = [
    ("rabi", "rabi", 5, 2, {"image": {"Q1": [[0.0, 1.0], [0.5, 0.4]]}}),             # too short to interpolate
    ("ramsy", "ramsy", 5, 2, {"image": {"Q1": [np.arange(10.0), np.arange(9.0)]}}),  # unequal lengths
    ("t1fit", "t1", 3, 1, {"image": {"Q1": [np.arange(12.0), np.ones(12)]}}),        # 12 samples
    ("t2fit", "t2", 6, 2, {"image": [1, 2]}),                                        # "image" not a mapping
    ("rbfit", "rb", 3, 1, {"image": {"Q1": [np.arange(5.0), np.array(0.5)]}}),       # 0-d value array
]


@pytest.fixture(scope="module")
def client():
    with serving(tollmere.build_app(ROUTERS)) as url:
        with httpx.Client(base_url=url, timeout=60) as c:
            yield c


@pytest.mark.parametrize("route, sample, n_params, per_sample, bad", ROUTES, ids=[r[0] for r in ROUTES])
def test_route_fits_each_file(client, route, sample, n_params, per_sample, bad):
    good = (SAMPLES / f"{sample}_sample.npy").read_bytes()
    assert_same_record(good, sample_records()[sample], "regenerate with tests/coherence/make_samples.py")
    files = [("files", ("good.npy", good, "application/octet-stream")),
             ("files", ("bad.npy", npy_bytes(bad), "application/octet-stream"))]
    answer = client.post(f"/vant/{route}", files=files)
    assert answer.status_code == 200
    body = json.loads(answer.text)
    assert list(body) == ["type", "results"] and body["type"] == route
    fitted, failed = body["results"]

    assert list(fitted) == ["params_list", "fit_data_list", "r2_list", "x_dense_list", "fit_data_dense_list",
                            "status"]
    assert fitted["status"] == "success"
    x = sample_records()[sample]["image"]["Q1"][0]
    assert len(fitted["params_list"]) == 2 and all(len(p) == n_params for p in fitted["params_list"])
    assert all(len(f) == per_sample * len(x) for f in fitted["fit_data_list"])
    assert all(r2 > 0.95 for r2 in fitted["r2_list"])
    assert all(len(d) == 200 for d in fitted["x_dense_list"] + fitted["fit_data_dense_list"])

    assert list(failed) == ["status", "error"] and failed["status"] == "failed" and failed["error"]

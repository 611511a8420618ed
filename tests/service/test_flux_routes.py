"""The flux-sweep and 2-D spectrum routes with their real pipelines, over HTTP."""
import json

import httpx
import numpy as np
import pytest
import tollmere
from vantrel_serving.api.router import ROUTERS

from tests.fixtures.flux import flux_map, spectrum_map

from .service_helpers import npy_bytes, serving


@pytest.fixture(scope="module")
def client():
    with serving(tollmere.build_app(ROUTERS)) as url:
        with httpx.Client(base_url=url, timeout=120) as c:
            yield c


def _post(client, route, named_contents):
    files = [("files", (name, content, "application/octet-stream")) for name, content in named_contents]
    answer = client.post(f"/vant/{route}", files=files)
    assert answer.status_code == 200
    body = json.loads(answer.text)
    assert list(body) == ["type", "results"] and body["type"] == route
    return body["results"]


def test_s21vflux_route(client):
    freq_hz, bias, s, arc_hz = flux_map(n_bias=60, n_freq=160)
    good = npy_bytes({"image": {"Q1": [freq_hz, bias, s], "Q2": [freq_hz, bias, s[:, ::-1].copy()]}})
    short = npy_bytes({"image": {"Q1": [freq_hz, bias]}})
    found, broken = _post(client, "s21vflux", [("good.npy", good), ("short.npy", short)])

    assert list(found) == ["coscurves_list", "cosconfs_list", "lines_list", "lineconfs_list", "status"]
    assert found["status"] == "success"
    [arc], [conf] = found["coscurves_list"][0], found["cosconfs_list"][0]
    assert 0 < conf <= 1
    assert [p[0] for p in arc] == pytest.approx(bias.tolist())
    assert np.abs(np.array([p[1] for p in arc]) - arc_hz).max() < 3e6
    # The constant dip at 4.9 GHz is a line of its own.
    [line] = found["lines_list"][0]
    assert len({p[1] for p in line}) == 1 and line[0][1] == pytest.approx(4.9e9, abs=3e6)
    # The second qubit's map is mirrored along the frequency axis: so are its curves.
    [mirrored] = found["coscurves_list"][1]
    assert np.abs(np.array([p[1] for p in mirrored]) - (freq_hz[0] + freq_hz[-1] - arc_hz)).max() < 3e6
    assert found["lines_list"][1][0][0][1] == pytest.approx(5.1e9, abs=3e6)

    assert list(broken) == ["status", "error"] and broken["status"] == "failed"


def test_spectrum2d_route(client):
    s, volt, freq_hz, curve = spectrum_map()
    flat, _, _, _ = spectrum_map(kind="none", seed=4)
    good = npy_bytes({"image": {"Q1": [s, volt, freq_hz], "Q2": [flat, volt, freq_hz]}})
    no_image = npy_bytes({"picture": {}})
    found, broken = _post(client, "spectrum2d", [("good.npy", good), ("no_image.npy", no_image)])

    assert list(found) == ["params", "confs", "coscompress_list", "lines_list", "lineconfs_list", "status"]
    assert found["status"] == "success"
    [arc] = found["params"][0]
    assert [p[0] for p in arc] == pytest.approx(volt.tolist())
    assert np.abs(np.array([p[1] for p in arc]) - curve).max() < 3e7
    assert 0 < found["confs"][0][0] < 1 and 0 <= found["coscompress_list"][0][0] < 1
    assert [found[k][1] for k in ("params", "confs", "coscompress_list", "lines_list", "lineconfs_list")] == [[]] * 5

    assert broken == {"status": "failed", "error": broken["error"]} and "image" in broken["error"]

"""The flux-sweep and 2-D spectrum routes with their real pipelines, over HTTP."""
import json

import httpx
import numpy as np
import pytest
import tollmere
from vantrel_serving.api.router import ROUTERS

from tests.fixtures.flux import spectrum_map
from vantrel_serving.samples import SAMPLES
from vantrel_serving.samples.make_samples import samples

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


def curve_error(curve, axis, truth):
    """Largest distance in Hz between a reported curve and the sample's, after checking its axis."""
    assert [p[0] for p in curve] == pytest.approx(axis.tolist())
    return np.abs(np.array([p[1] for p in curve]) - truth).max()


def test_s21vflux_route(client):
    sample = samples()["s21vflux"]
    freq_hz, bias, _ = sample.record["image"]["Q1"]
    short = npy_bytes({"image": {"Q1": [freq_hz, bias]}})
    found, broken = _post(client, "s21vflux", [("s21vflux.npy", (SAMPLES / "s21vflux.npy").read_bytes()),
                                               ("short.npy", short)])

    assert list(found) == ["coscurves_list", "cosconfs_list", "lines_list", "lineconfs_list", "status"]
    assert found["status"] == "success"
    # Each qubit's arc, 1.5 MHz (under a step of its 3.3 MHz axis) from where the
    # sample put it, whichever way its frequency axis runs; Q1's bias-independent
    # resonator is a line of its own.
    for name, arcs, confs, lines in zip(sample.truth, found["coscurves_list"], found["cosconfs_list"],
                                        found["lines_list"]):
        [arc], [conf] = arcs, confs
        assert curve_error(arc, sample.record["image"][name][1], sample.truth[name]["arc"]) < 1.5e6
        assert 0.5 < conf <= 1
        assert [line[0][1] for line in lines] == pytest.approx(sample.truth[name]["lines"], abs=3.4e6)
        assert all(len({p[1] for p in line}) == 1 for line in lines)

    assert list(broken) == ["status", "error"] and broken["status"] == "failed"


def test_spectrum2d_route(client):
    sample = samples()["spectrum2d"]
    flat, volt, freq_hz, _ = spectrum_map(kind="none", seed=4)
    nothing = npy_bytes({"image": {"Q1": [flat, volt, freq_hz]}})
    no_image = npy_bytes({"picture": {}})
    found, empty, broken = _post(client, "spectrum2d", [
        ("spectrum2d.npy", (SAMPLES / "spectrum2d.npy").read_bytes()), ("flat.npy", nothing),
        ("no_image.npy", no_image)])

    assert list(found) == ["params", "confs", "coscompress_list", "lines_list", "lineconfs_list", "status"]
    assert found["status"] == "success"
    # Each qubit's arc, within 10 MHz (a fifth of a step of its 50 MHz axis),
    # whichever way that runs.
    for name, arcs, confs, compress in zip(sample.truth, found["params"], found["confs"], found["coscompress_list"]):
        [arc], [conf], [compress] = arcs, confs, compress
        assert curve_error(arc, sample.record["image"][name][1], sample.truth[name]) < 1e7
        assert 0.5 < conf < 1 and 0 <= compress < 1
    assert found["lines_list"] == found["lineconfs_list"] == [[], []]
    # A map without a qubit line: nothing in any list.
    assert [empty[k] for k in ("params", "confs", "coscompress_list", "lines_list", "lineconfs_list")] == [[[]]] * 5

    assert broken == {"status": "failed", "error": broken["error"]} and "image" in broken["error"]

"""The S21 routes with their real pipelines, over HTTP."""
import importlib.util
import io
import json

import httpx
import numpy as np
import pytest

# Skipped only while the task packages are not in the tree; a package that is
# present but fails to import fails here too.
if any(importlib.util.find_spec(p) is None for p in ("vantrel.task.s21peak", "vantrel.task.s21peakmulti")):
    pytest.skip("the S21 task packages are not built yet", allow_module_level=True)

import tollmere  # noqa: E402
from vantrel._loader import load_upload  # noqa: E402
from vantrel.task.s21peak import SharpPeakDetectPipeline  # noqa: E402
from vantrel_serving.api.qubit.vantv2 import UPLOAD_IN_MEMORY  # noqa: E402
from vantrel_serving.api.router import ROUTERS  # noqa: E402

from vantrel_serving.samples import SAMPLES  # noqa: E402
from vantrel_serving.samples.make_samples import samples  # noqa: E402

from .service_helpers import npy_bytes, s21_record, serving  # noqa: E402


@pytest.fixture(scope="module")
def client():
    with serving(tollmere.build_app(ROUTERS)) as url:
        with httpx.Client(base_url=url, timeout=60) as c:
            yield c


@pytest.mark.parametrize("route", ["s21peak", "s21peakmulti"])
def test_s21_route_finds_the_dips_and_reports_bad_files(client, route):
    sample = samples()[route]
    no_image = npy_bytes({"picture": {}})
    short = npy_bytes({"image": {"Q1": [np.linspace(0, 1, 10), np.ones(10)]}})
    files = [("files", (name, content, "application/octet-stream"))
             for name, content in ((f"{route}.npy", (SAMPLES / f"{route}.npy").read_bytes()),
                                   ("no_image.npy", no_image), ("short.npy", short))]
    answer = client.post(f"/vant/{route}", files=files)
    assert answer.status_code == 200
    body = json.loads(answer.text)
    assert list(body) == ["type", "results"] and body["type"] == route
    found, missing_key, too_short = body["results"]

    assert list(found) == ["peaks", "confs", "freqs_list", "status"]
    assert found["status"] == "success"
    # Every resonator of each sweep, one sample step (at most 50 kHz) from where the sample put it.
    for name, peaks, confs, freqs in zip(sample.truth, found["peaks"], found["confs"], found["freqs_list"]):
        x = sample.record["image"][name][0]
        assert all(isinstance(i, int) for i in peaks) and len(peaks) == len(confs)
        assert freqs == [x[i] for i in peaks]
        assert freqs == pytest.approx(sample.truth[name], abs=50e3)
        assert all(0.5 < c <= 1 for c in confs)

    assert missing_key["status"] == "failed" and "image" in missing_key["error"]
    assert list(too_short) == ["status", "error"] and too_short["status"] == "failed"


def test_sample_answer(client):
    """What the curl example of the README prints for the s21peak sample."""
    answer = client.post("/vant/s21peak", files=[("files", ("s21peak.npy", (SAMPLES / "s21peak.npy").read_bytes()))])
    assert answer.status_code == 200
    body = answer.json()
    assert body["results"][0].pop("confs") == [[pytest.approx(0.9312417294015394, rel=1e-9)],
                                               [pytest.approx(0.9283054977775665, rel=1e-9)]]
    assert body == {
        "type": "s21peak",
        "results": [{"peaks": [[208], [207]], "freqs_list": [[6451200000.0], [6523675000.0]],
                     "status": "success"}],
    }


def test_large_records_answer_as_the_pipeline_does_in_memory_or_spooled(client):
    """Files below the in-memory size and past it (spooled to disk) give the library's answer."""
    uploads = []
    for count in (700, 1300):  # about 4.5 MB and 8.5 MB
        names = tuple(f"Q{i}" for i in range(count))
        uploads.append(npy_bytes(s21_record(names, tuple(6.45e9 + 1e5 * (i % 500) for i in range(count)))))
    assert len(uploads[0]) < UPLOAD_IN_MEMORY < len(uploads[1])
    files = [("files", (f"r{i}.npy", content, "application/octet-stream")) for i, content in enumerate(uploads)]
    answer = client.post("/vant/s21peak", files=files)
    assert answer.status_code == 200
    for entry, content in zip(answer.json()["results"], uploads):
        expected = SharpPeakDetectPipeline().run(load_upload(io.BytesIO(content)))
        assert entry == {**json.loads(json.dumps(expected)), "status": "success"}

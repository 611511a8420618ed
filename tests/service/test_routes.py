"""The analysis, test and demo routes served by uvicorn, exercised over HTTP."""
import importlib.util
import io
import json
import pickle

import httpx
import numpy as np
import pytest

import tollmere
from vantrel._loader import load_upload
from vantrel_serving.api import router as router_table
from vantrel_serving.api.demo import demo
from vantrel_serving.api.qubit import vantv2
from vantrel_serving.samples import SAMPLES, sample_path
from vantrel_serving.samples.make_samples import samples

from .service_helpers import assert_same_record, npy_bytes, serving

from vantrel_serving.tasks import TASKS

SPECTRUM_KW = dict(algorithm="ampd", sigma=1, mph=0.05, mpd=2, threshold=0.01, edge="both")
PULSE_KW = dict(
    algorithm="ampd", sigma=2, max_rise_points=10, height_threshold=0.2, min_prominence=0.2,
    min_denominator=0.3, min_peak_distance=0.05, cosine_weight=0.4, tolerance=0.05,
)
# What the task table must hold: path, default type, pipeline class, its
# package, constructor keywords, whether run() gets single=False
PUBLISHED = [
    ("/s21peak", "s21peak", "SharpPeakDetectPipeline", "s21peak", {}, True),
    ("/s21peakmulti", "s21peakmulti", "MultiSharpPeakDetectPipeline", "s21peakmulti", {}, True),
    ("/s21vflux", "s21vflux", "CurveClassifyPipeline", "s21vflux", {}, True),
    ("/singleshot", "singleshot", "ComplexSignalClassifyPipeline", "singleshot", {}, False),
    ("/rabicospeak", "rabicos", "FirstPeakDetectPipeline", "rabi_cos_peak", {}, True),
    ("/spectrum", "spectrum", "SpectrumPeakPipeline", "spectrum", SPECTRUM_KW, False),
    ("/rabi", "rabi", "RabiFitPipeline", "rabi", {}, True),
    ("/ramsy", "ramsy", "RamsyFitPipeline", "ramsy", {}, True),
    ("/t1fit", "t1fit", "T1FitPipeline", "t1", {}, True),
    ("/t2fit", "t2fit", "T2FitPipeline", "t2", {}, True),
    ("/rbfit", "rbfit", "RBFitPipeline", "rb", {}, True),
    ("/optpipulse", "optpipulse", "CommonPeakDetectPipeline", "opt_pipulse", PULSE_KW, False),
    ("/delta", "delta", "CommonValleyDetectPipeline", "delta", PULSE_KW, False),
    ("/spectrum2d", "spectrum2d", "Spectrum2DPipeline", "spectrum_2d", {}, True),
    ("/powershift", "powershift", "LineProcessingPipeline", "powershift",
     dict(kernel_size=7, sigma=1.5, min_line_length=3), False),
    ("/drag", "drag", "DragFitPipeline", "drag", {}, True),
]

# The keys of each route's entry for a file it analysed, before "status"
COHERENCE_KEYS = ["params_list", "fit_data_list", "r2_list", "x_dense_list", "fit_data_dense_list"]
RESULT_KEYS = {
    "s21peak": ["peaks", "confs", "freqs_list"],
    "s21peakmulti": ["peaks", "confs", "freqs_list"],
    "s21vflux": ["coscurves_list", "cosconfs_list", "lines_list", "lineconfs_list"],
    "singleshot": ["sep_score_list", "threshold_list", "phi_list", "signal_list", "idle_list", "params_list",
                   "std_list", "cdf_list"],
    "rabicos": ["peaks", "confs"],
    "spectrum": ["peaks_list", "confidences_list", "mean_cut_widths_list"],
    "rabi": COHERENCE_KEYS, "ramsy": COHERENCE_KEYS, "t1fit": COHERENCE_KEYS, "t2fit": COHERENCE_KEYS,
    "rbfit": COHERENCE_KEYS,
    "optpipulse": ["params", "confs"],
    "delta": ["params", "confs"],
    "spectrum2d": ["params", "confs", "coscompress_list", "lines_list", "lineconfs_list"],
    "powershift": ["q_list", "confs", "class_num_list", "keypoints_list"],
    "drag": ["x_pred_list", "y0_pred_list", "y1_pred_list", "intersections_list", "intersections_confs_list"],
}
# Routes whose fits take random steps without a fixed seed: two runs on one
# record agree to about seven digits, not to the last bit.
RANDOM_STEPS = {"rabicos", "rabi", "ramsy", "t1fit", "optpipulse", "delta"}
# ... except t2fit's: on a scan far shorter than T1, its T1 and phase lie in
# flat directions of the fit, where runs settle at different points (a few
# per cent apart in T2, 1e-3 in the curve) of about the same R2.
FLAT_FIT = {"t2fit": "r2_list"}


def make_fake_pipeline():
    """A pipeline recording how the route builds and runs it.

    It counts its own runs, so a route reusing one instance for two files
    would show a count of 2.
    """

    class FakePipeline:
        constructed = []

        def __init__(self, **kwargs):
            FakePipeline.constructed.append(kwargs)
            self.runs = 0

        def run(self, data, *args, **kwargs):
            self.runs += 1
            record = data.item() if isinstance(data, np.ndarray) else data
            if "boom" in record:
                raise ValueError(record["boom"])
            return {
                "qubits": list(record["image"]),
                "runs": [self.runs] * len(record["image"]),
                "extra_args": [len(args)],
                "kwargs": [kwargs],
            }

    return FakePipeline


class Evil:
    def __reduce__(self):
        return (print, ("this must never run",))


@pytest.fixture(scope="module")
def base_url():
    with serving(tollmere.build_app(router_table.ROUTERS)) as url:
        yield url


@pytest.fixture
def client(base_url):
    with httpx.Client(base_url=base_url, timeout=30) as c:
        yield c


def upload(*pairs):
    return [("files", (name, content, "application/octet-stream")) for name, content in pairs]


def test_task_table():
    # Items, not mappings: the constructor keywords are passed in this order.
    assert [
        (t.path, t.name, t.pipeline, t.package.removeprefix("vantrel.task."), list(t.options.items()),
         dict(t.run_options) == {"single": False})
        for t in TASKS
    ] == [(*row[:4], list(row[4].items()), row[5]) for row in PUBLISHED]
    assert all(dict(t.run_options) in ({}, {"single": False}) for t in TASKS)
    # The routes are the module's functions under the tasks' names, in table order.
    assert [r.path for r in vantv2.router.routes] == ["/{pk}"] + [t.path for t in TASKS]
    assert all(getattr(vantv2, t.name).__name__ == t.name for t in TASKS)


def test_router_table():
    assert list(router_table.ROUTERS) == ["/demo", "/vant"]
    assert router_table.ROUTERS["/demo"] is demo.router
    assert router_table.ROUTERS["/vant"] is vantv2.router
    assert router_table.TASKS_NAME == "tasks"
    assert router_table.TAGS == ["defined_tasks"]


@pytest.mark.parametrize("path, logged", [("/vant/7", True), ("/demo/42", False)])
def test_get_routes_answer_ok(client, log_lines, path, logged):
    lines = log_lines("vantrel_serving.api.qubit.vantv2")
    answer = client.get(path)
    assert answer.status_code == 200
    assert answer.json() == "OK"
    assert lines == (["Called test function"] if logged else [])
    # The path segment must be an integer; the framework refuses anything else.
    assert client.get(path.rsplit("/", 1)[0] + "/abc").status_code == 422


@pytest.mark.parametrize("task", TASKS, ids=[t.path for t in TASKS])
def test_each_route_builds_and_runs_its_pipeline(client, monkeypatch, task):
    fake = make_fake_pipeline()
    monkeypatch.setattr(vantv2, task.pipeline, fake)
    kwargs, single = dict(task.options), bool(task.run_options)
    answer = client.post("/vant" + task.path, files=upload(("a.npy", npy_bytes({"image": {"Q1": [1], "Q2": [2]}}))))
    assert answer.status_code == 200
    assert answer.json() == {
        "type": task.name,
        "results": [{
            "qubits": ["Q1", "Q2"],
            "runs": [1, 1],
            "extra_args": [0],
            "kwargs": [{"single": False} if single else {}],
            "status": "success",
        }],
    }
    assert fake.constructed == [kwargs]
    assert list(fake.constructed[0]) == list(kwargs)


def test_the_samples_are_one_per_route_as_the_script_writes_them():
    assert sorted(p.name for p in SAMPLES.glob("*.npy")) == sorted(sample_path(t).name for t in TASKS)
    for task, (name, sample) in zip(TASKS, samples().items()):
        assert sample_path(task).stem == name
        assert_same_record(sample_path(task).read_bytes(), sample.record,
                           "regenerate with python -m vantrel_serving.samples.make_samples")


def assert_close(got, want, rel=1e-6, where="answer"):
    """``got`` is ``want``, laid out alike, with every float within ``rel``
    (None: any float)."""
    if isinstance(want, dict):
        assert isinstance(got, dict) and list(got) == list(want), where
        for key in want:
            assert_close(got[key], want[key], rel, f"{where}[{key!r}]")
    elif isinstance(want, list):
        assert isinstance(got, list) and len(got) == len(want), where
        for i, (g, w) in enumerate(zip(got, want)):
            assert_close(g, w, rel, f"{where}[{i}]")
    elif isinstance(want, float):
        assert isinstance(got, float) and (rel is None or got == pytest.approx(want, rel=rel, abs=1e-12)), where
    else:
        assert got == want, where


@pytest.mark.parametrize("task", TASKS, ids=[t.path for t in TASKS])
def test_each_route_answers_its_sample_as_its_pipeline_does(client, task):
    sample = sample_path(task).read_bytes()
    answer = client.post("/vant" + task.path, files=upload((sample_path(task).name, sample)))
    assert answer.status_code == 200
    [entry] = answer.json()["results"]
    assert entry.pop("status") == "success", entry
    assert list(entry) == RESULT_KEYS[task.name]
    qubits = list(load_upload(io.BytesIO(sample)).item()["image"])
    assert all(len(value) == len(qubits) for value in entry.values())

    pipeline = getattr(importlib.import_module(task.package), task.pipeline)(**task.options)
    direct = json.loads(json.dumps(pipeline.run(load_upload(io.BytesIO(sample)), **task.run_options)))
    if task.name in FLAT_FIT:
        assert_close(entry, direct, rel=None)
        quality = FLAT_FIT[task.name]
        assert entry[quality] == pytest.approx(direct[quality], abs=1e-3)
    elif task.name in RANDOM_STEPS:
        assert_close(entry, direct)
    else:
        assert entry == direct


def test_type_is_only_echoed(client, monkeypatch):
    rabi, t1 = make_fake_pipeline(), make_fake_pipeline()
    monkeypatch.setattr(vantv2, "RabiFitPipeline", rabi)
    monkeypatch.setattr(vantv2, "T1FitPipeline", t1)
    answer = client.post("/vant/rabi", params={"type": "t1fit"}, files=upload(("a.npy", npy_bytes({"image": {}}))))
    assert answer.json()["type"] == "t1fit"
    assert len(rabi.constructed) == 1 and t1.constructed == []


def test_mixed_uploads_each_get_an_entry_in_order(client, monkeypatch, log_lines):
    monkeypatch.setattr(vantv2, "SharpPeakDetectPipeline", make_fake_pipeline())
    pipeline_log = log_lines("vantrel.pipeline")
    good = npy_bytes({"image": {"Q3": [0], "Q1": [0]}})
    evil = pickle.dumps(np.array([Evil()], dtype=object))
    answer = client.post(
        "/vant/s21peak",
        files=upload(
            ("good.npy", good),
            ("garbage.npy", b"\x93NUMPY not really"),
            ("boom.npy", npy_bytes({"boom": "analysis exploded"})),
            ("evil.npy", evil),
            ("again.npy", good),
        ),
    )
    assert answer.status_code == 200
    body = json.loads(answer.text)
    assert list(body) == ["type", "results"]
    first, garbage, boom, refused, again = body["results"]
    assert list(first) == ["qubits", "runs", "extra_args", "kwargs", "status"]
    assert first["qubits"] == ["Q3", "Q1"] and first["status"] == "success"
    # A fresh pipeline per file: the second good file is its pipeline's first run.
    assert again == first
    for entry in (garbage, boom, refused):
        assert list(entry) == ["status", "error"] and entry["status"] == "failed"
    assert boom["error"] == "analysis exploded"
    assert "refused" in refused["error"]
    assert pipeline_log[0] == "Called by function: s21peak"
    assert "Processing file: garbage.npy" in pipeline_log
    assert "Successfully processed file: again.npy" in pipeline_log
    assert "Successfully processed file: garbage.npy" not in pipeline_log
    assert pipeline_log[-1] == "Finished processing all files"


async def test_empty_file_list_gives_no_entries():
    assert await vantv2.rabicos(files=[], type="rabicos") == {"type": "rabicos", "results": []}


def test_request_without_files_is_refused(client):
    assert client.post("/vant/s21peak", data={"other": "x"}).status_code == 422
    # Text where the files belong: the refusal says where, not what was sent.
    refused = client.post("/vant/s21peak", data={"files": "SECRET upload bytes"})
    assert refused.status_code == 422 and "SECRET" not in refused.text
    assert refused.json()["detail"][0]["loc"] == ["body", "files", 0]


def test_a_form_cut_short_is_refused_not_read_without_its_last_file(client):
    multipart = {"content-type": "multipart/form-data; boundary=xyz"}
    record = npy_bytes({"image": {}})

    def part(name):
        return (b'--xyz\r\nContent-Disposition: form-data; name="files"; filename="' + name
                + b'"\r\n\r\n' + record + b"\r\n")

    whole = part(b"a.npy") + part(b"b.npy") + b"--xyz--\r\n"
    answer = client.post("/vant/s21peak", content=whole, headers=multipart)
    assert answer.status_code == 200 and len(answer.json()["results"]) == 2
    for cut in (part(b"a.npy") + part(b"b.npy")[:-40], part(b"a.npy") + part(b"b.npy"), whole[:-9]):
        def pieces():  # chunked: the body ends where the client says, not where a length would
            yield cut[:100]
            yield cut[100:]

        refused = client.post("/vant/s21peak", content=pieces(), headers=multipart)
        assert (refused.status_code, refused.json()) == (400, {"detail": "Invalid multipart data."})


def test_task_package_that_cannot_be_imported_stops_the_start(tmp_path, monkeypatch):
    (tmp_path / "broken_task_pkg").mkdir()
    (tmp_path / "broken_task_pkg" / "__init__.py").write_text("import surely_not_a_module_xyz\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    for package, error in [("broken_task_pkg", ModuleNotFoundError),
                           ("vantrel.task.not_built_yet", ModuleNotFoundError),
                           ("vantrel.task.base", AttributeError)]:
        with pytest.raises(error):
            vantv2._import_pipeline(package, "NoSuchPipeline")
    assert vantv2._import_pipeline("vantrel.task.base", "BaseAnalysis") is importlib.import_module("vantrel.task.base").BaseAnalysis


def test_published_api_description(client):
    api = client.get("/openapi.json").json()
    s21 = api["paths"]["/vant/s21peak"]["post"]
    assert s21["description"].splitlines() == [
        "S21峰值检测接口", "", "Args:", "    files: 上传的.npy文件列表",
        '    type: 任务类型，默认为"s21peak"', "", "Returns:", "    dict: 包含检测结果的字典",
    ]
    assert api["paths"]["/vant/rabicospeak"]["post"]["parameters"][0]["schema"]["default"] == "rabicos"
    assert api["paths"]["/vant/{pk}"]["get"]["summary"] == "Test"
    assert api["paths"]["/demo/{pk}"]["get"]["summary"] == "获取任务结果详情"
    assert client.get("/docs").status_code == 200


def test_oversized_body_is_refused():
    with serving(tollmere.build_app(router_table.ROUTERS, max_body_size=4096)) as url:
        with httpx.Client(base_url=url, timeout=30) as c:
            small = npy_bytes({"image": {}})
            assert c.post("/vant/s21peak", files=upload(("a.npy", small))).status_code == 200
            declared = c.post("/vant/s21peak", files=upload(("a.npy", b"\0" * 8000)))
            assert declared.status_code == 413

            def chunks():  # no Content-Length: the limit applies while reading
                yield b'--xyz\r\nContent-Disposition: form-data; name="files"; filename="a.npy"\r\n\r\n'
                for _ in range(8):
                    yield b"\0" * 1000

            streamed = c.post(
                "/vant/s21peak", content=chunks(),
                headers={"content-type": "multipart/form-data; boundary=xyz"},
            )
            assert streamed.status_code == 413

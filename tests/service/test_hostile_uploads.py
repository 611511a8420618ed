"""Hostile uploads over HTTP, each beside a good file in the same request: the
hostile file gets its own entry, the good one its success, and the answer
is always 200 and encodable.

Zero-size arrays go to a real server whose address space is capped a little
above what it starts with: a route that made one object per row their header
claims (2**27 rows in a few bytes) would run out there within seconds.
"""
import contextlib
import os
import resource
import subprocess
import sys
import threading
import time
import weakref
from pathlib import Path

import httpx
import numpy as np
import pytest

from tests.fixtures.pulse import pi_pulse_curves
from tests.fixtures.route_client import route_client
from vantrel_serving import workers
from vantrel_serving.tasks import TASKS

from .service_helpers import free_port, good_entries, npy_bytes, stop_with_children

PROJECT = Path(__file__).resolve().parents[2]
WAIT = 60
ROWS = 1 << 27  # float64 rows of width 0: as many as the decoded-size budget could hold as elements
HEADROOM = 3 << 29  # address space the capped server may add to what it holds once started

X = np.linspace(0.0, 1.0, 61)


GOOD = good_entries()


def _zero_size_variants(entry):
    """The entry with zero-size arrays of a huge first or second dimension in
    each position, and in all of them at once; the image as one."""
    kind = type(entry)
    for shape in ((ROWS, 0), (0, ROWS)):
        for i in range(len(entry)):
            changed = list(entry)
            changed[i] = np.empty(shape)
            yield f"[{i}]={shape}", {"image": {"Q1": kind(changed)}}
        yield f"all={shape}", {"image": {"Q1": kind(np.empty(shape) for _ in entry)}}
        yield f"image={shape}", {"image": np.empty(shape)}


@contextlib.contextmanager
def capped_server():
    """The service on a free port, its address space capped HEADROOM above
    what it holds once serving; yields its base URL."""
    port = free_port()
    env = dict(os.environ, VANTREL_MAX_ANALYSES="2", MALLOC_ARENA_MAX="2", OPENBLAS_NUM_THREADS="1",
               OMP_NUM_THREADS="1")
    server = subprocess.Popen(
        [sys.executable, "-m", "tollmere.cli", "run", "--host", "127.0.0.1", "--port", str(port),
         "-m", "vantrel_serving.api.router.ROUTERS", "--log-level", "warning"],
        cwd=PROJECT, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
    )
    base = f"http://127.0.0.1:{port}"
    try:
        deadline = time.monotonic() + WAIT
        while True:
            assert server.poll() is None and time.monotonic() < deadline, "the service did not start"
            try:
                httpx.get(f"{base}/vant/1", timeout=WAIT)
                break
            except httpx.TransportError:
                time.sleep(0.1)
        with open(f"/proc/{server.pid}/statm") as statm:
            held = int(statm.read().split()[0]) * resource.getpagesize()
        resource.prlimit(server.pid, resource.RLIMIT_AS, (held + HEADROOM, held + HEADROOM))
        yield base
    finally:
        stop_with_children(server, WAIT)


@pytest.fixture(scope="module")
def capped():
    with capped_server() as base, httpx.Client(base_url=base, timeout=WAIT) as client:
        yield client


def post(client, route, *named_records):
    files = [("files", (name, npy_bytes(record), "application/octet-stream")) for name, record in named_records]
    answer = client.post(f"/vant{route}", files=files)
    assert answer.status_code == 200, answer.text
    results = answer.json()["results"]
    assert len(results) == len(named_records)
    return results


def _curveless(rows):
    """A first qubit whose curves hold no samples, before one that has some."""
    return {"image": {"none": (np.empty((rows, 0)), np.empty(0)), "Q1": (pi_pulse_curves(X, top=0.4), X)}}


# route, record of a given number of zero-width rows: whatever the route
# answers for 3 rows it answers for 2**27, without making them one by one.
ROW_CASES = [
    ("/optpipulse", _curveless),
    ("/delta", lambda rows: {"image": {"none": (-np.empty((rows, 0)), np.empty(0)),
                                       "Q1": (1.0 - pi_pulse_curves(X, top=0.4), X)}}),
    ("/drag", lambda rows: {"image": {"Q1": [np.empty((rows, 0)), np.zeros((2, 0))]}}),
    ("/drag", lambda rows: {"image": {"Q1": [X, np.empty((2, rows, 0))]}}),
]


@pytest.mark.parametrize("route, make", ROW_CASES, ids=[f"{r}-{i}" for i, (r, _) in enumerate(ROW_CASES)])
def test_rows_without_bytes_are_never_walked(capped, route, make):
    name = route.strip("/")
    good = {"image": {"Q1": GOOD[name]}}
    first, few, many, last = post(capped, route, ("good.npy", good), ("few.npy", make(3)),
                                  ("many.npy", make(ROWS)), ("again.npy", good))
    assert first["status"] == last["status"] == "success"
    if few["status"] == "failed":
        assert many == {"status": "failed", "error": few["error"].replace("(3, 0)", f"({ROWS}, 0)")}
    else:
        # The curveless qubit's answer, and the next qubit's own (its fits start at random).
        assert many["params"][0] == few["params"][0] == [] and many["confs"][0] == few["confs"][0] == [0.0]
        assert many["params"][1] == pytest.approx(few["params"][1], abs=0.02) != []


@pytest.mark.parametrize("task", TASKS, ids=[t.path for t in TASKS])
def test_zero_size_arrays_in_every_position(capped, task):
    good = {"image": {"Q1": GOOD[task.name]}}
    hostile = list(_zero_size_variants(GOOD[task.name]))
    first, *entries, last = post(capped, task.path, ("good.npy", good), *hostile, ("again.npy", good))
    assert first["status"] == last["status"] == "success"
    for (label, _), entry in zip(hostile, entries):
        assert entry["status"] in ("success", "failed"), label
    assert capped.get("/vant/1").json() == "OK"


# Sender texts: (route, file name, record); each file's entry must come back
# and the answer be valid UTF-8 JSON.
def _refused_module(module):
    """A pickle stream naming ``module``, whose refusal quotes it."""
    raw = module.encode("utf-8", "surrogatepass")
    return b"\x80\x04\x8c" + bytes([len(raw)]) + raw + b"\x8c\x06system\x93."


SURROGATE, CONTROLS = "\udc80", "\n\x1b[31m\x00\x7f\x85\u202e\u2066"


def test_sender_texts_reach_messages_escaped():
    bad_entry = [np.ones((2, 3)), np.arange(3.0)]  # a list where a tuple belongs: the message names the qubit
    good = ("good.npy", npy_bytes({"image": {"Q1": GOOD["delta"]}}))
    files = [good,
             ("surrogate.npy", npy_bytes({"image": {"Q" + SURROGATE: bad_entry}})),
             ("controls.npy", npy_bytes({"image": {"Q" + CONTROLS: bad_entry}})),
             ("module.npy", _refused_module("po" + SURROGATE + "six\nforged")),
             ("chinese.npy", npy_bytes({"image": {"量子比特1": bad_entry}})),
             good]
    with route_client() as client:
        answer = client.post("/vant/delta", files=[("files", (n, c, "application/octet-stream")) for n, c in files])
    assert answer.status_code == 200
    first, surrogate, controls, module, chinese, last = answer.json()["results"]
    assert first["status"] == last["status"] == "success"
    assert surrogate == {"status": "failed", "error": "量子比特 Q\\udc80 的数据格式不正确"}
    assert controls == {"status": "failed", "error": "量子比特 Q\\n\\x1b[31m\\x00\\x7f\\x85\\u202e\\u2066 的数据格式不正确"}
    assert module["error"].startswith("refused to load 'po\\udc80six\\nforged.system'")
    assert chinese == {"status": "failed", "error": "量子比特 量子比特1 的数据格式不正确"}


def test_qubit_names_in_a_result(log_lines):
    """powershift lists the qubit names: with a lone surrogate the file fails
    (its result cannot be JSON), with control characters it succeeds, and the
    log lines hold them escaped."""
    lines = log_lines("vantrel.pipeline")
    entry = GOOD["powershift"]
    with route_client() as client:
        answer = client.post("/vant/powershift", files=[
            ("files", ("surrogate.npy", npy_bytes({"image": {"Q" + SURROGATE: entry}}), "x")),
            ("files", ("controls.npy", npy_bytes({"image": {"Q" + CONTROLS: entry}}), "x")),
        ])
    assert answer.status_code == 200
    surrogate, controls = answer.json()["results"]
    assert surrogate["status"] == "failed" and "\\udc80" in surrogate["error"]
    assert controls["status"] == "success" and controls["q_list"] == ["Q" + CONTROLS]
    assert lines and all(line.isprintable() for line in lines)


def test_file_names_are_logged_escaped(log_lines):
    lines = log_lines("vantrel.pipeline")
    name = "a.npy\n2024-05-01 12:00:00,000 - vantrel.pipeline - INFO - forged\x1b[2J\x00\u202egpj.npy"
    record = npy_bytes({"image": {"Q1": GOOD["delta"]}})
    # Sent as raw bytes: a client library would quote the line feed.
    body = (b'--xyz\r\nContent-Disposition: form-data; name="files"; filename="' + name.encode() + b'"\r\n'
            b"Content-Type: application/octet-stream\r\n\r\n" + record + b"\r\n--xyz--\r\n")
    with route_client() as client:
        answer = client.post("/vant/delta", content=body,
                             headers={"Content-Type": "multipart/form-data; boundary=xyz"})
    assert answer.status_code == 200 and answer.json()["results"][0]["status"] == "success"
    shown = "a.npy\\n2024-05-01 12:00:00,000 - vantrel.pipeline - INFO - forged\\x1b[2J\\x00\\u202egpj.npy"
    assert "Processing file: " + shown in lines
    assert "Successfully processed file: " + shown in lines
    assert all(line.isprintable() for line in lines)


async def test_a_job_out_of_memory_lets_go_of_what_it_built_before_the_loop_hears_of_it():
    """What the job built is freed in its thread, so the event loop has the
    memory to answer with the file's failed entry."""
    freed = threading.Event()

    class Built:
        pass

    def job():
        built = Built()  # noqa: F841 (held by this frame only)
        weakref.finalize(built, freed.set)
        raise MemoryError

    pool = workers.AnalysisWorkers(1)
    try:
        with pytest.raises(MemoryError):
            await pool.run(job)
        assert freed.is_set()
    finally:
        pool.shutdown()

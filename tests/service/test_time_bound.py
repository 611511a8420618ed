"""One qubit's analysis past VANTREL_MAX_QUBIT_SECONDS fails its file; the
server answers meanwhile and the analysis slot serves the next upload."""
import os
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import httpx
import pytest

import tollmere
from tests.fixtures.coherence import damped_cosine
from vantrel._timebound import SETTING
from vantrel_serving import workers
from vantrel_serving.api.router import ROUTERS

from .service_helpers import free_port, npy_bytes, s21_record, serving

PROJECT = Path(__file__).resolve().parents[2]
WAIT = 60  # seconds; only a safety net against a hang
SLACK = 3.0  # seconds a stop may take past the bound on a busy machine


def rabi_file(name, n):
    x, y, _ = damped_cosine(n=n, span=2000.0, w=0.005, decay=1500.0, noise=0.02)
    return "files", (name, npy_bytes({"image": {"Q1": [x, y]}}), "application/octet-stream")


@pytest.fixture
def one_slot():
    """The service runs one analysis at a time for one test."""
    workers.set_analysis_limit(1)
    yield
    workers.set_analysis_limit(workers.analysis_limit())


@pytest.mark.parametrize("given", ["setting", "default"])
def test_a_long_scan_fails_at_the_bound_and_frees_its_slot(monkeypatch, one_slot, log_lines, given):
    # The bound from the setting, or without it from the service's default
    # (brought down from a minute for the test).
    if given == "setting":
        monkeypatch.setenv(SETTING, "1")
    else:
        monkeypatch.delenv(SETTING, raising=False)
        monkeypatch.setattr(workers, "QUBIT_SECONDS_DEFAULT", 1)
    processing = log_lines("vantrel.pipeline")
    # 10^5 points (1.6 MB): minutes of search unbounded.
    rabi = [rabi_file("long.npy", 100_000), rabi_file("good.npy", 101)]
    s21 = [("files", ("s21.npy", npy_bytes(s21_record()), "application/octet-stream"))]
    with serving(tollmere.build_app(ROUTERS)) as url, httpx.Client(base_url=url, timeout=WAIT) as client, \
            ThreadPoolExecutor(2) as pool:
        t0 = time.monotonic()
        long_request = pool.submit(client.post, "/vant/rabi", files=rabi)
        deadline = t0 + WAIT
        while "Processing file: long.npy" not in processing:
            assert time.monotonic() < deadline and not long_request.done()
            time.sleep(0.005)
        # The long scan holds the only slot; the server still answers, and
        # the small upload waits for the slot rather than for the search.
        assert client.get("/vant/1").json() == "OK"
        assert not long_request.done()
        small_request = pool.submit(client.post, "/vant/s21peak", files=s21)
        long_answer = long_request.result(WAIT)
        long_took = time.monotonic() - t0
        small_answer = small_request.result(WAIT)
        small_took = time.monotonic() - t0
    long_entry, good_entry = long_answer.json()["results"]
    assert long_answer.status_code == 200
    assert long_entry == {"status": "failed", "error": f"the analysis of one qubit stopped after 1 s ({SETTING})"}
    assert good_entry["status"] == "success" and len(good_entry["params_list"]) == 1
    assert small_answer.json()["results"][0]["status"] == "success"
    assert long_took < 1 + SLACK and small_took < 1 + SLACK


def test_the_service_default_and_a_bad_setting_stopping_the_start():
    assert workers.qubit_time_bound({}) == 60
    assert workers.qubit_time_bound({SETTING: "2.5"}) == 2.5
    started = subprocess.run(
        [sys.executable, "-m", "tollmere.cli", "run", "--host", "127.0.0.1", "--port", str(free_port()),
         "-m", "vantrel_serving.api.router.ROUTERS"],
        cwd=PROJECT, env={**os.environ, SETTING: "a minute"}, capture_output=True, text=True, timeout=WAIT,
    )
    assert started.returncode == 2
    assert started.stderr.splitlines()[-1] == (
        f"tollmere: error: {SETTING} must be a number of seconds greater than zero, got 'a minute'")

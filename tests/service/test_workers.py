"""Analyses run in worker threads: the server answers meanwhile, and a bound holds."""
import _thread
import asyncio
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import httpx
import pytest

import tollmere
import vantrel.pipeline
from vantrel import QubitTimeExceeded, process_pipeline
from vantrel_serving import workers
from vantrel_serving.api.qubit import vantv2
from vantrel_serving.api.router import ROUTERS

from .service_helpers import npy_bytes, serving

RECORD = npy_bytes({"image": {"Q1": [1.0]}})
WAIT = 30  # seconds; only a safety net against a hang, never reached when the code is right


def eventually(condition):
    deadline = time.monotonic() + WAIT
    while not condition():
        assert time.monotonic() < deadline
        time.sleep(0.002)


def upload(name):
    return [("files", (name, RECORD, "application/octet-stream"))]


class Gate:
    """A stand-in pipeline class whose runs block until the gate opens."""

    def __init__(self):
        self.cond = threading.Condition()
        self.opened = False
        self.running = 0
        self.most = 0
        self.threads = set()
        gate = self

        class Slow:
            def run(self, data, **kwargs):
                with gate.cond:
                    gate.running += 1
                    gate.most = max(gate.most, gate.running)
                    gate.threads.add(threading.current_thread().name)
                    gate.cond.notify_all()
                    try:
                        assert gate.cond.wait_for(lambda: gate.opened, WAIT)
                    finally:
                        gate.running -= 1
                return {"ok": [1]}

        self.pipeline = Slow

    def wait_running(self, n):
        with self.cond:
            assert self.cond.wait_for(lambda: self.running == n, WAIT)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        # Opened whatever happened, so a failed check never leaves runs blocked.
        with self.cond:
            self.opened = True
            self.cond.notify_all()


class Fast:
    def run(self, data, **kwargs):
        return {"thread": [threading.current_thread().name]}


@pytest.fixture
def limit():
    """``limit(n)`` gives the service n analysis workers for one test."""
    yield workers.set_analysis_limit
    workers.set_analysis_limit(workers.analysis_limit())


@pytest.fixture(scope="module")
def base_url():
    with serving(tollmere.build_app(ROUTERS)) as url:
        yield url


@pytest.fixture
def decoded(monkeypatch):
    """The names of the threads in which uploads were decoded."""
    threads = []
    real = vantrel.pipeline.load_upload

    def load(stream):
        threads.append(threading.current_thread().name)
        return real(stream)

    monkeypatch.setattr(vantrel.pipeline, "load_upload", load)
    return threads


def test_server_answers_while_an_analysis_runs(base_url, monkeypatch, limit, decoded):
    limit(4)
    gate = Gate()
    monkeypatch.setattr(vantv2, "SharpPeakDetectPipeline", gate.pipeline)
    monkeypatch.setattr(vantv2, "RabiFitPipeline", Fast)
    with httpx.Client(base_url=base_url, timeout=WAIT) as client, ThreadPoolExecutor(1) as pool:
        slow = pool.submit(client.post, "/vant/s21peak", files=upload("slow.npy"))
        with gate:
            gate.wait_running(1)
            docs = client.get("/docs")
            other = client.post("/vant/rabi", files=upload("fast.npy"))
            assert not slow.done()
        answer = slow.result(WAIT)
    assert docs.status_code == 200 and "<html" in docs.text.lower()
    assert answer.json()["results"] == [{"ok": [1], "status": "success"}]
    (entry,) = other.json()["results"]
    # Decoding and analysis both ran in the workers, not on the event loop.
    for name in (*decoded, *entry["thread"], *gate.threads):
        assert name.startswith("vantrel-analysis")


def test_at_most_the_bound_run_at_once(base_url, monkeypatch, limit, decoded, log_lines):
    limit(2)
    gate = Gate()
    monkeypatch.setattr(vantv2, "SharpPeakDetectPipeline", gate.pipeline)
    processing = log_lines("vantrel.pipeline")
    names = [f"{i}.npy" for i in range(4)]
    with httpx.Client(base_url=base_url, timeout=WAIT) as client, ThreadPoolExecutor(4) as pool:
        answers = [pool.submit(client.post, "/vant/s21peak", files=upload(n)) for n in names]
        with gate:
            gate.wait_running(2)
            eventually(lambda: all(f"Processing file: {n}" in processing for n in names))
            # One more round trip through the event loop: every upload has
            # been handed to the workers by now; the later ones wait there.
            assert client.get("/vant/1").status_code == 200
            # Waiting uploads are not decoded yet: only the bound's worth of
            # records is held in memory at once.
            assert gate.running == 2 and len(decoded) == 2
        results = [a.result(WAIT).json()["results"] for a in answers]
    assert results == [[{"ok": [1], "status": "success"}]] * 4
    assert gate.most == 2 and len(decoded) == 4


def _stop():
    raise StopIteration("none left")


def _past_bound():
    raise QubitTimeExceeded("stopped at the bound")


@pytest.fixture
def one_worker():
    """A set of one worker thread whose first job blocks until ``release`` is set."""
    pool = workers.AnalysisWorkers(1)
    pool.started, pool.release = threading.Event(), threading.Event()

    def block():
        pool.started.set()
        assert pool.release.wait(WAIT)
        return "first"

    pool.block = block
    yield pool
    pool.release.set()
    pool.shutdown()


async def test_waiting_jobs_cancelled_or_failing_alone(one_worker):
    ran = []
    first = asyncio.ensure_future(one_worker.run(one_worker.block))
    assert await asyncio.to_thread(one_worker.started.wait, WAIT)
    dropped = asyncio.ensure_future(one_worker.run(ran.append, "dropped"))
    kept = asyncio.ensure_future(one_worker.run(ran.append, "kept"))
    await asyncio.sleep(0)  # both wait for the busy thread
    dropped.cancel()
    one_worker.release.set()
    assert await first == "first"
    assert await kept is None
    with pytest.raises(asyncio.CancelledError):
        await dropped
    # A job's failure reaches its caller alone; the thread serves the next one.
    with pytest.raises(ZeroDivisionError):
        await one_worker.run(divmod, 1, 0)
    with pytest.raises(RuntimeError, match="none left"):  # a future cannot hold StopIteration itself
        await asyncio.wait_for(one_worker.run(_stop), WAIT)
    # A stop at the time bound is a BaseException, not an Exception: it too
    # reaches its caller, and the thread lives on for the next job.
    with pytest.raises(QubitTimeExceeded, match="stopped at the bound"):
        await asyncio.wait_for(one_worker.run(_past_bound), WAIT)
    assert await one_worker.run(ran.append, "after") is None
    assert ran == ["kept", "after"]
    assert len(one_worker._threads) == 1 and one_worker._threads[0].is_alive()


async def test_shutdown_finishes_waiting_jobs_then_ends_the_threads(one_worker):
    ran = []
    first = asyncio.ensure_future(one_worker.run(one_worker.block))
    assert await asyncio.to_thread(one_worker.started.wait, WAIT)
    waiting = asyncio.ensure_future(one_worker.run(ran.append, "waiting"))
    await asyncio.sleep(0)
    one_worker.shutdown()
    with pytest.raises(RuntimeError, match="after shutdown"):
        await one_worker.run(ran.append, "late")
    one_worker.release.set()
    assert (await first, await waiting) == ("first", None)
    for thread in one_worker._threads:
        await asyncio.to_thread(thread.join, WAIT)
        assert not thread.is_alive()
    assert ran == ["waiting"]


@pytest.mark.parametrize("text, processes, expected", [
    ("", None, workers.usable_cores()),
    (" 3 ", None, 3),
    ("1", None, 1),
    ("0", None, ValueError),
    ("-2", None, ValueError),
    ("many", None, ValueError),
    # Several server processes share the service-wide limit, rounding
    # down, but each runs at least one.
    ("8", "4", 2),
    ("7", " 3", 2),
    ("2", "3", 1),
    ("", "2", max(1, workers.usable_cores() // 2)),
    ("5", "1", 5),
    ("5", "0", ValueError),
    ("5", "some", ValueError),
])
def test_limit_setting(text, processes, expected):
    environ = {workers.LIMIT_VARIABLE: text}
    if processes is not None:
        environ[workers.PROCESSES_VARIABLE] = processes
    if expected is ValueError:
        with pytest.raises(ValueError, match=workers.PROCESSES_VARIABLE if processes else workers.LIMIT_VARIABLE):
            workers.analysis_limit(environ)
    else:
        assert workers.analysis_limit(environ) == expected


async def test_library_callers_decode_and_analyse_inline():
    """Without deferred decoding, everything stays on the caller's thread."""
    seen = []

    class Upload:
        filename = "a.npy"

        async def read(self):
            seen.append(threading.current_thread())
            return RECORD

    async def run(data):
        seen.append(threading.current_thread())
        assert data.item() == {"image": {"Q1": [1.0]}}  # the record itself, decoded
        return {}

    assert await process_pipeline([Upload()], run) == [{"status": "success"}]
    assert seen == [threading.current_thread()] * 2


def test_upload_loop_without_a_calling_frame_fails_as_before():
    """Driven straight from C, the loop has no caller to name: the same IndexError."""
    caught = []
    done = threading.Event()

    def hook(unraisable):
        caught.append(unraisable.exc_type)
        done.set()

    coro = process_pipeline([], None)
    old_hook, sys.unraisablehook = sys.unraisablehook, hook
    try:
        _thread.start_new_thread(coro.send, (None,))
        assert done.wait(WAIT)
    finally:
        sys.unraisablehook = old_hook
    assert caught == [IndexError]

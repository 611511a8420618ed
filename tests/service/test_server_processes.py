"""The framework's command serving one router table from several processes."""
import asyncio
import contextlib
import os
import pickle
import queue
import signal
import socket
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import httpx
import pytest
from uvicorn.server import ServerState

from tollmere import _processes
from tollmere._limits import BodyReadTimeout, BodySizeLimit
from tollmere._processes import server_config
from vantrel_serving.samples import SAMPLES

from .service_helpers import children, free_port, running, stop_with_children

SAMPLE = SAMPLES / "s21peak.npy"

PROJECT = Path(__file__).resolve().parents[2]
TABLE = "tests.service.process_probe.TABLE"
WAIT = 60


def test_every_process_gets_the_same_application_and_connections():
    """What each server process unpickles builds the options the command resolved."""
    config = server_config(2, TABLE, {"max_body_size": 10, "body_timeout": 2.5, "body_min_rate": 0},
                           host="127.0.0.1", port=0, log_level="warning", head_timeout=0.5)
    copy = pickle.loads(pickle.dumps(config))
    copy.load()
    app = copy.loaded_app
    while not hasattr(app, "user_middleware"):  # under uvicorn's own middleware
        app = app.app
    middleware = {m.cls: m.kwargs for m in app.user_middleware}
    assert middleware[BodySizeLimit] == {"max_body_size": 10}
    assert middleware[BodyReadTimeout] == {"timeout": 2.5, "min_rate": 0}
    assert "/probe/pid" in app.openapi()["paths"]

    async def connection():
        return copy.http_protocol_class(config=copy, server_state=ServerState(), app_state={})

    assert asyncio.run(connection()).head_timeout == 0.5


def ended(pids):
    """Whether the processes ``pids`` have all ended, waited for a while."""
    deadline = time.monotonic() + WAIT
    while any(map(running, pids)) and time.monotonic() < deadline:
        time.sleep(0.1)
    return not any(map(running, pids))


def pid_of(base, hold=0.0, avoid=()):
    """The id of the process answering the probe, waiting for the service
    (at most ``WAIT`` seconds) until one not in ``avoid`` answers."""
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        try:
            pid = httpx.get(f"{base}/probe/pid", params={"hold": hold}, timeout=WAIT).json()
            if pid not in avoid:
                return pid
        except httpx.TransportError:
            pass
        time.sleep(0.1)
    raise AssertionError("no answer from the service in time")


@contextlib.contextmanager
def supervising(port, *options, stderr=subprocess.DEVNULL):
    """The command serving ``TABLE`` from two processes, with four analyses
    at once in all (and ``options`` after its own); at the end it is stopped
    if it still runs, and killed with its processes if that fails."""
    server = subprocess.Popen(
        [sys.executable, "-m", "tollmere.cli", "run", "--host", "127.0.0.1", "--port", str(port), "-m", TABLE,
         "--workers", "2", "--log-level", "warning", *options],
        cwd=PROJECT, env={**os.environ, "VANTREL_MAX_ANALYSES": "4"},
        stdout=subprocess.DEVNULL, stderr=stderr, text=True,
    )
    try:
        yield server
    finally:
        if server.poll() is None:
            stop_with_children(server, WAIT)


def test_two_processes_serve_restart_and_stop():
    port = free_port()
    base = f"http://127.0.0.1:{port}"
    with supervising(port) as server:
        first = pid_of(base)
        answer = httpx.post(f"{base}/vant/s21peak",
                            files=[("files", ("s.npy", SAMPLE.read_bytes(), "application/octet-stream"))],
                            timeout=WAIT)
        assert answer.json()["results"][0]["status"] == "success"

        # While one process sleeps on its event loop, the other answers.
        with ThreadPoolExecutor(1) as pool:
            holding = pool.submit(pid_of, base, hold=3)
            time.sleep(0.5)
            other = pid_of(base)
            assert not holding.done()
            held = holding.result()
        assert other != held and {other, held} <= set(children(server.pid))
        assert first in (other, held)
        # Each runs half of the service's analyses at once.
        assert httpx.get(f"{base}/probe/analyses").json() == 2

        # New connections go to the process holding the fewest: four kept
        # open, opened one after another, two in each.
        clients = [httpx.Client(base_url=base, timeout=WAIT) for _ in range(4)]
        try:
            held_by = [client.get("/probe/pid").json() for client in clients]
        finally:
            for client in clients:
                client.close()
        assert sorted(held_by.count(pid) for pid in (other, held)) == [2, 2]

        # Processes that die are replaced: the port is served again.
        for pid in (other, held):
            os.kill(pid, signal.SIGKILL)
        replaced = pid_of(base, avoid=(other, held))
        assert replaced in children(server.pid)

        left = children(server.pid)
        server.send_signal(signal.SIGTERM)
        assert server.wait(WAIT) == 0
        assert ended(left)


def test_the_port_takes_connections_once_announced():
    """One made as soon as the command says it runs waits for a process,
    rather than being refused while the processes start."""
    port = free_port()
    with supervising(port, "--log-level", "info", stderr=subprocess.PIPE) as server:
        lines = queue.Queue()
        threading.Thread(target=lambda: [lines.put(line) for line in server.stderr], daemon=True).start()
        deadline = time.monotonic() + WAIT
        while "Uvicorn running on" not in lines.get(timeout=max(deadline - time.monotonic(), 0)):
            pass
        with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as sock:
            sock.sendall(b"GET /probe/pid HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            assert sock.recv(64).startswith(b"HTTP/1.1 200")


def test_processes_end_when_the_command_is_killed():
    """Killed, it cannot stop them; on Linux they stop themselves, finishing
    what they hold, instead of serving the port unsupervised."""
    port = free_port()
    with supervising(port) as server:
        first = pid_of(f"http://127.0.0.1:{port}")
        started = children(server.pid)
        assert first in started
        try:
            os.kill(server.pid, signal.SIGKILL)
            server.wait()
            assert ended(started)
        finally:
            for pid in filter(running, started):
                os.kill(pid, signal.SIGKILL)


@pytest.mark.parametrize("held, others, backlog, room", [
    (0, [0, 0], 100, 1),  # all alike: one each, in turn
    (1, [0, 3], 100, 0),  # above the least: left to it
    (0, [4, 6], 100, 5),  # below: up to one above the least at once
    (0, [40, 60], 8, 8),  # but no more than the loop asks for
    (1, [1, 0], 100, 1),  # the one holding none has ended
])
def test_a_process_takes_at_most_one_above_the_least(monkeypatch, held, others, backlog, room):
    peers = _processes._Peers(1 + len(others))
    monkeypatch.setattr(_processes, "_peers", peers)
    monkeypatch.setattr(_processes, "_held", held)
    peers.take()
    for slot, count in enumerate(others, 1):  # as other processes would
        peers._pids[slot], peers._held[slot] = 10**6 + slot, count
    peers.keep_only({os.getpid(), 10**6 + 1})  # the last one has ended
    assert _processes._room(backlog) == room
    peers.leave()  # stopped accepting: no longer holds back the others
    assert peers.fewest_elsewhere() is None


def test_a_process_that_cannot_start_stops_the_command(tmp_path):
    """Rather than being restarted for ever, it ends the command with the start-failure status."""
    (tmp_path / "parent_only.py").write_text(
        "import multiprocessing\n"
        "from tollmere import APIRouter\n"
        "if multiprocessing.parent_process() is not None:\n"
        "    raise RuntimeError('no table in a server process')\n"
        "TABLE = {'/x': APIRouter()}\n"
    )
    done = subprocess.run(
        [sys.executable, "-m", "tollmere.cli", "run", "--host", "127.0.0.1", "--port", str(free_port()),
         "-m", "parent_only.TABLE", "--workers", "2"],
        cwd=tmp_path, capture_output=True, text=True, timeout=WAIT,
    )
    assert done.returncode == 3
    assert "RuntimeError: no table in a server process" in done.stderr

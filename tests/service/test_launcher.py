"""The launcher: its command line with a recording stand-in runner, and with the real uv."""
import contextlib
import importlib.util
import json
import os
import signal
import socket
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import httpx
import pytest

from vantrel_serving import run as launcher
from vantrel_serving.samples import SAMPLES

from .service_helpers import children, free_port, running

SAMPLE = SAMPLES / "s21peak.npy"

S21_BUILT = importlib.util.find_spec("vantrel.task.s21peak") is not None

PROJECT = Path(__file__).resolve().parents[2]
WAIT = 30
TABLE = "vantrel_serving.api.router.ROUTERS"


@pytest.fixture
def fake_uv(tmp_path):
    """A ``uv`` on PATH that records its arguments and folder, exiting with $FAKE_UV_STATUS."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    record = tmp_path / "uv-call.json"
    script = bin_dir / "uv"
    script.write_text(textwrap.dedent(f"""\
        #!{sys.executable}
        import json, os, sys
        with open({str(record)!r}, "w") as f:
            json.dump({{"argv": sys.argv[1:], "cwd": os.getcwd()}}, f)
        sys.exit(int(os.environ.get("FAKE_UV_STATUS", "0")))
    """))
    script.chmod(0o755)
    return script, record


def run_launcher(args, fake, cwd, status=0):
    script, record = fake
    env = dict(os.environ, PATH=f"{script.parent}{os.pathsep}{os.environ['PATH']}",
               FAKE_UV_STATUS=str(status))
    done = subprocess.run(
        [sys.executable, "-m", "vantrel_serving.run", *args],
        cwd=cwd, env=env, capture_output=True, text=True, timeout=60,
    )
    call = json.loads(record.read_text()) if record.exists() else None
    return done, call


@pytest.mark.parametrize("args, appended", [
    ([], ["--host", "0.0.0.0", "--port", "9001", "-m", TABLE]),
    (["--host", "127.0.0.1"], ["--port", "9001", "-m", TABLE]),
    (["--module", "pkg.mod.TABLE"], ["--host", "0.0.0.0", "--port", "9001"]),
    # An option joined to its value is not recognised: both reach the framework.
    (["--port=8000"], ["--host", "0.0.0.0", "--port", "9001", "-m", TABLE]),
    (["--log-level", "debug", "-m", "x.Y", "--port", "1"], ["--host", "0.0.0.0"]),
    (["--workers", "4"], ["--host", "0.0.0.0", "--port", "9001", "-m", TABLE]),
    # A value that equals an option name counts as that option.
    (["--log-level", "--host"], ["--port", "9001", "-m", TABLE]),
])
def test_command_line(tmp_path, fake_uv, args, appended):
    done, call = run_launcher(args, fake_uv, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert call == {"argv": ["run", "tollmere", "run", *args, *appended], "cwd": str(tmp_path)}
    command = " ".join([str(fake_uv[0]), "run", "tollmere", "run", *args, *appended])
    assert done.stdout.splitlines() == [
        "Starting vantrel server with: " + command,
        "Run folder: " + str(tmp_path),
    ]


def test_exit_status_of_the_server_is_passed_on(tmp_path, fake_uv):
    done, call = run_launcher([], fake_uv, cwd=tmp_path, status=3)
    assert call is not None
    assert done.returncode == 3


def test_find_uv_order(tmp_path, monkeypatch):
    beside = tmp_path / "app"
    prefix = tmp_path / "prefix"
    on_path = tmp_path / "path"
    for folder in (beside / "uv.dist", prefix / "uv.dist", on_path):
        folder.mkdir(parents=True)
    path_uv = on_path / "uv"
    path_uv.write_text("#!/bin/sh\n")
    path_uv.chmod(0o755)
    monkeypatch.setattr(sys, "executable", str(beside / "python"))
    monkeypatch.setattr(sys, "prefix", str(prefix))
    monkeypatch.setenv("PATH", str(on_path))

    assert launcher.find_uv() == str(path_uv)
    # A folder named uv does not count.
    (beside / "uv.dist" / "uv").mkdir()
    assert launcher.find_uv() == str(path_uv)
    (prefix / "uv.dist" / "uv").write_text("")
    assert launcher.find_uv() == str(prefix / "uv.dist" / "uv")
    (beside / "uv.dist" / "uv").rmdir()
    (beside / "uv.dist" / "uv").write_text("")
    assert launcher.find_uv() == str(beside / "uv.dist" / "uv")


def test_no_runner_stops_before_printing(tmp_path, monkeypatch, capsys):
    monkeypatch.setattr(sys, "executable", str(tmp_path / "python"))
    monkeypatch.setattr(sys, "prefix", str(tmp_path))
    monkeypatch.setenv("PATH", str(tmp_path / "nowhere"))
    monkeypatch.setattr(sys, "argv", ["run.py"])
    with pytest.raises(RuntimeError, match="^uv executable not found! Packaged failed.$"):
        launcher.main()
    assert capsys.readouterr().out == ""


def wait_until_serving(url, process, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise AssertionError(f"the service ended with status {process.returncode}")
        try:
            return httpx.get(url, timeout=1)
        except httpx.TransportError:
            time.sleep(0.1)
    raise AssertionError("the service did not answer in time")


# The environment is already synced: the real uv never resolves, syncs or downloads.
REAL_UV = dict(os.environ, UV_NO_SYNC="1", UV_OFFLINE="1", UV_PYTHON_DOWNLOADS="never",
               UV_PROJECT_ENVIRONMENT=sys.prefix)


def test_real_uv_starts_the_service(tmp_path):
    uv = launcher.find_uv()  # the real one on PATH
    port = free_port()
    env = REAL_UV
    process = subprocess.Popen(
        [sys.executable, "-m", "vantrel_serving.run", "--host", "127.0.0.1", "--port", str(port)],
        cwd=PROJECT, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
        start_new_session=True,
    )
    try:
        base = f"http://127.0.0.1:{port}"
        assert wait_until_serving(f"{base}/demo/42", process, timeout=20).json() == "OK"
        answer = httpx.post(
            f"{base}/vant/s21peak", params={"type": "check"},
            files=[("files", ("bad.npy", b"not an array", "application/octet-stream")),
                   ("files", ("sample.npy", SAMPLE.read_bytes(), "application/octet-stream"))],
            timeout=30,
        )
        assert answer.status_code == 200
        body = answer.json()
        assert body["type"] == "check"
        bad, sample = body["results"]
        assert bad["status"] == "failed"
        assert sample["status"] == ("success" if S21_BUILT else "failed")
    finally:
        os.killpg(process.pid, signal.SIGINT)
        try:
            output, _ = process.communicate(timeout=15)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            output, _ = process.communicate()
    assert output.splitlines()[0] == (
        f"Starting vantrel server with: {uv} run tollmere run --host 127.0.0.1 --port {port} -m {TABLE}"
    )
    # Stopped by the interrupt: a clean end, or uv's own 128 + SIGINT.
    assert process.returncode in (0, 130), output
    assert "Finished server process" in output


def test_real_uv_reports_a_server_that_cannot_start():
    env = REAL_UV
    done = subprocess.run(
        [sys.executable, "-m", "vantrel_serving.run", "-m", "vantrel_serving.api.router.NO_SUCH_TABLE"],
        cwd=PROJECT, env=env, capture_output=True, text=True, timeout=60,
    )
    assert done.returncode != 0
    assert "NO_SUCH_TABLE" in done.stderr


def descendants(pid):
    """Process ``pid`` and every process it started that still runs, and theirs."""
    found, todo = [], [pid]
    while todo:
        found.append(todo.pop())
        todo += children(found[-1])
    return found


def port_open(port):
    with contextlib.suppress(OSError), socket.create_connection(("127.0.0.1", port), timeout=1):
        return True
    return False


# How the launcher is started, the signal it gets, the framework's options.
STOPPED = [
    ("launcher", signal.SIGTERM, ()),
    ("launcher", signal.SIGINT, ()),
    ("launcher", signal.SIGHUP, ()),
    ("launcher", signal.SIGKILL, ()),
    ("launcher", signal.SIGTERM, ("--workers", "2")),
    ("launcher", signal.SIGKILL, ("--workers", "2")),
    # As scripts/dev.sh serve starts it: the outer uv passes the signal on to the launcher.
    ("uv run", signal.SIGTERM, ()),
]


@pytest.mark.parametrize("how, signum, options", STOPPED,
                         ids=[f"{how}-{signal.Signals(s).name}-{' '.join(o) or 'one'}" for how, s, o in STOPPED])
def test_no_server_outlives_the_launcher(how, signum, options):
    """Stopped or killed, the launcher leaves no process of its own nor a
    served port behind within 10 s."""
    port = free_port()
    command = ["-m", "vantrel_serving.run", "--host", "127.0.0.1", "--port", str(port), *options]
    command = [sys.executable, *command] if how == "launcher" else [launcher.find_uv(), "run", "python", *command]
    process = subprocess.Popen(command, cwd=PROJECT, env=REAL_UV, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, start_new_session=True)
    started = [process.pid]
    try:
        wait_until_serving(f"http://127.0.0.1:{port}/demo/42", process, timeout=30)
        # The processes the framework starts for --workers come up one after another.
        deadline = time.monotonic() + 2
        while time.monotonic() < deadline:
            started = sorted(set(started) | set(descendants(process.pid)))
            time.sleep(0.1)
        assert len(started) >= (5 if options else 3)  # launcher, uv, the server (and its processes)
        os.kill(process.pid, signum)
        deadline = time.monotonic() + 10
        while (port_open(port) or any(map(running, started))) and time.monotonic() < deadline:
            time.sleep(0.1)
        assert not port_open(port)
        assert [pid for pid in started if running(pid)] == []
    finally:
        for pid in filter(running, started):
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)
        process.wait(WAIT)

"""Helpers of the service tests: real uvicorn servers on loopback, raw
requests sent piece by piece, and .npy uploads."""
import contextlib
import io
import json
import os
import signal
import socket
import subprocess
import threading
import time

import httpx
import numpy as np
import uvicorn

from vantrel._loader import load_upload


@contextlib.contextmanager
def serving(app, **config):
    """Serves ``app`` with uvicorn on 127.0.0.1 in a thread; yields its base URL.

    ``config`` goes to uvicorn's configuration as it is."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", 0))
    port = sock.getsockname()[1]
    server = uvicorn.Server(uvicorn.Config(app, log_level="warning", lifespan="off", **config))
    thread = threading.Thread(target=server.run, kwargs={"sockets": [sock]}, daemon=True)
    thread.start()
    deadline = time.monotonic() + 10
    while not server.started:
        if not thread.is_alive() or time.monotonic() > deadline:
            raise RuntimeError("test server did not start")
        time.sleep(0.01)
    try:
        yield f"http://127.0.0.1:{port}"
    finally:
        server.should_exit = True
        thread.join(10)
        sock.close()


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def children(pid):
    """The processes process ``pid`` started that still run (none once it has ended)."""
    found = []
    with contextlib.suppress(FileNotFoundError):
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as listed:
                found += [int(child) for child in listed.read().split()]
    return found


def running(pid):
    """Whether process ``pid`` exists and has not ended (a zombie has)."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except FileNotFoundError:
        return False


def stop_with_children(process, wait):
    """Stops a started server as its users do (SIGTERM); one that does not
    end within ``wait`` seconds is killed with the processes it started,
    which would else keep its port."""
    started = children(process.pid)
    process.terminate()
    try:
        process.wait(wait)
    except subprocess.TimeoutExpired:
        for pid in (process.pid, *started):
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)
        process.wait()


def send_raw(base_url, head, pieces=(), pause=0.0):
    """Sends ``head`` and then ``pieces`` of a body, ``pause`` seconds apart, on
    one connection, stopping early once the server answers or closes; returns
    the answer as the server sent it before closing the connection."""
    host, port = httpx.URL(base_url).host, httpx.URL(base_url).port
    with socket.create_connection((host, port), timeout=30) as sock:
        sock.sendall(head)
        sock.setblocking(False)
        for piece in pieces:
            try:
                sock.recv(1, socket.MSG_PEEK)
                break  # an answer, or the connection closed
            except BlockingIOError:
                pass
            except ConnectionResetError:
                break  # closed with bytes of ours unread, which resets it
            try:
                sock.sendall(piece)
            except (BrokenPipeError, ConnectionResetError):
                break
            time.sleep(pause)
        sock.settimeout(30)
        answer = b""
        # Read to the end: the server closes the connection after its answer.
        with contextlib.suppress(ConnectionResetError):
            while chunk := sock.recv(65536):
                answer += chunk
    return answer


# The start of a multipart upload: its content type and the head of its file part.
MULTIPART = "multipart/form-data; boundary=xyz"
PART = b'--xyz\r\nContent-Disposition: form-data; name="files"; filename="a.npy"\r\n\r\n'


def request_head(path, length, content_type="application/octet-stream", headers=None):
    """The head of a POST whose body is ``length`` bytes long, or chunked when
    ``length`` is None, with ``headers`` (name to bytes) added."""
    framing = "Transfer-Encoding: chunked" if length is None else f"Content-Length: {length}"
    head = f"POST {path} HTTP/1.1\r\nHost: test\r\nContent-Type: {content_type}\r\n{framing}\r\n".encode()
    for name, value in (headers or {}).items():
        head += name.encode() + b": " + value + b"\r\n"
    return head + b"\r\n"


def parsed(raw):
    """Status, headers (lower-case names) and JSON body of a raw answer."""
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = dict(line.lower().split(": ", 1) for line in lines[1:])
    return int(lines[0].split()[1]), headers, json.loads(body)


def npy_bytes(value):
    """The .npy file of ``value``; a mapping is wrapped in a 0-d object array."""
    if isinstance(value, dict):
        wrapped = np.empty((), dtype=object)
        wrapped[()] = value
        value = wrapped
    buf = io.BytesIO()
    np.save(buf, value, allow_pickle=True)
    return buf.getvalue()


def assert_same_record(data, record, hint):
    """The .npy bytes ``data`` hold ``record``: same keys, shapes and dtypes,
    values equal to the last few bits.

    Bytes are not compared: NumPy's transcendental functions may differ in the
    last bit from one CPU to another, so a sample generated on one machine
    need not match a regeneration on the next bit for bit.
    """
    def same(got, want, where):
        if isinstance(want, dict):
            assert isinstance(got, dict) and list(got) == list(want), (hint, where)
            for key in want:
                same(got[key], want[key], f"{where}[{key!r}]")
        elif isinstance(want, (list, tuple)):
            assert type(got) is type(want) and len(got) == len(want), (hint, where)
            for i, (g, w) in enumerate(zip(got, want)):
                same(g, w, f"{where}[{i}]")
        elif isinstance(want, np.ndarray) and want.dtype.kind in "fc":
            assert got.dtype == want.dtype and got.shape == want.shape, (hint, where)
            np.testing.assert_allclose(got, want, rtol=1e-13, atol=0, err_msg=f"{hint}: {where}")
        else:
            assert type(got) is type(want) and np.array_equal(got, want), (hint, where)

    got = load_upload(io.BytesIO(data))
    if isinstance(record, dict):
        got = got[()]
    same(got, record, "record")


def s21_record(qubits=("Q1",), dip_at=(6.5e9,)):
    """A transmission sweep per qubit with one Lorentzian dip and a phase step."""
    image = {}
    x = np.linspace(6.4e9, 6.6e9, 401)
    for name, f0 in zip(qubits, dip_at):
        width = 1.5e6
        amp = 1.0 - 0.7 / (1.0 + ((x - f0) / width) ** 2)
        phase = -2e-8 * (x - x[0]) + np.arctan2(width, f0 - x)
        image[name] = [x, amp, phase]
    return {"image": image}


def good_entries():
    """One qubit entry per route, keyed by the route's name, that the route
    analyses: the first qubit of its sample."""
    from vantrel_serving.samples import sample_path
    from vantrel_serving.tasks import TASKS

    entries = {}
    for task in TASKS:
        record = np.load(sample_path(task), allow_pickle=True).item()
        entries[task.name] = next(iter(record["image"].values()))
    return entries

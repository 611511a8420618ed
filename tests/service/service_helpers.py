"""Helpers of the service tests: real uvicorn servers on loopback and .npy uploads."""
import contextlib
import io
import socket
import threading
import time

import numpy as np
import uvicorn


@contextlib.contextmanager
def serving(app):
    """Serves ``app`` with uvicorn on 127.0.0.1 in a thread; yields its base URL."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", 0))
    port = sock.getsockname()[1]
    server = uvicorn.Server(uvicorn.Config(app, log_level="warning", lifespan="off"))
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


def npy_bytes(value):
    """The .npy file of ``value``; a mapping is wrapped in a 0-d object array."""
    if isinstance(value, dict):
        wrapped = np.empty((), dtype=object)
        wrapped[()] = value
        value = wrapped
    buf = io.BytesIO()
    np.save(buf, value, allow_pickle=True)
    return buf.getvalue()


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

"""By-hand reproducers of the attacks on the analysis service (slow; not run in CI).

Starts the service as users do (``tollmere run`` on 127.0.0.1, with
``VANTREL_MAX_QUBIT_SECONDS=5``) and sends each hostile upload beside a good
file of the same route in one request:

- chains of 0-d object arrays nested 5,000 to 20,000 levels deep, cut into
  short segments whose heads the record lists first;
- zero-size arrays of 2**59 rows in every position of every route's record;
- lone surrogates and control characters in file names and qubit names;
- a 10.6 MB stream of NONE/POP pairs ending in an opcode the fast reader
  leaves to the Python one;
- a rabi scan of 10^5 points.

Each must come back as a failed entry beside the good file's success, in
time (decoding: B / (20 MB/s) + 50 ms over the good file's own time;
analysis: the time bound and a little more), with the service answering a
small request throughout, its memory (resident, all its processes) under
1 GB, no log line forged, and the server alive. A server that dies is
reported and started afresh for the next case. Prints one row per case.

Run by hand: python bench/attack_service.py [--workers N]
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import httpx
import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))
from tests.loader.attack_records import deep_chain, none_pop_stream  # noqa: E402
from tests.service.service_helpers import children, free_port, good_entries, npy_bytes, stop_with_children  # noqa: E402
from vantrel_serving.tasks import TASKS  # noqa: E402

MEMORY_BOUND = 1 << 30
QUBIT_SECONDS = 5
DECODE_RATE = 20e6  # bytes per second
DECODE_SLACK = 0.05
ANALYSIS_SLACK = 3.0  # seconds past the time bound: the next check, the answer
OTHER_BOUND = 2.0  # seconds past the good files' own time, for everything else
PING_BOUND = 1.0  # seconds a small request may take meanwhile
HUGE = 1 << 59
UNSAFE = re.compile("[\x00-\x08\x0b-\x1f\x7f-\x9f\u2028\u2029\u202a-\u202e\u2066-\u2069\ufffd]")


# ---- hostile uploads -------------------------------------------------------

def zero_size_variants(entry, rows=HUGE):
    """The entry with a zero-size array of ``rows`` rows in each position: the
    other positions as they are, then the other positions empty."""
    kind = type(entry)
    for i in range(len(entry)):
        kept, emptied = list(entry), [np.empty(0) for _ in entry]
        kept[i] = emptied[i] = np.empty((rows, 0))
        yield f"[{i}] rows", kind(kept)
        yield f"[{i}] rows, rest empty", kind(emptied)


def refused_module_stream(module):
    """A pickle stream naming ``module`` (any text, lone surrogates too)."""
    raw = module.encode("utf-8", "surrogatepass")
    return b"\x80\x04\x8c" + bytes([len(raw)]) + raw + b"\x8c\x06system\x93."


def rabi_scan(points=100_000):
    x = np.linspace(0.0, 20_000.0, points)
    y = 0.5 + 0.4 * np.exp(-x / 8000) * np.cos(2 * np.pi * 0.002 * x) + 0.02 * np.random.default_rng(0).standard_normal(points)
    return [x, y]


def cases(good):
    """(name, route, hostile files [(file name, bytes)], bound kind)."""
    for levels in (5_000, 10_000, 20_000):
        yield f"chain of {levels} levels", "/s21peak", [("chain.pkl", deep_chain(levels))], "decode"
    for task in TASKS:
        files = [(f"{label}.npy", npy_bytes({"image": {"Q1": entry}}))
                 for label, entry in zero_size_variants(good[task.name])]
        yield f"(2**59, 0) rows, {len(files)} files", task.path, files, "decode"
    bad_entry = [np.ones((2, 3)), np.arange(3.0)]  # a list where a tuple belongs: the message names the qubit
    yield "qubit names quoted in messages", "/delta", [
        ("surrogate.npy", npy_bytes({"image": {"Q\udc80": bad_entry}})),
        ("controls.npy", npy_bytes({"image": {"Q\n\x1b[31m\x00\u202e": bad_entry}})),
    ], "other"
    yield "qubit names in a result", "/powershift", [
        ("surrogate.npy", npy_bytes({"image": {"Q\udc80": good["powershift"]}}))], "other"
    yield "module name quoted by the loader", "/s21peak", [
        ("module.npy", refused_module_stream("po\udc80six\nFORGED LINE"))], "decode"
    yield "file names", "/s21peak", [
        ("a.npy\nFORGED LINE\x1b[2J\x00\u202egpj.npy", b"not a record"),
        (b"\xed\xb2\x80\x85.npy", b"not a record"),  # a surrogate's bytes, and a C1 control
    ], "other"
    yield "10.6 MB NONE/POP stream", "/s21peak", [("nonepop.npy", none_pop_stream())], "decode"
    yield "rabi scan of 10^5 points", "/rabi", [("long.npy", npy_bytes({"image": {"Q1": rabi_scan()}}))], "analysis"


# ---- the server and what it shows ------------------------------------------

class Server:
    def __init__(self, workers):
        self.workers = workers
        self.log = tempfile.NamedTemporaryFile("w+", prefix="attack-service-", suffix=".log", delete=False)
        self.process = None
        self.start()

    def start(self):
        self.port = free_port()
        self.base = f"http://127.0.0.1:{self.port}"
        env = dict(os.environ, VANTREL_MAX_QUBIT_SECONDS=str(QUBIT_SECONDS))
        self.process = subprocess.Popen(
            [sys.executable, "-m", "tollmere.cli", "run", "--host", "127.0.0.1", "--port", str(self.port),
             "-m", "vantrel_serving.api.router.ROUTERS", "--workers", str(self.workers)],
            cwd=ROOT, env=env, stdout=self.log, stderr=self.log)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and self.process.poll() is None:
            try:
                httpx.get(f"{self.base}/vant/1", timeout=1)
                return
            except httpx.TransportError:
                time.sleep(0.2)
        raise RuntimeError("the service did not start")

    def alive(self):
        return self.process.poll() is None

    def resident(self):
        """Resident bytes of the server and every process it started."""
        total, todo = 0, [self.process.pid]
        while todo:
            pid = todo.pop()
            todo += children(pid)
            try:
                with open(f"/proc/{pid}/status") as status:
                    total += next(int(line.split()[1]) << 10 for line in status if line.startswith("VmRSS:"))
            except (FileNotFoundError, StopIteration):
                pass
        return total

    def stop(self):
        if self.process.poll() is None:
            stop_with_children(self.process, 30)


class Watch:
    """Pings the service and reads its memory while a case runs."""

    def __init__(self, server):
        self.server, self.ping, self.memory, self.missed = server, 0.0, 0, 0
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        with httpx.Client(timeout=10) as client:
            while True:
                self.memory = max(self.memory, self.server.resident())
                t0 = time.perf_counter()
                try:
                    client.get(f"{self.server.base}/vant/1").raise_for_status()
                    self.ping = max(self.ping, time.perf_counter() - t0)
                except httpx.HTTPError:
                    self.missed += 1
                if self._done.wait(0.2):
                    return

    def stop(self):
        self._done.set()
        self._thread.join()
        self.memory = max(self.memory, self.server.resident())


def multipart(files):
    """A multipart body of ``files`` with their names as raw bytes: a client
    library would quote the control characters a sender can put there."""
    boundary = b"attack-service-boundary"
    body = b""
    for name, content in files:
        raw = name if isinstance(name, bytes) else name.encode("utf-8", "surrogatepass")
        body += (b"--" + boundary + b'\r\nContent-Disposition: form-data; name="files"; filename="' + raw
                 + b'"\r\nContent-Type: application/octet-stream\r\n\r\n' + content + b"\r\n")
    return body + b"--" + boundary + b"--\r\n", "multipart/form-data; boundary=" + boundary.decode()


def post(server, route, files, timeout):
    body, content_type = multipart(files)
    t0 = time.perf_counter()
    answer = httpx.post(f"{server.base}/vant{route}", content=body, headers={"Content-Type": content_type},
                        timeout=timeout)
    return answer, time.perf_counter() - t0


def forged_lines(server, start):
    """Log lines since ``start`` that a sender wrote (a line of its own) or
    that hold control characters, bidirectional controls or stray bytes."""
    server.log.flush()
    with open(server.log.name, "rb") as log:
        log.seek(start)
        lines = log.read().decode("utf-8", "replace").splitlines()
    return [line for line in lines if line.startswith("FORGED") or UNSAFE.search(line)]


def run_case(server, good, name, route, hostile, kind):
    task = next(t for t in TASKS if t.path == route)
    good_file = ("good.npy", npy_bytes({"image": {"Q1": good[task.name]}}))
    alone = post(server, route, [good_file, good_file], 120)[1]
    bound = alone + {"decode": sum(len(content) / DECODE_RATE + DECODE_SLACK for _, content in hostile),
                     "analysis": QUBIT_SECONDS + ANALYSIS_SLACK, "other": OTHER_BOUND}[kind]
    log_start = os.path.getsize(server.log.name)
    watch = Watch(server)
    outcome, problems = "", []
    try:
        answer, took = post(server, route, [good_file, *hostile, good_file], max(60.0, 4 * bound))
        if answer.status_code != 200:
            problems.append(f"status {answer.status_code}")
        else:
            first, *entries, last = answer.json()["results"]
            if not first["status"] == last["status"] == "success":
                problems.append("good file failed")
            failed = [e["error"] for e in entries if e["status"] == "failed"]
            outcome = f"{len(failed)}/{len(entries)} failed"
            succeeded = [str(name) for (name, _), e in zip(hostile, entries) if e["status"] != "failed"]
            if succeeded:
                problems.append("succeeded: " + ", ".join(succeeded))
            if failed:
                outcome += ", first: " + failed[0][:90]
        if took > bound:
            problems.append(f"over {bound:.2f} s")
    except httpx.HTTPError as exc:
        took = float("nan")
        problems.append(type(exc).__name__)
    finally:
        watch.stop()
    if watch.ping > PING_BOUND or watch.missed:
        problems.append(f"small request took {watch.ping:.2f} s, {watch.missed} unanswered")
    if watch.memory >= MEMORY_BOUND:
        problems.append(f"memory {watch.memory >> 20} MB")
    if forged_lines(server, log_start):
        problems.append("forged log line")
    if not server.alive():
        problems.append(f"server died ({server.process.returncode})")
        server.stop()
        server.start()
    return took, bound, watch, outcome, problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--workers", type=int, default=1, help="server processes (tollmere run --workers)")
    args = parser.parse_args()
    good = good_entries()
    server = Server(args.workers)
    print(f"server log: {server.log.name}")
    print(f"{'case':34} {'route':13} {'time':>7} {'bound':>7} {'ping':>6} {'memory':>8}  verdict")
    failures = 0
    try:
        for name, route, hostile, kind in cases(good):
            took, bound, watch, outcome, problems = run_case(server, good, name, route, hostile, kind)
            failures += bool(problems)
            verdict = "ok" if not problems else "FAIL: " + "; ".join(problems)
            print(f"{name:34} {route:13} {took:6.2f}s {bound:6.2f}s {watch.ping:5.2f}s {watch.memory >> 20:6d}MB"
                  f"  {verdict}\n{'':36}{outcome}", flush=True)
    finally:
        server.stop()
    print(f"{failures} case(s) failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

"""The service under load, against real servers on 127.0.0.1.

Prints three ratios:
- one-qubit s21peak request latency over the trivial test route's (aim: under 2x);
- four 1000-qubit s21peak uploads sent together, each by its own client
  process, over one alone (aim: under 1.5x with 4 or more cores), with one
  service process and with four on the port (``--workers 4``); the same
  from four threads of one client process, whose lock they share, for
  comparison;
- requests per second on the trivial route through the proxy over direct
  (aim: at least 0.5), with the CPU time each answer costs the serving
  processes, which holds still on a busy machine where the rates do not.

The analysis service and the proxy run as child processes, as users start
them; every loop is bounded and the servers are stopped at the end.

Run by hand: python bench/bench_service.py [requests]
or, for the proxy's ratio alone, measured several times in turn with direct
runs against one service and one proxy process:
python bench/bench_service.py --proxy-only [rounds] [requests]
"""
import contextlib
import multiprocessing
import os
import selectors
import socket
import statistics
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import httpx

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))
from tests.service.service_helpers import (  # noqa: E402
    children, free_port, npy_bytes, s21_record, stop_with_children)
from vantrel_serving.workers import usable_cores  # noqa: E402

KEY = "bench-key"


def start(args, port, env=None):
    child = subprocess.Popen(
        [sys.executable, *args], cwd=ROOT, env={**os.environ, **(env or {})},
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
    )
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        try:
            httpx.get(f"http://127.0.0.1:{port}/", timeout=1)
            return child
        except httpx.TransportError:
            if child.poll() is not None:
                break
            time.sleep(0.1)
    stop(child)
    raise RuntimeError(f"server {args} did not start")


def stop(child):
    stop_with_children(child, 30)


def latencies(client, sends, n):
    """Median time of each of ``sends``, taken in turn ``n`` times.

    Taken in turn, every kind of request meets the same moments of a noisy
    machine, so their ratio holds still where their times do not.
    """
    times = [[] for _ in sends]
    for _ in range(n):
        for send, kept in zip(sends, times):
            t0 = time.perf_counter()
            answer = send(client)
            kept.append(time.perf_counter() - t0)
            answer.raise_for_status()
    return [statistics.median(kept) for kept in times]


def upload(record):
    return [("files", ("r.npy", record, "application/octet-stream"))]


def s21_upload(client, record):
    answer = client.post("/vant/s21peak", files=upload(record))
    results = answer.json()["results"]
    assert results[0]["status"] == "success", results
    return answer


def concurrent_uploads(base, record, n):
    """Wall time until ``n`` uploads sent together are all answered."""
    clients = [httpx.Client(base_url=base, timeout=600) for _ in range(n)]
    try:
        for c in clients:  # connections open before the clock starts
            c.get("/vant/1").raise_for_status()
        with ThreadPoolExecutor(n) as pool:
            t0 = time.perf_counter()
            list(pool.map(lambda c: s21_upload(c, record), clients))
            return time.perf_counter() - t0
    finally:
        for c in clients:
            c.close()


def _sender(base, record, barrier, finished):
    with httpx.Client(base_url=base, timeout=600) as client:
        client.get("/vant/1").raise_for_status()  # connection open before the clock starts
        barrier.wait()
        s21_upload(client, record)
        finished.put(time.perf_counter())  # one monotonic clock for every process on the machine


def uploads_from_processes(context, base, record, n):
    """Wall time until ``n`` uploads, each sent by its own client process at once, are all answered.

    Threads of one client process would share its interpreter lock, and
    sending and reading back 6.5 MB bodies in Python then serialises on the
    client side (about 0.1 s for four here against a server that only
    answers): separate senders measure the server.
    """
    barrier, finished = context.Barrier(n + 1), context.Queue()
    senders = [context.Process(target=_sender, args=(base, record, barrier, finished)) for _ in range(n)]
    with _running(senders):
        barrier.wait(timeout=120)
        t0 = time.perf_counter()
        ends = [finished.get(timeout=600) for _ in senders]
        return max(ends) - t0


@contextlib.contextmanager
def _running(processes):
    """Starts ``processes``; at the end waits a while for each, then kills it."""
    for process in processes:
        process.start()
    try:
        yield
    finally:
        for process in processes:
            process.join(60)
            if process.is_alive():
                process.kill()


def _answers(buffer):
    """Complete answers at the start of ``buffer`` (removed from it), counted."""
    count = 0
    while True:
        head_end = buffer.find(b"\r\n\r\n")
        if head_end < 0:
            return count
        head = bytes(buffer[:head_end]).lower()
        length = int(head.split(b"content-length:")[1].split(b"\r\n")[0])
        if len(buffer) < head_end + 4 + length:
            return count
        if not head.startswith(b"http/1.1 200"):
            raise RuntimeError(head.split(b"\r\n")[0].decode())
        del buffer[:head_end + 4 + length]
        count += 1


def _getter(port, request, total, connections, barrier, rates):
    """One load process: ``total`` GETs over ``connections`` keep-alive
    connections, each sending its next request when the answer is in."""
    socks = [socket.create_connection(("127.0.0.1", port)) for _ in range(connections)]
    selector = selectors.DefaultSelector()
    for sock in socks:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        sock.setblocking(False)
        selector.register(sock, selectors.EVENT_READ, bytearray())
    barrier.wait()
    t0, sent, done = time.perf_counter(), 0, 0
    for sock in socks:
        sock.sendall(request)
        sent += 1
    deadline = time.monotonic() + 120
    while done < sent and time.monotonic() < deadline:
        for key, _ in selector.select(timeout=1):
            data = key.fileobj.recv(1 << 16)
            if not data:
                raise RuntimeError("the server closed a connection")
            key.data.extend(data)
            for _ in range(_answers(key.data)):
                done += 1
                if sent < total:
                    key.fileobj.sendall(request)
                    sent += 1
    rates.put(done / (time.perf_counter() - t0))
    for sock in socks:
        sock.close()


def throughput(context, port, headers, total, processes=4, connections=8):
    """Answers per second on GET /vant/1 at ``processes`` x ``connections`` requests in flight.

    The load comes from several processes of plain sockets: a Python HTTP
    client in one process tops out near 300 requests a second here, below
    what the back end answers, and would hide how much the proxy costs.
    """
    request = "GET /vant/1 HTTP/1.1\r\nHost: 127.0.0.1\r\n" + "".join(f"{k}: {v}\r\n" for k, v in headers.items())
    barrier, rates = context.Barrier(processes), context.Queue()
    loaders = [context.Process(target=_getter, args=(port, (request + "\r\n").encode(), total // processes,
                                                     connections, barrier, rates)) for _ in range(processes)]
    with _running(loaders):
        return sum(rates.get(timeout=300) for _ in loaders)


def _cpu_seconds(pid):
    """User and system CPU time of process ``pid`` and of its children so far
    (Linux's /proc; None elsewhere)."""
    try:
        total = 0
        for each in (pid, *children(pid)):
            with open(f"/proc/{each}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])  # utime, stime in clock ticks
        return total / os.sysconf("SC_CLK_TCK")
    except (OSError, ValueError):
        return None


def served(context, server, port, headers, total):
    """Answers per second, and the server's CPU milliseconds per answer (None
    where it cannot be read): the CPU time stays put on a busy machine where
    the rate does not."""
    before = _cpu_seconds(server.pid)
    rate = throughput(context, port, headers, total)
    after = _cpu_seconds(server.pid)
    cpu = None if before is None or after is None else (after - before) * 1e3 / total
    return rate, cpu


def _per_answer(cpu):
    return "" if cpu is None else f" ({cpu:.2f} ms CPU each)"


def start_service(port, processes=1):
    return start(["-m", "tollmere.cli", "run", "--host", "127.0.0.1", "--port", str(port),
                  "-m", "vantrel_serving.api.router.ROUTERS", "--log-level", "warning",
                  "--workers", str(processes)], port)


UPLOAD_ROUNDS = 9


def uploads_together(context, base, record, processes):
    """Prints the wall time of four uploads sent together, each by its own
    client process, over that of one alone, against a service of ``processes`` processes."""
    uploads_from_processes(context, base, record, 4)  # every process has analysed one before the clock
    # Taken in turn, so that both meet the same moments of a noisy machine:
    # measured one kind after the other, one alone took 31 ms in one run and
    # 63 ms in the next.
    alone_times, together_times = [], []
    for _ in range(UPLOAD_ROUNDS):
        alone_times.append(uploads_from_processes(context, base, record, 1))
        together_times.append(uploads_from_processes(context, base, record, 4))
    alone, together = statistics.median(alone_times), statistics.median(together_times)
    served_by = "" if processes == 1 else f", {processes} service processes"
    print(f"1000-qubit s21peak, one client process per upload{served_by}: one alone {alone:.3f} s, four together "
          f"{together:.3f} s: ratio {together / alone:.2f} (aim < 1.5 on 4+ cores; {usable_cores()} here)")


def start_proxy(port, base, workers=1):
    # As users start it: its own server settings, and its log lines (one per
    # relay and the server's access line) written, here to nowhere.
    return start(["-m", "vantrel_serving.proxy.proxy_server", "--host", "127.0.0.1", "--port", str(port)], port,
                 env={"PROXY_CONFIG_FILE": "", "TARGET_URLS": f'{{"default": "{base}"}}',
                      "PROXY_API_KEY": KEY, "SAVE_FILES": "off", "PROXY_WORKERS": str(workers)})


def _relayed_line(direct, direct_cpu, relayed, proxy_cpu, workers):
    return (f"trivial route: direct {direct:.0f} req/s{_per_answer(direct_cpu)}, through the proxy with "
            f"{workers} worker process(es) {relayed:.0f} req/s{_per_answer(proxy_cpu)} in the proxy: "
            f"ratio {relayed / direct:.2f} (aim >= 0.5)")


def proxy_only(rounds=5, requests=300):
    """The proxy's ratio alone: ``rounds`` direct and relayed runs taken in
    turn against one service and one proxy process, then their medians."""
    service_port, proxy_port = free_port(), free_port()
    service = start_service(service_port)
    base = f"http://127.0.0.1:{service_port}"
    auth = {"Authorization": "Bearer " + KEY}
    context = multiprocessing.get_context("spawn")
    total = 10 * requests
    try:
        proxy = start_proxy(proxy_port, base)
        try:
            served(context, service, service_port, {}, total)  # both warmed up before the runs
            served(context, proxy, proxy_port, auth, total)
            ratios = []
            for _ in range(rounds):
                direct, direct_cpu = served(context, service, service_port, {}, total)
                relayed, proxy_cpu = served(context, proxy, proxy_port, auth, total)
                ratios.append(relayed / direct)
                print(_relayed_line(direct, direct_cpu, relayed, proxy_cpu, 1))
            print(f"ratio over {rounds} rounds: median {statistics.median(ratios):.2f}, "
                  f"lowest {min(ratios):.2f} (aim >= 0.5)")
        finally:
            stop(proxy)
    finally:
        stop(service)


def main(requests=300):
    service_port, proxy_port = free_port(), free_port()
    service = start_service(service_port)
    base = f"http://127.0.0.1:{service_port}"
    try:
        one = npy_bytes(s21_record())
        qubits = [f"Q{i}" for i in range(1000)]
        many = npy_bytes(s21_record(tuple(qubits), tuple(6.45e9 + 1e5 * (i % 500) for i in range(1000))))

        with httpx.Client(base_url=base, timeout=600) as client:
            for _ in range(20):  # warm up
                s21_upload(client, one)
            trivial, analysis = latencies(client, [lambda c: c.get("/vant/1"), lambda c: s21_upload(c, one)],
                                          requests)
        print(f"one-qubit s21peak {analysis * 1e3:.2f} ms, trivial route {trivial * 1e3:.2f} ms: "
              f"ratio {analysis / trivial:.2f} (aim < 2)")

        context = multiprocessing.get_context("spawn")
        uploads_together(context, base, many, 1)
        several_port = free_port()
        several = start_service(several_port, processes=4)
        try:
            uploads_together(context, f"http://127.0.0.1:{several_port}", many, 4)
        finally:
            stop(several)
        alone = statistics.median(concurrent_uploads(base, many, 1) for _ in range(3))
        together = statistics.median(concurrent_uploads(base, many, 4) for _ in range(3))
        print(f"1000-qubit s21peak, threads of one client process: one alone {alone:.3f} s, four together "
              f"{together:.3f} s: ratio {together / alone:.2f}")

        total = 10 * requests
        direct, direct_cpu = served(context, service, service_port, {}, total)
        for workers in (1, 4):
            proxy = start_proxy(proxy_port, base, workers)
            try:
                relayed, proxy_cpu = served(context, proxy, proxy_port, {"Authorization": "Bearer " + KEY}, total)
            finally:
                stop(proxy)
            print(_relayed_line(direct, direct_cpu, relayed, proxy_cpu, workers))
    finally:
        stop(service)


if __name__ == "__main__":
    if sys.argv[1:2] == ["--proxy-only"]:
        proxy_only(*(int(a) for a in sys.argv[2:4]))
    else:
        main(*(int(a) for a in sys.argv[1:2]))

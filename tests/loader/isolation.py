"""Runs one upload through `process_pipeline` in a child process under a time and memory budget.

A crash (a signal), a budget overrun or a hang shows as the child's exit, not as
a dead test run. Children fork from a server that has imported the package once,
so each case costs milliseconds rather than a fresh interpreter.
"""
import asyncio
import multiprocessing
import os
import resource
from multiprocessing import forkserver

from tests.fixtures.uploads import Upload

MEMORY_BUDGET = 384 << 20  # bytes of address space a child may add to what it starts with
CPU_SECONDS = 20
WALL_SECONDS = 60

_context = None


def _server():
    global _context
    if _context is None:
        # One BLAS thread: the fork server stays single-threaded, so forking it is clean.
        threads = ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS")
        saved = {name: os.environ.get(name) for name in threads}
        os.environ.update(dict.fromkeys(threads, "1"))
        try:
            context = multiprocessing.get_context("forkserver")
            context.set_forkserver_preload(["vantrel.pipeline", "numpy", __name__])
            forkserver.ensure_running()
        finally:
            for name, value in saved.items():
                if value is None:
                    os.environ.pop(name, None)
                else:
                    os.environ[name] = value
        _context = context
    return _context


def touch(value, depth=0):
    """Uses a decoded upload the way pipelines do, so bad memory would be read here."""
    import numpy as np

    if depth > 100:
        return
    if hasattr(value, "files"):  # an archive: decode every member
        for key in value:
            touch(value[key], depth + 1)
    elif isinstance(value, np.ndarray):
        if value.dtype.hasobject:
            for item in value.ravel():
                touch(item, depth + 1)
        else:
            value.tobytes()
            repr(value)
    elif isinstance(value, dict):
        for item in value.values():
            touch(item, depth + 1)
    elif isinstance(value, (list, tuple)):
        try:
            np.asarray(value, dtype=float)
        except (TypeError, ValueError):
            for item in value:
                touch(item, depth + 1)


async def _touch_all(data):
    touch(data)
    return {"touched": True}


def _child(conn, filename, payload, env):
    os.environ.update(env)
    resource.setrlimit(resource.RLIMIT_CPU, (CPU_SECONDS, CPU_SECONDS))
    with open("/proc/self/statm") as statm:
        start = int(statm.read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (start + MEMORY_BUDGET, start + MEMORY_BUDGET))
    from vantrel import process_pipeline

    entries = asyncio.run(process_pipeline([Upload(filename, payload)], _touch_all))
    conn.send(entries)
    conn.close()


def run_upload(filename, payload, env=None):
    """The one entry `process_pipeline` gives for ``payload``, decoded in a budgeted child."""
    context = _server()
    receiver, sender = context.Pipe(duplex=False)
    child = context.Process(target=_child, args=(sender, filename, payload, dict(env or {})))
    child.start()
    sender.close()
    try:
        if not receiver.poll(WALL_SECONDS):
            child.kill()
            child.join()
            raise AssertionError(f"{filename}: no answer within {WALL_SECONDS} s")
        try:
            entries = receiver.recv()
        except EOFError:
            entries = None
    finally:
        receiver.close()
    child.join(WALL_SECONDS)
    if child.exitcode != 0:
        raise AssertionError(f"{filename}: the child ended with exit code {child.exitcode}")
    [entry] = entries
    return entry

"""Worker threads that run the service's analyses off the event loop.

The analysis kernels release the interpreter lock, so analyses of several
requests run side by side while the event loop keeps answering other
requests (and the API pages). At most ``VANTREL_MAX_ANALYSES`` of them run
at once (default: the cores this process may use); further ones wait in line
instead of all holding their working memory at the same time.
"""
import asyncio
import contextvars
import functools
import os
import threading
from concurrent.futures import ThreadPoolExecutor

LIMIT_VARIABLE = "VANTREL_MAX_ANALYSES"


def usable_cores():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # platforms without affinity masks
        return os.cpu_count() or 1


def analysis_limit(environ=os.environ):
    """The number of analyses allowed to run at once, from the environment."""
    text = environ.get(LIMIT_VARIABLE, "").strip()
    if not text:
        return usable_cores()
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise ValueError(f"{LIMIT_VARIABLE} must be a whole number of at least 1, got {text!r}")
    return value


class AnalysisWorkers:
    """A fixed number of threads; jobs beyond it queue in arrival order."""

    def __init__(self, limit):
        if limit < 1:
            raise ValueError(f"at least one analysis must be allowed to run, got {limit}")
        self.limit = limit
        self._executor = ThreadPoolExecutor(max_workers=limit, thread_name_prefix="vantrel-analysis")

    async def run(self, func, /, *args, **kwargs):
        """Awaits ``func(*args, **kwargs)`` run in a worker thread.

        The job sees the caller's context variables. Cancelling the awaiting
        task drops a job still waiting for a thread; one already running
        finishes and its result is discarded.
        """
        loop = asyncio.get_running_loop()
        job = functools.partial(contextvars.copy_context().run, func, *args, **kwargs)
        return await loop.run_in_executor(self._executor, job)

    def shutdown(self, cancel_waiting=False):
        self._executor.shutdown(wait=False, cancel_futures=cancel_waiting)


_lock = threading.Lock()
_workers = None


def analysis_workers():
    """The service's shared workers, made on first use from the setting."""
    global _workers
    with _lock:
        if _workers is None:
            _workers = AnalysisWorkers(analysis_limit())
        return _workers


def set_analysis_limit(limit):
    """Replaces the shared workers by ``limit`` new ones; returns the new set.

    Jobs already handed to the old set still finish there.
    """
    global _workers
    with _lock:
        old, _workers = _workers, AnalysisWorkers(limit)
    if old is not None:
        old.shutdown()
    return _workers

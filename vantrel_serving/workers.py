"""Worker threads that run the service's analyses off the event loop.

The analysis kernels release the interpreter lock, so analyses of several
requests run side by side while the event loop keeps answering other
requests (and the API pages). At most ``VANTREL_MAX_ANALYSES`` of them run
at once in the whole service (default: the cores this process may use);
further ones wait in line instead of all holding their working memory at the
same time. When the framework serves from several processes, it tells each
their count in ``TOLLMERE_WORKERS``, and each process runs its whole share of
the limit: ``limit // processes``, but at least one.

Each qubit's analysis may take ``VANTREL_MAX_QUBIT_SECONDS`` (default 60):
past them it stops at its next check, its file fails with a message naming
the setting, and the thread goes on to the next job.
"""
import asyncio
import collections
import contextvars
import functools
import os
import threading
import weakref

# The number of server processes sharing the port, which the framework's
# command sets for each of them.
from tollmere._processes import PROCESSES_VARIABLE

from vantrel._timebound import qubit_seconds

LIMIT_VARIABLE = "VANTREL_MAX_ANALYSES"

# Seconds one qubit's analysis may take in the service unless the setting says otherwise.
QUBIT_SECONDS_DEFAULT = 60


def usable_cores():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # platforms without affinity masks
        return os.cpu_count() or 1


def _whole_setting(environ, variable, default):
    text = environ.get(variable, "").strip()
    if not text:
        return default
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise ValueError(f"{variable} must be a whole number of at least 1, got {text!r}")
    return value


def analysis_limit(environ=os.environ):
    """The number of analyses this process may run at once, from the environment.

    The service-wide limit is split evenly between the server processes,
    rounding down so that together they never run more than it allows,
    unless there are more processes than it allows: each runs at least one.
    """
    limit = _whole_setting(environ, LIMIT_VARIABLE, usable_cores())
    return max(1, limit // _whole_setting(environ, PROCESSES_VARIABLE, 1))


def qubit_time_bound(environ=os.environ):
    """Seconds each qubit's analysis may take, from the environment.

    Past them the analysis stops at its next check and its file fails, so
    that a sender cannot hold an analysis slot for minutes with one trace.
    """
    return qubit_seconds(environ, QUBIT_SECONDS_DEFAULT)


class _Job:
    __slots__ = ("loop", "future", "call")

    def __init__(self, loop, future, call):
        self.loop = loop
        self.future = future
        self.call = call


class _Thread:
    """One worker thread's mailbox: the job it is handed, and the lock it sleeps on until then."""

    __slots__ = ("job", "wake")

    def __init__(self):
        self.job = None
        self.wake = threading.Lock()
        self.wake.acquire()


def _settle(future, failed, value):
    # On the event loop; the awaiting task may have given up meanwhile.
    if not future.cancelled():
        if failed:
            if isinstance(value, StopIteration):
                # A future refuses StopIteration, and the request awaiting
                # it would then wait for ever: the file fails with its text.
                error = RuntimeError(str(value))
                error.__cause__ = value
                value = error
            future.set_exception(value)
        else:
            future.set_result(value)


class AnalysisWorkers:
    """A fixed number of threads; jobs beyond it queue in arrival order.

    A job is handed straight to one idle thread, the one that finished
    last (its caches are the warmest), and only that thread is woken; its
    answer goes back to the event loop in one call. On a small upload this
    hand-off, not the analysis, was most of the cost of running it off the
    loop: a general thread pool's futures, callbacks and shared queue (whose
    every hand-off also woke a second idle thread for nothing) took several
    thread switches where two suffice.
    """

    def __init__(self, limit):
        if limit < 1:
            raise ValueError(f"at least one analysis must be allowed to run, got {limit}")
        self.limit = limit
        self._mutex = threading.Lock()
        self._idle = []  # threads waiting for a job, the last one to finish on top
        self._waiting = collections.deque()  # jobs no thread has taken yet, oldest first
        self._threads = []
        self._closed = False
        _live.add(self)

    async def run(self, func, /, *args, **kwargs):
        """Awaits ``func(*args, **kwargs)`` run in a worker thread.

        The job sees the caller's context variables. Cancelling the awaiting
        task drops a job still waiting for a thread; one already running
        finishes and its result is discarded.
        """
        loop = asyncio.get_running_loop()
        future = loop.create_future()
        job = _Job(loop, future, functools.partial(contextvars.copy_context().run, func, *args, **kwargs))
        with self._mutex:
            if self._closed:
                raise RuntimeError("cannot schedule new futures after shutdown")
            if self._idle:
                thread = self._idle.pop()
                thread.job = job
                thread.wake.release()
            else:
                self._waiting.append(job)
                if len(self._threads) < self.limit:
                    self._start_thread()
        return await future

    def _start_thread(self):
        mailbox = _Thread()
        thread = threading.Thread(target=self._serve, args=(mailbox,),
                                  name=f"vantrel-analysis_{len(self._threads)}")
        thread.start()
        self._threads.append(thread)

    def _serve(self, mailbox):
        job = None
        while True:
            with self._mutex:
                if self._waiting:
                    job = self._waiting.popleft()
                elif self._closed:
                    return
                else:
                    self._idle.append(mailbox)
            if job is None:
                mailbox.wake.acquire()
                job, mailbox.job = mailbox.job, None
                if job is None:  # shut down while idle
                    return
            if not job.future.cancelled():
                try:
                    value, failed = job.call(), False
                except BaseException as exc:
                    value, failed = exc, True
                    if isinstance(exc, MemoryError):
                        # Its traceback holds the frames that ran out, with
                        # all they had built: freed here, before the event
                        # loop needs memory to answer with the failed entry.
                        exc.__traceback__ = None
                try:
                    job.loop.call_soon_threadsafe(_settle, job.future, failed, value)
                except RuntimeError:
                    pass  # the loop is closed: nobody waits for the answer any more
                del value
            job = None

    def shutdown(self, cancel_waiting=False):
        """Lets the threads end once the jobs handed to them are done.

        Jobs still waiting for a thread run first, unless ``cancel_waiting``
        cancels them. Does not wait.
        """
        with self._mutex:
            self._closed = True
            waiting = list(self._waiting) if cancel_waiting else []
            if cancel_waiting:
                self._waiting.clear()
            idle, self._idle = self._idle, []
        for job in waiting:
            try:
                job.loop.call_soon_threadsafe(job.future.cancel)
            except RuntimeError:
                pass
        for mailbox in idle:
            mailbox.wake.release()


# Every set of workers still in use. The threads are not daemons, so at exit
# the interpreter lets a running analysis finish rather than stopping it
# inside the native core; idle ones are let go first, or it would wait for
# them for ever.
_live = weakref.WeakSet()


def _at_exit():
    for workers in list(_live):
        workers.shutdown()


threading._register_atexit(_at_exit)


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

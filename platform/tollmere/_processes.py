"""Serving one router table from several processes on one port.

One process has one event loop, which reads every request body, and one
interpreter lock, which its handlers' threads share: uploads sent together
queue for both. With ``tollmere run --workers N`` (N above 1) the command
binds the port once and uvicorn's supervisor starts N server processes that
accept connections on it. Each process builds the application anew from the
router table with the very options the command resolved (body bounds, head
time-out, log level); they travel to it inside the pickled server
configuration, so every process serves alike. A new connection goes to a
process holding the fewest (``BalancingLoop``, with the counts of every
process in memory they share), so uploads sent together are spread over the
processes.

The supervisor replaces a process that dies or stops answering its health
checks, so the port keeps being served. One that fails before it serves (a
table that no longer imports, say) stops them all, and the command then ends
with uvicorn's start-failure status, as a single process that cannot start
does. Ctrl-C or SIGTERM stops every process: each finishes the requests it
holds, as a single server does, and the command then ends with status 0. On
Linux the processes are stopped so too when the command is killed.
SIGHUP replaces the processes one after another. SIGTTIN and SIGTTOU, which
would add or remove a process, are ignored: the processes' share of
service-wide bounds is fixed when they start.

Each server process, a lone one too, finds the count in the environment
variable ``TOLLMERE_WORKERS``, so that an application can split service-wide
bounds between them.
"""
import asyncio
import ctypes
import functools
import logging
import multiprocessing
import os
import signal
import socket
import sys

from uvicorn import Config
from uvicorn.config import LOOP_FACTORIES, STARTUP_FAILURE
from uvicorn.importer import import_from_string
from uvicorn.supervisors import Multiprocess

from ._limits import head_timed_http
from .app import build_app, load_router_table

PROCESSES_VARIABLE = "TOLLMERE_WORKERS"

_logger = logging.getLogger("uvicorn.error")


def _built_app(module, options, peers=None):
    """The application a server process serves: its own from the router table ``module``.

    Run once in each server process before it serves, which is where it
    learns the counts of its ``peers`` too."""
    global _peers
    _peers = peers
    if peers is not None:
        _end_with_the_supervisor()
    try:
        return build_app(load_router_table(module), **options)
    except Exception:
        # The command built the same application before starting any
        # process, so this is rare; restarting would only fail again.
        _logger.exception("Could not build the application from %s", module)
        sys.exit(STARTUP_FAILURE)


_PR_SET_PDEATHSIG = 1  # Linux's prctl option


def _end_with_the_supervisor():
    """Has Linux stop this server process (SIGTERM: it finishes what it holds)
    when the supervisor ends, even killed, which could not stop it: else it
    would go on serving the port unsupervised."""
    if not sys.platform.startswith("linux"):
        return
    ctypes.CDLL(None, use_errno=True).prctl(_PR_SET_PDEATHSIG, signal.SIGTERM)
    if os.getppid() != multiprocessing.parent_process().pid:
        signal.raise_signal(signal.SIGTERM)  # it ended before the call above


_held = 0  # connections this process holds open
_peers = None  # the counts of every process on the port, when it shares it


class _Peers:
    """How many connections each server process on the port holds, in memory
    all of them share.

    A slot per process that accepts: its id (0 when free) and its count. A
    process takes a free slot when it starts accepting and frees it when it
    stops; the supervisor frees the slot of one that died without doing so.
    Counts are written and read without a lock: one read a moment late only
    lets a process take a connection while holding one more than the least.
    Made by the supervisor; its copies reach the processes as they are
    started, inside their configuration, and no other way.
    """

    def __init__(self, slots):
        context = multiprocessing.get_context("spawn")
        self._pids = context.RawArray("i", slots)
        self._held = context.RawArray("i", slots)
        self._taking = context.Lock()  # so that two processes starting together take two slots
        self._mine = None

    def take(self):
        """Takes a free slot for this process, unless it has one; with none
        free (more processes than slots), the process is left out and the
        others do not wait for it."""
        # Bounded: a process killed while holding the lock must not stop the others starting.
        if self._mine is not None or not self._taking.acquire(timeout=1):
            return
        try:
            for slot, pid in enumerate(self._pids):
                if not pid:
                    self._held[slot] = _held
                    self._pids[slot] = os.getpid()
                    self._mine = slot
                    return
        finally:
            self._taking.release()

    def leave(self):
        """Frees this process's slot: it no longer accepts."""
        if self._mine is not None:
            self._pids[self._mine] = 0
            self._mine = None

    def count(self):
        """Publishes this process's count."""
        if self._mine is not None:
            self._held[self._mine] = _held

    def fewest_elsewhere(self):
        """The fewest connections another accepting process holds; None when
        no other one accepts or this process has no slot."""
        if self._mine is None:
            return None
        fewest = None
        for slot, (pid, held) in enumerate(zip(self._pids, self._held)):
            if pid and slot != self._mine and (fewest is None or held < fewest):
                fewest = held
        return fewest

    def keep_only(self, pids):
        """Frees the slots of processes not among ``pids``; by the supervisor,
        which knows which of its processes still run. A process takes only a
        free slot, so it never takes one that is being freed here."""
        for slot, pid in enumerate(self._pids):
            if pid and pid not in pids:
                self._pids[slot] = 0


class _Counted:
    """Counts the connections of the process while they are open.

    Counted from the protocol's making, which comes right after the accept,
    before the event loop looks at the port again."""

    def __init__(self, *args, **kwargs):
        global _held
        super().__init__(*args, **kwargs)
        _held += 1
        if _peers is not None:
            _peers.count()

    def connection_lost(self, exc):
        global _held
        _held -= 1
        if _peers is not None:
            _peers.count()
        super().connection_lost(exc)


@functools.cache
def _counted_class(head_timeout):
    return type("CountedHeadTimedH11Protocol", (_Counted, head_timed_http(head_timeout)), {})


def _connection(head_timeout, **arguments):
    """A new connection's protocol; importable where a class made at run
    time is not, so that it can reach the server processes."""
    return _counted_class(head_timeout)(**arguments)


# A process holding more than another waits this long for the other to take
# a new connection (every waiting process is woken by it), at most
# ``_TURNS_WAITED`` times, and then takes it itself: long enough for an idle
# process to wake on a busy machine, short against the time to send an
# upload, and bounded so that one whose event loop is stuck does not hold up
# the port.
_PAUSE = 0.003
_TURNS_WAITED = 3


def _room(backlog):
    """How many waiting connections this process takes now: as many as keep
    it at most one above the process holding the fewest, up to ``backlog``."""
    fewest = None if _peers is None else _peers.fewest_elsewhere()
    if fewest is None:
        return backlog
    return max(0, min(backlog, fewest + 1 - _held))


class BalancingLoop(asyncio.SelectorEventLoop):
    """The event loop of a server process, which shares its port with others.

    Every process waiting on the port is woken by a new connection, and the
    first to run would take all that are waiting: four uploads sent together
    would often all go to one process, to share its event loop and lock while
    the others idle. Here a process holding no more than the least of the
    others takes connections at once, as many as keep it at most one above
    that least; one holding more leaves them to the others for a few short
    pauses, and then takes one. The counts are in a ``_Peers`` shared by all.

    It steps into the selector loop's own accepting (``_accept_connection``,
    ``_start_serving``, ``_stop_serving``, alike from Python 3.11 to 3.13),
    handing it the count to take; the tests of several processes show
    whether it still balances.
    """

    def _start_serving(self, protocol_factory, sock, *rest):
        if _peers is not None:
            _peers.take()
        super()._start_serving(protocol_factory, sock, *rest)

    def _stop_serving(self, sock):
        if _peers is not None:
            _peers.leave()
        super()._stop_serving(sock)

    def _accept_connection(self, protocol_factory, sock, sslcontext=None, server=None, backlog=100, *rest):
        room = _room(backlog)
        if room:
            super()._accept_connection(protocol_factory, sock, sslcontext, server, room, *rest)
            return
        self._remove_reader(sock.fileno())
        self.call_later(_PAUSE, self._accept_late, 1, protocol_factory, sock, sslcontext, server, backlog, *rest)

    def _accept_late(self, turns, protocol_factory, sock, sslcontext, server, backlog, *rest):
        if server is not None and not server.is_serving():
            return  # closed meanwhile
        room = _room(backlog)
        if not room and turns < _TURNS_WAITED:
            self.call_later(_PAUSE, self._accept_late, turns + 1, protocol_factory, sock, sslcontext, server,
                            backlog, *rest)
            return
        # Watching the port again first: the accept may find the process out
        # of descriptors, and then stops watching for a while itself.
        super()._start_serving(protocol_factory, sock, sslcontext, server, backlog, *rest)
        super()._accept_connection(protocol_factory, sock, sslcontext, server, max(room, 1), *rest)


class _Supervisor(Multiprocess):
    """uvicorn's supervisor, which also frees the slots of the processes that
    ended, and keeps the number of processes it was started with."""

    def __init__(self, config, sockets, peers):
        super().__init__(config, sockets=sockets)
        self._peers = peers

    def keep_subprocess_alive(self):
        super().keep_subprocess_alive()
        self._peers.keep_only({process.pid for process in self.processes})

    def handle_ttin(self):
        _logger.info("Received SIGTTIN, ignored: the number of processes is fixed")

    def handle_ttou(self):
        _logger.info("Received SIGTTOU, ignored: the number of processes is fixed")


def server_config(processes, module, app_options, *, host, port, log_level, head_timeout, peers=None):
    """uvicorn's configuration for ``processes`` processes; each gets a copy
    and builds the application and connections from it, and finds there the
    ``_Peers`` it shares with the others."""
    return Config(
        functools.partial(_built_app, module, app_options, peers), factory=True, workers=processes,
        host=host, port=port, log_level=log_level, http=functools.partial(_connection, head_timeout),
        loop="tollmere._processes:BalancingLoop",
    )


def _listening(config):
    """The sockets a lone server would listen on, bound once for every process.

    Bound the way a lone server binds them, so each address of the host is
    served alike and a port that cannot be had is reported in the same words.
    """

    async def bind():
        bound = await asyncio.get_running_loop().create_server(
            asyncio.Protocol, config.host, config.port, start_serving=False)
        try:
            return [socket.fromfd(s.fileno(), s.family, s.type, s.proto) for s in bound.sockets]
        finally:
            bound.close()

    # Bound on the event loop a lone server runs, whose words for a port that
    # cannot be had are the ones to repeat.
    lone_server_loop = import_from_string(LOOP_FACTORIES["auto"])(use_subprocess=True)
    try:
        with asyncio.Runner(loop_factory=lone_server_loop) as runner:
            sockets = runner.run(bind())
        # Listening from here on, the port takes connections as soon as it
        # is announced; they wait in the queue until a process is up.
        for sock in sockets:
            sock.listen(config.backlog)
    except OSError as exc:
        _logger.error(exc)
        sys.exit(STARTUP_FAILURE)
    # The line a lone server logs once it listens (the processes log none).
    address = f"[{config.host}]" if ":" in config.host else config.host
    _logger.info("Uvicorn running on http://%s:%d (Press CTRL+C to quit)", address, sockets[0].getsockname()[1])
    return sockets


def serve(processes, module, app_options, *, host, port, log_level, head_timeout):
    """Serves ``build_app(router table, **app_options)`` from ``processes`` processes until stopped.

    Returns the exit status: 0 once stopped, ``STARTUP_FAILURE`` when a
    process failed before serving. A port that cannot be bound exits with
    that status at once, as a single server does.
    """
    # A slot more than processes: SIGHUP starts each new one before the old one stops.
    peers = _Peers(processes + 1)
    config = server_config(processes, module, app_options, host=host, port=port, log_level=log_level,
                           head_timeout=head_timeout, peers=peers)
    sockets = _listening(config)
    supervisor = _Supervisor(config, sockets, peers)
    supervisor.run()
    if any(process.exitcode == STARTUP_FAILURE for process in supervisor.processes):
        return STARTUP_FAILURE
    return 0

"""Serving one router table from several processes on one port.

One process has one event loop, which reads every request body, and one
interpreter lock, which its handlers' threads share: uploads sent together
queue for both. With ``tollmere run --workers N`` (N above 1) the command
binds the port once and uvicorn's supervisor starts N server processes that
accept connections on it. Each process builds the application anew from the
router table with the very options the command resolved (body bounds, head
time-out, log level); they travel to it inside the pickled server
configuration, so every process serves alike. A new connection goes to the
process holding the fewest (``BalancingLoop``), so uploads sent together
are spread over the processes.

The supervisor replaces a process that dies or stops answering its health
checks, so the port keeps being served. One that fails before it serves (a
table that no longer imports, say) stops them all, and the command then ends
with uvicorn's start-failure status, as a single process that cannot start
does. Ctrl-C or SIGTERM stops every process: each finishes the requests it
holds, as a single server does, and the command then ends with status 0.
SIGHUP replaces the processes one after another.

Each server process, a lone one too, finds the count in the environment
variable ``TOLLMERE_WORKERS``, so that an application can split service-wide
bounds between them.
"""
import asyncio
import functools
import logging
import socket
import sys

from uvicorn import Config
from uvicorn.config import STARTUP_FAILURE
from uvicorn.supervisors import Multiprocess

from ._limits import head_timed_http
from .app import build_app, load_router_table

PROCESSES_VARIABLE = "TOLLMERE_WORKERS"

_logger = logging.getLogger("uvicorn.error")


def _built_app(module, options):
    """The application a server process serves: its own from the router table ``module``."""
    try:
        return build_app(load_router_table(module), **options)
    except Exception:
        # The command built the same application before starting any
        # process, so this is rare; restarting would only fail again.
        _logger.exception("Could not build the application from %s", module)
        sys.exit(STARTUP_FAILURE)


_held = 0  # connections this process holds open


class _Counted:
    """Counts the connections of the process while they are open.

    Counted from the protocol's making, which comes right after the accept,
    before the event loop looks at the port again."""

    def __init__(self, *args, **kwargs):
        global _held
        super().__init__(*args, **kwargs)
        _held += 1

    def connection_lost(self, exc):
        global _held
        _held -= 1
        super().connection_lost(exc)


@functools.cache
def _counted_class(head_timeout):
    return type("CountedHeadTimedH11Protocol", (_Counted, head_timed_http(head_timeout)), {})


def _connection(head_timeout, **arguments):
    """A new connection's protocol; importable where a class made at run
    time is not, so that it can reach the server processes."""
    return _counted_class(head_timeout)(**arguments)


# Pause before taking a new connection per connection already held, and the
# most: long enough for an idle process to wake on a busy machine and win,
# short against the time to send an upload.
_PAUSE_PER_HELD = 0.003
_MOST_PAUSE = 0.01


class BalancingLoop(asyncio.SelectorEventLoop):
    """The event loop of a server process, which shares its port with others.

    Every process waiting on the port is woken by a new connection, and the
    first to run would take all that are waiting: four uploads sent together
    would often all go to one process, to share its event loop and lock while
    the others idle. Here a process takes one connection per turn, and only
    after a pause that grows with the connections it already holds, so the
    one holding the fewest takes it. It costs a new connection at most
    ``_MOST_PAUSE``, and only when every process already holds some.

    It steps into the selector loop's own accepting (``_accept_connection``,
    ``_start_serving``, alike from Python 3.11 to 3.13), handing it a count
    of one; the tests of several processes show whether it still balances.
    """

    def _accept_connection(self, protocol_factory, sock, sslcontext=None, server=None, backlog=100, *rest):
        pause = min(_held * _PAUSE_PER_HELD, _MOST_PAUSE)
        if not pause:
            super()._accept_connection(protocol_factory, sock, sslcontext, server, 1, *rest)
            return
        self._remove_reader(sock.fileno())
        self.call_later(pause, self._accept_late, protocol_factory, sock, sslcontext, server, backlog, *rest)

    def _accept_late(self, protocol_factory, sock, sslcontext, server, backlog, *rest):
        if server is not None and not server.is_serving():
            return  # closed meanwhile
        # Watching the port again first: the accept may find the process out
        # of descriptors, and then stops watching for a while itself.
        self._start_serving(protocol_factory, sock, sslcontext, server, backlog, *rest)
        super()._accept_connection(protocol_factory, sock, sslcontext, server, 1, *rest)


def server_config(processes, module, app_options, *, host, port, log_level, head_timeout):
    """uvicorn's configuration for ``processes`` processes; each gets a copy
    and builds the application and connections from it."""
    return Config(
        functools.partial(_built_app, module, app_options), factory=True, workers=processes,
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

    try:
        sockets = asyncio.run(bind())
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
    config = server_config(processes, module, app_options, host=host, port=port, log_level=log_level,
                           head_timeout=head_timeout)
    sockets = _listening(config)
    supervisor = Multiprocess(config, sockets=sockets)
    supervisor.run()
    if any(process.exitcode == STARTUP_FAILURE for process in supervisor.processes):
        return STARTUP_FAILURE
    return 0

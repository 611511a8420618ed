"""Serving one router table from several processes on one port.

One process has one event loop, which reads every request body, and one
interpreter lock, which its handlers' threads share: uploads sent together
queue for both. With ``tollmere run --workers N`` (N above 1) the command
binds the port once and uvicorn's supervisor starts N server processes that
accept connections on it. Each process builds the application anew from the
router table with the very options the command resolved (body bounds, head
time-out, log level); they travel to it inside the pickled server
configuration, so every process serves alike.

The supervisor replaces a process that dies or stops answering its health
checks, so the port keeps being served. One that fails before it serves (a
table that no longer imports, say) stops them all, and the command then ends
with uvicorn's start-failure status, as a single process that cannot start
does. Ctrl-C or SIGTERM stops every process: each finishes the requests it
holds, as a single server does.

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


# One protocol class per time-out, made once in each process.
_protocol_class = functools.cache(head_timed_http)


def _connection(head_timeout, **arguments):
    """A new connection's protocol; importable where a class made at run
    time is not, so that it can reach the server processes."""
    return _protocol_class(head_timeout)(**arguments)


def server_config(processes, module, app_options, *, host, port, log_level, head_timeout):
    """uvicorn's configuration for ``processes`` processes; each gets a copy
    and builds the application and connections from it."""
    return Config(
        functools.partial(_built_app, module, app_options), factory=True, workers=processes,
        host=host, port=port, log_level=log_level, http=functools.partial(_connection, head_timeout),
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

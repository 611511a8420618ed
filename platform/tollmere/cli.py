"""Command line of the web-service framework stand-in.

``tollmere run --host HOST --port PORT -m package.module.ATTR`` imports the
router table ``ATTR`` (prefix -> router), mounts each router under its prefix
and serves the result with uvicorn until stopped. A repeated option takes its
last value. The request bounds come from their options, else from
``TOLLMERE_MAX_BODY_SIZE``, ``TOLLMERE_BODY_TIMEOUT``,
``TOLLMERE_BODY_MIN_RATE`` and ``TOLLMERE_HEAD_TIMEOUT``, else from their
defaults; an unusable value stops the start.

``--workers N`` (else ``TOLLMERE_WORKERS``, else 1) serves the table from N
processes on the one port (``tollmere._processes``); every server process
finds N in ``TOLLMERE_WORKERS``.
"""
import argparse
import math
import os
import sys

import uvicorn

from . import _processes
from ._limits import DEFAULT_BODY_MIN_RATE, DEFAULT_BODY_TIMEOUT, DEFAULT_HEAD_TIMEOUT, head_timed_http
from .app import DEFAULT_MAX_BODY_SIZE, build_app, load_router_table


def _number(convert, usable, wanted):
    """An option type: the text converted, refused unless ``usable``."""

    def parse(text):
        try:
            value = convert(text)
        except ValueError:
            value = None
        if value is None or not usable(value):
            raise argparse.ArgumentTypeError(f"not {wanted}: {text!r}")
        return value

    return parse


_body_size = _number(int, lambda v: v >= 0, "a byte count")
_seconds = _number(float, lambda v: math.isfinite(v) and v > 0, "a number of seconds above 0")
_rate = _number(float, lambda v: math.isfinite(v) and v >= 0,
                "a number of bytes per second (0 or more)")
_processes_count = _number(int, lambda v: v >= 1, "a whole number of processes (1 or more)")

# Settings an option gives, or else an environment variable, or else a
# default: (option destination, variable, default, type).
_FROM_ENVIRONMENT = (
    ("max_body_size", "TOLLMERE_MAX_BODY_SIZE", DEFAULT_MAX_BODY_SIZE, _body_size),
    ("body_timeout", "TOLLMERE_BODY_TIMEOUT", DEFAULT_BODY_TIMEOUT, _seconds),
    ("body_min_rate", "TOLLMERE_BODY_MIN_RATE", DEFAULT_BODY_MIN_RATE, _rate),
    ("head_timeout", "TOLLMERE_HEAD_TIMEOUT", DEFAULT_HEAD_TIMEOUT, _seconds),
    ("workers", _processes.PROCESSES_VARIABLE, 1, _processes_count),
)


def _parser():
    parser = argparse.ArgumentParser(prog="tollmere")
    commands = parser.add_subparsers(dest="command", required=True)
    run = commands.add_parser("run", help="serve a router table")
    run.add_argument("--host", default="127.0.0.1", help="listen address")
    run.add_argument("--port", type=int, default=8000, help="listen port")
    run.add_argument(
        "-m", "--module", required=True, metavar="MODULE.ATTR",
        help="dotted path of the router table (URL prefix -> router)",
    )
    run.add_argument(
        "--max-body-size", type=_body_size, default=None, metavar="BYTES",
        help="largest request body accepted (default: $TOLLMERE_MAX_BODY_SIZE or 1 GiB)",
    )
    run.add_argument(
        "--body-timeout", type=_seconds, default=None, metavar="SECONDS",
        help="longest wait for the next part of a request body, else 408"
             " (default: $TOLLMERE_BODY_TIMEOUT or 60)",
    )
    run.add_argument(
        "--body-min-rate", type=_rate, default=None, metavar="BYTES_PER_SECOND",
        help="slowest a whole request body may arrive, else 408; 0 for no such bound"
             " (default: $TOLLMERE_BODY_MIN_RATE or 1024)",
    )
    run.add_argument(
        "--head-timeout", type=_seconds, default=None, metavar="SECONDS",
        help="longest wait for a whole request head, else the connection is closed"
             " (default: $TOLLMERE_HEAD_TIMEOUT or 60)",
    )
    run.add_argument(
        "--workers", type=_processes_count, default=None, metavar="N",
        help="server processes sharing the port (default: $TOLLMERE_WORKERS or 1)",
    )
    run.add_argument("--log-level", default="info", help="uvicorn log level")
    return parser


def main(argv=None):
    parser = _parser()
    args = parser.parse_args(argv)
    for dest, variable, default, convert in _FROM_ENVIRONMENT:
        if getattr(args, dest) is None:
            text = os.environ.get(variable, "")
            try:
                setattr(args, dest, convert(text) if text else default)
            except argparse.ArgumentTypeError as exc:
                # One line: the command line itself was fine, so no usage.
                parser.exit(2, f"{parser.prog}: error: {variable}: {exc}\n")
    # What the application and every server process see, whichever way it was given.
    os.environ[_processes.PROCESSES_VARIABLE] = str(args.workers)
    # Like other ASGI servers, modules of the folder the command runs in are
    # importable; a console script's own path does not include it.
    cwd = os.getcwd()
    if cwd not in sys.path:
        sys.path.insert(0, cwd)
    try:
        table = load_router_table(args.module)
    except ValueError as exc:
        parser.error(str(exc))
    app_options = {"max_body_size": args.max_body_size, "body_timeout": args.body_timeout,
                   "body_min_rate": args.body_min_rate}
    # Built here even for several processes, which build their own: a table
    # that cannot be served stops the start before any process runs.
    app = build_app(table, **app_options)
    if args.workers > 1:
        return _processes.serve(args.workers, args.module, app_options, host=args.host, port=args.port,
                                log_level=args.log_level, head_timeout=args.head_timeout)
    # uvicorn exits with a failure status itself when it cannot start. Its
    # process count is given, so that uvicorn's own WEB_CONCURRENCY setting
    # cannot ask for more processes than the application it is handed allows.
    uvicorn.run(app, host=args.host, port=args.port, log_level=args.log_level,
                http=head_timed_http(args.head_timeout), workers=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())

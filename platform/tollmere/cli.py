"""Command line of the web-service framework stand-in.

``tollmere run --host HOST --port PORT -m package.module.ATTR`` imports the
router table ``ATTR`` (prefix -> router), mounts each router under its prefix
and serves the result with uvicorn until stopped. A repeated option takes its
last value.
"""
import argparse
import os
import sys

import uvicorn

from .app import DEFAULT_MAX_BODY_SIZE, build_app, load_router_table


def _body_size(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a byte count: {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"not a byte count: {text!r}")
    return value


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
    run.add_argument("--log-level", default="info", help="uvicorn log level")
    return parser


def main(argv=None):
    parser = _parser()
    args = parser.parse_args(argv)
    max_body_size = args.max_body_size
    if max_body_size is None:
        env = os.environ.get("TOLLMERE_MAX_BODY_SIZE", "")
        try:
            max_body_size = _body_size(env) if env else DEFAULT_MAX_BODY_SIZE
        except argparse.ArgumentTypeError as exc:
            parser.error(f"TOLLMERE_MAX_BODY_SIZE: {exc}")
    # Like other ASGI servers, modules of the folder the command runs in are
    # importable; a console script's own path does not include it.
    cwd = os.getcwd()
    if cwd not in sys.path:
        sys.path.insert(0, cwd)
    try:
        table = load_router_table(args.module)
    except ValueError as exc:
        parser.error(str(exc))
    app = build_app(table, max_body_size=max_body_size)
    # uvicorn exits with a failure status itself when it cannot start.
    uvicorn.run(app, host=args.host, port=args.port, log_level=args.log_level)
    return 0


if __name__ == "__main__":
    sys.exit(main())

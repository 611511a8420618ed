"""Lines of the upload loggers: the same text whether written directly or the general way."""
import io
import logging
import time

import pytest

from tests.fixtures.logs import LogCapture
from vantrel import _log

pytestmark = pytest.mark.core

NOW_NS = 1_700_000_000_987_654_321


def upload_loop(logger):
    logger.info("Processing file: a.npy")
    logger.info("results:{'peaks': [[1]]}")
    logger.info("with %s", "an argument")


@pytest.mark.parametrize("change", [
    "none", "handler added", "filter added", "level raised", "handler level raised", "propagating",
    "own clock",
])
def test_lines_as_the_logging_module_writes_them(monkeypatch, change):
    monkeypatch.setattr(time, "time_ns", lambda: NOW_NS)
    monkeypatch.setattr(time, "time", lambda: NOW_NS / 1e9)
    line = _log.line_logger(f"tests.log.{change}.line")
    plain = logging.getLogger(f"tests.log.{change}.plain")
    plain.addHandler(logging.StreamHandler())
    plain.handlers[0].setFormatter(logging.Formatter(_log.FORMAT))
    plain.setLevel(logging.INFO)
    plain.propagate = False
    captures = []
    for logger in (line, plain):
        logger.handlers[0].setStream(io.StringIO())
        if change == "handler added":
            captures.append(LogCapture())
            logger.addHandler(captures[-1])
        elif change == "filter added":
            logger.addFilter(lambda record: not record.getMessage().startswith("results"))
        elif change == "level raised":
            logger.setLevel(logging.WARNING)
        elif change == "handler level raised":
            logger.handlers[0].setLevel(logging.WARNING)
        elif change == "propagating":
            logger.propagate = True
        elif change == "own clock":
            logger.handlers[0].formatter.converter = lambda t: time.gmtime(t + 3600)
    try:
        upload_loop(line)
        upload_loop(plain)
    finally:
        for logger in (line, plain):
            logger.propagate = False
    written = [logger.handlers[0].stream.getvalue().replace(logger.name, "NAME") for logger in (line, plain)]
    assert written[0] == written[1]
    if change == "none":
        assert written[0].splitlines()[0] == (
            time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(NOW_NS // 10**9))
            + ",987 - NAME - INFO - [upload_loop] - Processing file: a.npy"
        )
    if captures:
        assert captures[0].lines == captures[1].lines
        assert {name for name, _ in captures[0].lines} == {"upload_loop"}

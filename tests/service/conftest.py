"""Fixtures of the service tests."""
import asyncio
import logging

import pytest

try:
    import uvloop
except ImportError:  # not on every platform
    uvloop = None


class LogLines(logging.Handler):
    """Collects the messages of one logger that does not propagate."""

    def __init__(self):
        super().__init__(logging.DEBUG)
        self.messages = []

    def emit(self, record):
        self.messages.append(record.getMessage())


@pytest.fixture
def log_lines():
    """``log_lines(name)`` starts collecting the messages of logger ``name``."""
    attached = []

    def attach(name):
        handler = LogLines()
        logging.getLogger(name).addHandler(handler)
        attached.append((name, handler))
        return handler.messages

    yield attach
    for name, handler in attached:
        logging.getLogger(name).removeHandler(handler)


def pytest_asyncio_loop_factories(config, item):
    """The proxy's keep-alive transport is tested on each event loop uvicorn
    may serve the proxy on; other tests run on the standard one, as without
    this hook."""
    factories = {"asyncio": asyncio.new_event_loop}
    if uvloop is not None and item.module.__name__.endswith(".test_keepalive"):
        factories["uvloop"] = uvloop.new_event_loop
    return factories

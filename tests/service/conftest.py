"""Fixtures of the service tests."""
import logging

import pytest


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


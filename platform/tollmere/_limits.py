"""Request limits for the served application: body size and time, and the
time a connection may take to send a request head."""
import asyncio
import logging

import h11
from starlette.exceptions import HTTPException
from starlette.responses import JSONResponse

from ._receive import DirectBodyH11Protocol

TOO_LARGE = "Request body too large"
DEFAULT_BODY_TIMEOUT = 60  # seconds without any part of a request body arriving
DEFAULT_BODY_MIN_RATE = 1024  # bytes per second over a whole request body
DEFAULT_HEAD_TIMEOUT = 60  # seconds for a request head to arrive whole

_logger = logging.getLogger(__name__)


class BodySizeLimit:
    """ASGI middleware refusing request bodies above ``max_body_size`` bytes.

    A declared Content-Length over the limit is answered with 413 before the
    application runs. A body without a usable length (chunked uploads) is
    counted while the application reads it; crossing the limit raises a 413
    ``HTTPException`` from ``receive``, which the framework's exception
    handling turns into the answer, so an upload never sits in memory whole
    beyond the limit.
    """

    def __init__(self, app, max_body_size):
        self.app = app
        self.max_body_size = max_body_size

    async def __call__(self, scope, receive, send):
        limit = self.max_body_size
        if scope["type"] != "http" or limit is None:
            await self.app(scope, receive, send)
            return
        declared = _content_length(scope)
        if declared is not None and declared > limit:
            response = JSONResponse({"detail": TOO_LARGE}, status_code=413)
            await response(scope, receive, send)
            return

        received = 0

        async def limited_receive():
            nonlocal received
            message = await receive()
            if message["type"] == "http.request":
                received += len(message.get("body", b""))
                if received > limit:
                    raise HTTPException(status_code=413, detail=TOO_LARGE)
            return message

        await self.app(scope, limited_receive, send)


class BodyReadTimeout:
    """ASGI middleware bounding how long a client may take to send a request body.

    Each wait for the next part of the body ends after ``timeout`` seconds.
    Over the whole body, the time spent waiting may pass ``timeout`` only by
    one second for each ``min_rate`` bytes received (no such bound when it is
    0), so a body trickled in a few bytes at a time is cut off too. Only the
    time spent waiting for the client counts: while the application is busy
    (with a slow back end, say), what the client sends waits in the
    connection and is not held against it. A body out of time raises a 408
    ``HTTPException`` from ``receive``, answered by the framework's exception
    handling, which also closes the connection, as the rest of the body may
    still arrive on it. Each time-out is logged as a warning on ``logger``.
    """

    def __init__(self, app, timeout, min_rate, logger=None):
        self.app = app
        self.timeout = timeout
        self.min_rate = min_rate
        self.logger = logger if logger is not None else _logger

    async def __call__(self, scope, receive, send):
        if scope["type"] != "http" or not _has_body(scope):
            # A request without a body has nothing to be late with.
            await self.app(scope, receive, send)
            return
        loop = asyncio.get_running_loop()
        waited = 0.0
        received = 0
        finished = False

        async def timed_receive():
            nonlocal waited, received, finished
            if finished:
                # Past the body there is only the client's leaving to wait for.
                return await receive()
            allowance = self.timeout
            if self.min_rate:
                allowance = min(allowance, self.timeout + received / self.min_rate - waited)
            started = loop.time()
            try:
                async with asyncio.timeout(max(allowance, 0.0)):
                    message = await receive()
            except TimeoutError:
                raise self._timed_out(allowance < self.timeout) from None
            waited += loop.time() - started
            if message["type"] == "http.request":
                received += len(message.get("body", b""))
                finished = not message.get("more_body", False)
            else:
                finished = True
            return message

        await self.app(scope, timed_receive, send)

    def _timed_out(self, too_slow):
        if too_slow:
            detail = f"Request body timed out: it arrived slower than {self.min_rate:g} bytes per second"
        else:
            detail = f"Request body timed out: nothing arrived for {self.timeout:g} seconds"
        self.logger.warning(detail)
        return HTTPException(status_code=408, detail=detail, headers={"Connection": "close"})


def _has_body(scope):
    for name, value in scope.get("headers", ()):
        if name == b"transfer-encoding" or (name == b"content-length" and value.strip() != b"0"):
            return True
    return False


def _content_length(scope):
    for name, value in scope.get("headers", ()):
        if name == b"content-length":
            try:
                return int(value)
            except ValueError:
                return None
    return None


class _HeadTimedH11Protocol(DirectBodyH11Protocol):
    """uvicorn's HTTP/1.1 connection, closed when a request head is late.

    The server itself waits for a request head without end: on a new
    connection until the first byte and, once any byte has come, for the rest
    of the head, so a client that connects and sends nothing, or a head a
    byte at a time, holds its connection for good. Here the head must arrive
    whole within ``head_timeout`` seconds of the server starting to wait for
    it (the connection opening, or the previous answer ending); bytes that
    trickle in do not extend it. A late connection is closed without an
    answer, as the keep-alive time-out closes an idle one.
    """

    head_timeout = DEFAULT_HEAD_TIMEOUT
    _head_timer = None

    def connection_made(self, transport):
        super().connection_made(transport)
        self._await_head()

    def data_received(self, data):
        super().data_received(data)
        if self.conn.their_state is not h11.IDLE:
            self._stop_head_timer()

    def on_response_complete(self):
        super().on_response_complete()
        # Pipelined bytes may already have brought the next head.
        if self.conn.their_state is h11.IDLE and not self.transport.is_closing():
            self._await_head()

    def connection_lost(self, exc):
        self._stop_head_timer()
        super().connection_lost(exc)

    def _await_head(self):
        self._stop_head_timer()
        self._head_timer = self.loop.call_later(self.head_timeout, self._head_late)

    def _stop_head_timer(self):
        if self._head_timer is not None:
            self._head_timer.cancel()
            self._head_timer = None

    def _head_late(self):
        self._head_timer = None
        if self.conn.their_state is not h11.IDLE or self.transport.is_closing():
            return
        _logger.warning("Closed a connection whose request head did not arrive within %g seconds",
                        self.head_timeout)
        self.timeout_keep_alive_handler()


def head_timed_http(timeout):
    """The HTTP protocol class for uvicorn that closes connections whose request head is ``timeout`` seconds late."""
    return type("HeadTimedH11Protocol", (_HeadTimedH11Protocol,), {"head_timeout": timeout})

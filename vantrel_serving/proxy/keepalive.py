"""HTTP/1.1 over plain TCP for the proxy's client: a lean keep-alive pool.

The client's stock transport serves any URL, HTTP/2 and TLS included, and
pays for that on every request: a scan of its whole pool, locks, a general
protocol state machine and an idle test of each pooled socket. The proxy
relays over and over to a few plain-http back ends, and spent half of each
relay there. This transport sends HTTP/1.1 only, to ``http://`` URLs only
(the client is given it for those; anything else keeps the stock one), over
asyncio protocol connections that learn of a back end's close from the event
loop itself, so an idle connection needs no test before it is used again.

It raises the client's own exception types: ``ConnectError`` and
``ConnectTimeout`` when no connection could be opened, ``ReadTimeout`` and
``WriteTimeout`` after the request's time-outs, ``RemoteProtocolError`` for
an answer that breaks HTTP/1.1 or a connection closed before the answer was
whole, ``ReadError`` and ``WriteError`` for a connection reset. A request
sent on a pooled connection the back end closed meanwhile fails with one of
the last three, before any part of an answer. A request that cannot go out
as it is (a control character or a malformed name in its head, a body other
than its declared length, two framings) raises ``LocalProtocolError``.

Besides the client's entry point, ``exchange`` takes a request as its parts
(method, URL, header pairs, body) and gives an ``Answer``, for a caller that
has them at hand and needs none of the client's objects.
"""
import asyncio
import collections
import functools
import math
import re
import socket

import httpx

# Longest answer head taken: past it the back end is broken or hostile.
MAX_HEAD = 100 * 1024
# Reading from a connection stops while this much of an answer waits for
# its reader, so a slow client of a large answer holds no more in memory.
_READ_AHEAD = 1 << 18
# A request body up to this size goes out in one write with its head.
_JOINED_BODY = 1 << 16
_TOKEN_CHARS = rb"[!#$%&'*+\-.^_`|~0-9A-Za-z]+"
_TOKEN = re.compile(_TOKEN_CHARS)
# What a request's head may hold: a method that is a token, a target without
# spaces or control characters, header names that are tokens and values
# without control characters but tab.
_REQUEST_HEAD = re.compile(
    _TOKEN_CHARS + rb" [^\x00-\x20\x7f]+ HTTP/1\.1\r\n"
    rb"(?:" + _TOKEN_CHARS + rb": [^\x00-\x08\x0a-\x1f\x7f]*\r\n)*\r\n")
# A longer Content-Length is no length anything could send.
_MAX_LENGTH_DIGITS = 18
_HEX = re.compile(rb"[0-9A-Fa-f]+")
_NO_BODY_STATUS = (204, 304)


class _Connection(asyncio.Protocol):
    """One TCP connection to a back end, with what it received so far."""

    def __init__(self, loop):
        self.loop = loop
        self.transport = None
        self.data = b""
        self.lost = False
        self.error = None  # why it was lost, when not by a plain close
        self.busy = True  # carrying a request (or being opened for one)
        self.idle_since = 0.0
        self._waiter = None
        self._writable = None
        self._reading = True

    # --- what the event loop tells it

    def connection_made(self, transport):
        self.transport = transport
        sock = transport.get_extra_info("socket")
        if sock is not None:
            try:
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            except (OSError, AttributeError):
                pass

    def data_received(self, data):
        if not self.busy:
            # Nothing may arrive on an idle connection: whatever it is, the
            # connection's next answer could not be told apart from it. It
            # counts as lost at once, before the event loop reports the close.
            self.close()
            return
        self.data = self.data + data if self.data else data
        if len(self.data) > _READ_AHEAD and self._reading:
            self._reading = False
            self.transport.pause_reading()
        self._wake()

    def eof_received(self):
        self.lost = True
        self._wake()
        # The transport then closes itself.

    def connection_lost(self, exc):
        self.lost = True
        if exc is not None:
            self.error = exc
        self._wake()
        if self._writable is not None and not self._writable.done():
            self._writable.set_result(None)

    def pause_writing(self):
        self._writable = self.loop.create_future()

    def resume_writing(self):
        if self._writable is not None and not self._writable.done():
            self._writable.set_result(None)
        self._writable = None

    def _wake(self):
        waiter = self._waiter
        if waiter is not None and not waiter.done():
            waiter.set_result(True)

    # --- what a request does with it

    async def more(self, timeout):
        """Waits until something arrives or the connection ends."""
        if self.lost:
            raise self.lost_error()
        self.resume()
        waiter = self._waiter = self.loop.create_future()
        timer = None if timeout is None else self.loop.call_later(timeout, _time_out, waiter)
        try:
            if not await waiter:
                raise httpx.ReadTimeout("timed out waiting for the back end's answer")
        finally:
            self._waiter = None
            if timer is not None:
                timer.cancel()

    def resume(self):
        """Reads again what arrives, if reading was paused."""
        if not self._reading and not self.lost:
            self._reading = True
            self.transport.resume_reading()

    def take(self, size=None):
        """Up to ``size`` bytes of what arrived (all of it without a size)."""
        data = self.data
        if size is None or size >= len(data):
            self.data = b""
            return data
        self.data = data[size:]
        return data[:size]

    def write(self, data):
        if self.lost:
            raise self.lost_error(httpx.WriteError)
        self.transport.write(data)

    async def drain(self, timeout):
        """Waits while the kernel takes no more of what was written."""
        writable = self._writable
        if writable is None:
            return
        try:
            async with asyncio.timeout(timeout):
                await writable
        except TimeoutError:
            raise httpx.WriteTimeout("timed out sending the request to the back end") from None

    def lost_error(self, kind=httpx.ReadError, closed="the back end closed the connection"):
        """What a request that needed more of the lost connection raises: ``kind``
        after a reset, else ``closed`` as a protocol error."""
        if self.error is not None:
            return kind(str(self.error) or type(self.error).__name__)
        return httpx.RemoteProtocolError(closed)

    def close(self):
        self.lost = True
        if self.transport is not None:
            self.transport.close()


def _time_out(waiter):
    if not waiter.done():
        waiter.set_result(False)


class KeepAliveTransport(httpx.AsyncBaseTransport):
    """HTTP/1.1 to ``http://`` URLs, each back end's idle connections kept
    for reuse: at most ``max_idle`` in all, each for ``idle_expiry`` seconds
    (None: no such bound).

    The number of open connections is not bounded (there is no pool time-out
    to wait out). Redirects, cookies and the like are the client's business.
    """

    def __init__(self, max_idle=64, idle_expiry=5.0):
        self._max_idle = math.inf if max_idle is None else max_idle
        self._idle_expiry = math.inf if idle_expiry is None else idle_expiry
        self._idle = {}  # (host, port) -> deque of idle connections, oldest first
        self._idle_count = 0
        self._closed = False

    async def handle_async_request(self, request):
        url = request.url
        if url.scheme != "http":
            raise httpx.UnsupportedProtocol(f"{url.scheme!r} URLs are not sent by this transport")
        try:
            content = request.content
        except httpx.RequestNotRead:
            content = None
        answer = await self.exchange(request.method, url, request.headers.raw, content, request.stream,
                                     request.extensions.get("timeout") or {})
        extensions = {"http_version": b"HTTP/1.1", "reason_phrase": answer.reason_phrase}
        return httpx.Response(answer.status_code, headers=answer.headers, stream=answer.stream,
                              extensions=extensions)

    async def exchange(self, method, url, headers, content, stream, timeouts):
        """The back end's ``Answer`` to a request to the ``http://`` ``url``
        (an ``httpx.URL``) with the head ``headers`` (byte pairs, sent as they
        are): its body is ``content`` (bytes), or else what ``stream`` yields.
        ``timeouts`` holds the client's "connect", "write" and "read" time-outs
        (seconds; None or missing: none)."""
        head, length, closing = _request_head(method, url.raw_path, headers)
        key = (url.host, url.port or 80)
        conn = self._pooled(key) or await self._connect(key, timeouts.get("connect"))
        try:
            await _send_body(conn, content, stream, head, length, timeouts.get("write"))
            return await self._answer(conn, key, method, closing, timeouts.get("read"))
        except BaseException:
            conn.close()
            raise

    def _pooled(self, key):
        idle = self._idle.get(key)
        if not idle:
            return None
        now = asyncio.get_running_loop().time()
        # The oldest first: those past their time are closed; those the back
        # end closed are dropped.
        while idle and (idle[0].lost or now - idle[0].idle_since > self._idle_expiry):
            idle.popleft().close()
            self._idle_count -= 1
        while idle:
            conn = idle.pop()  # the newest: the least likely to be closed soon
            self._idle_count -= 1
            if not conn.lost:
                conn.busy = True
                return conn
        return None

    async def _connect(self, key, timeout):
        loop = asyncio.get_running_loop()
        try:
            async with asyncio.timeout(timeout):
                _, conn = await loop.create_connection(lambda: _Connection(loop), *key)
        except TimeoutError:
            raise httpx.ConnectTimeout(f"timed out connecting to {key[0]}:{key[1]}") from None
        except OSError as exc:
            raise httpx.ConnectError(str(exc) or type(exc).__name__) from None
        return conn

    def _release(self, conn, key):
        """Puts ``conn``, its answer read whole, back in the pool."""
        if conn.lost or conn.data or self._closed:
            conn.close()
            return
        conn.busy = False
        conn.idle_since = conn.loop.time()
        # An answer read from what was held while reading was paused leaves
        # it paused: the back end's close, or stray bytes, must still be seen.
        conn.resume()
        idle = self._idle.get(key)
        if idle is None:
            idle = self._idle[key] = collections.deque()
        idle.append(conn)
        self._idle_count += 1
        if self._idle_count > self._max_idle:
            self._close_oldest_idle()

    def _close_oldest_idle(self):
        oldest = min((idle for idle in self._idle.values() if idle), key=lambda idle: idle[0].idle_since)
        oldest.popleft().close()
        self._idle_count -= 1

    async def _answer(self, conn, key, method, closing, timeout):
        while True:
            end = conn.data.find(b"\r\n\r\n")
            if end >= 0:
                head = conn.take(end + 4)
                status, reason, headers, length, chunked, keep = _parse_head(head)
                if 100 <= status < 200:
                    if status == 101:
                        raise httpx.RemoteProtocolError("the back end switched protocols unasked")
                    continue  # an interim answer: the real one follows
                break
            if len(conn.data) > MAX_HEAD:
                raise httpx.RemoteProtocolError(f"answer head longer than {MAX_HEAD} bytes")
            if conn.lost and not conn.data:
                raise conn.lost_error(closed="the back end closed the connection without answering")
            if conn.lost:
                raise httpx.RemoteProtocolError("the back end closed the connection within the answer's head")
            await conn.more(timeout)
        keep = keep and not closing
        if method == "HEAD" or status in _NO_BODY_STATUS:
            stream = self._done(conn, key, keep, b"")
        elif chunked:
            stream = _Chunked(conn, functools.partial(self._finish, conn, key, keep), timeout)
        elif length is None:
            stream = _UntilClosed(conn, timeout)
        elif len(conn.data) >= length:
            # The whole body is in already (a small answer's usual case): the
            # connection goes back to the pool at once.
            stream = self._done(conn, key, keep, conn.take(length))
        else:
            stream = _Sized(conn, functools.partial(self._finish, conn, key, keep), timeout, length)
        return Answer(status, reason, headers, stream)

    def _done(self, conn, key, keep, body):
        self._finish(conn, key, keep)
        return _Whole(body)

    def _finish(self, conn, key, keep):
        """Ends a request whose answer was read whole: its connection goes
        back to the pool when ``keep``, else is closed."""
        if keep:
            self._release(conn, key)
        else:
            conn.close()

    async def aclose(self):
        self._closed = True
        for idle in self._idle.values():
            while idle:
                idle.popleft().close()
        self._idle.clear()
        self._idle_count = 0


def _request_head(method, target, headers):
    """The head of a ``method`` request for ``target`` with ``headers`` as
    bytes, the length its body is sent with (None: in chunks), and whether it
    asks for the connection to be closed after it."""
    chunked = closing = False
    length = None
    lines = [b"%s %s HTTP/1.1" % (method.encode("ascii"), target)]
    for name, value in headers:
        lines.append(name + b": " + value)
        if len(name) in (10, 14, 17):
            lowered = name.lower()
            if lowered == b"connection":
                closing = closing or b"close" in value.lower()
            elif lowered == b"content-length":
                length = _declared_length(value, length, httpx.LocalProtocolError)
            elif lowered == b"transfer-encoding":
                chunked = True
    head = b"\r\n".join(lines) + b"\r\n\r\n"
    # A line break, or another control character, inside the method, the
    # target or a header would smuggle in a header or a second request, or
    # have the back end refuse or read the head otherwise.
    if not _REQUEST_HEAD.fullmatch(head):
        raise httpx.LocalProtocolError("control character, line break or malformed name in the request's head")
    if chunked:
        if length is not None:
            # Two framings: the back end could end the body at either.
            raise httpx.LocalProtocolError("request declares both Content-Length and Transfer-Encoding")
        return head, None, closing
    # Without either header the body is empty.
    return head, length or 0, closing


def _declared_length(value, earlier, error):
    """The length a Content-Length field declares, which must be the one an
    ``earlier`` field declared, if any; else raises ``error``."""
    if len(value) > _MAX_LENGTH_DIGITS or not value.isdigit() or (earlier is not None and int(value) != earlier):
        raise error(f"unusable Content-Length {value[:100]!r}")
    return int(value)


def _wrong_length(declared, longer):
    return httpx.LocalProtocolError(
        f"request body {'longer' if longer else 'shorter'} than its declared Content-Length of {declared}")


async def _send_body(conn, body, stream, head, length, timeout):
    """Sends the head and the body (``body``, or else what ``stream``
    yields): in chunks when ``length`` is None, else of exactly ``length``
    bytes, or raises before a byte past them goes out or after too few did
    (the connection is then of no further use)."""
    if body is not None and length is not None:
        if len(body) != length:
            raise _wrong_length(length, len(body) > length)
        if len(body) <= _JOINED_BODY:
            conn.write(head + body)
        else:
            conn.write(head)
            conn.write(body)
        await conn.drain(timeout)
        return
    conn.write(head)
    sent = 0
    async for chunk in stream:
        if conn.lost:
            # The back end may have answered and closed without reading the
            # rest (a refusal): its answer is read next.
            return
        if not chunk:
            continue  # an empty chunk would end a chunked body
        if length is None:
            conn.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
        else:
            sent += len(chunk)
            if sent > length:
                raise _wrong_length(length, True)
            conn.write(chunk)
        await conn.drain(timeout)
    if conn.lost:
        return
    if length is None:
        conn.write(b"0\r\n\r\n")
    elif sent < length:
        raise _wrong_length(length, False)
    await conn.drain(timeout)


def _parse_head(head):
    """Status, reason, headers, body length (None: not given), chunked, keep-alive."""
    lines = head[:-4].split(b"\r\n")
    # A lone CR or LF, or a NUL, is in no field: the head is unusable.
    if head.count(b"\n") != len(lines) + 1 or head.count(b"\r") != len(lines) + 1 or b"\0" in head:
        raise httpx.RemoteProtocolError("stray line break or NUL in the answer's head")
    version, _, rest = lines[0].partition(b" ")
    code, _, reason = rest.partition(b" ")
    if version not in (b"HTTP/1.1", b"HTTP/1.0") or len(code) != 3 or not code.isdigit():
        raise httpx.RemoteProtocolError(f"malformed status line {lines[0][:100]!r}")
    headers = []
    length = None
    chunked = False
    keep = version == b"HTTP/1.1"
    for line in lines[1:]:
        name, colon, value = line.partition(b":")
        if not colon or not _TOKEN.fullmatch(name):
            raise httpx.RemoteProtocolError(f"malformed header line {line[:100]!r}")
        value = value.strip(b" \t")
        headers.append((name, value))
        if len(name) in (10, 14, 17):
            lowered = name.lower()
            if lowered == b"content-length":
                length = _declared_length(value, length, httpx.RemoteProtocolError)
            elif lowered == b"transfer-encoding":
                if value.lower() != b"chunked" or chunked:
                    raise httpx.RemoteProtocolError(f"unsupported Transfer-Encoding {value[:100]!r}")
                chunked = True
            elif lowered == b"connection":
                if b"close" in value.lower():
                    keep = False
    if chunked and length is not None:
        # The chunks frame the body. The length declared beside them goes, so
        # that nobody relays it with the body they frame; and a back end that
        # frames its answer twice is not trusted with the next one.
        headers = [(name, value) for name, value in headers if name.lower() != b"content-length"]
        length = None
        keep = False
    return int(code), reason, headers, length, chunked, keep


class Answer:
    """A back end's answer: status, reason phrase, headers as byte pairs, and
    its body as an ``httpx.AsyncByteStream``, to be read or closed."""

    __slots__ = ("status_code", "reason_phrase", "headers", "stream")

    def __init__(self, status_code, reason_phrase, headers, stream):
        self.status_code = status_code
        self.reason_phrase = reason_phrase
        self.headers = headers
        self.stream = stream

    async def aiter_raw(self):
        """The body's bytes as they arrive; the answer is closed at its end."""
        async for chunk in self.stream:
            yield chunk
        await self.stream.aclose()

    async def aclose(self):
        await self.stream.aclose()


class _Whole(httpx.AsyncByteStream):
    """A body already read whole (or none), its connection already released."""

    def __init__(self, body):
        self._body = body

    async def __aiter__(self):
        if self._body:
            yield self._body

    async def aclose(self):
        pass


class _Streamed(httpx.AsyncByteStream):
    """A body still arriving on its connection. Closed before its end, the
    connection is closed with it, since what remains of the answer would
    stand before the next one."""

    def __init__(self, conn, finish, timeout):
        self._conn = conn
        self._finish = finish  # ends the request once the body was read whole
        self._timeout = timeout
        self._finished = False

    def _end(self):
        self._finished = True
        self._finish()

    async def aclose(self):
        if not self._finished:
            self._finished = True
            self._conn.close()

    async def _more(self):
        conn = self._conn
        if conn.lost:
            raise conn.lost_error(closed="the back end closed the connection before the answer's end")
        await conn.more(self._timeout)


class _Sized(_Streamed):
    def __init__(self, conn, finish, timeout, length):
        super().__init__(conn, finish, timeout)
        self._remaining = length

    async def __aiter__(self):
        conn = self._conn
        while self._remaining:
            if not conn.data:
                await self._more()
                continue
            chunk = conn.take(self._remaining)
            self._remaining -= len(chunk)
            if not self._remaining:
                self._end()
            yield chunk


class _Chunked(_Streamed):
    async def __aiter__(self):
        conn = self._conn
        while True:
            line_end = conn.data.find(b"\r\n")
            if line_end < 0:
                if len(conn.data) > MAX_HEAD:
                    raise httpx.RemoteProtocolError("chunk size line too long")
                await self._more()
                continue
            line = conn.take(line_end + 2)[:-2]
            size = line.split(b";", 1)[0].strip(b" \t")
            if len(size) > _MAX_LENGTH_DIGITS or not _HEX.fullmatch(size):
                raise httpx.RemoteProtocolError(f"malformed chunk size line {line[:100]!r}")
            remaining = int(size, 16)
            if remaining == 0:
                break
            while remaining:
                if not conn.data:
                    await self._more()
                    continue
                chunk = conn.take(remaining)
                remaining -= len(chunk)
                yield chunk
            while len(conn.data) < 2:
                await self._more()
            if conn.take(2) != b"\r\n":
                raise httpx.RemoteProtocolError("chunk not followed by a line end")
        # Trailer fields, if any, end with an empty line; they are dropped.
        while True:
            if conn.data.startswith(b"\r\n"):
                conn.take(2)
                break
            trailers_end = conn.data.find(b"\r\n\r\n")
            if trailers_end >= 0:
                conn.take(trailers_end + 4)
                break
            if len(conn.data) > MAX_HEAD:
                raise httpx.RemoteProtocolError("trailer fields too long")
            await self._more()
        self._end()


class _UntilClosed(httpx.AsyncByteStream):
    """A body without a declared length: it ends where the back end closes
    the connection, which is then no use to another request."""

    def __init__(self, conn, timeout):
        self._conn = conn
        self._timeout = timeout

    async def __aiter__(self):
        conn = self._conn
        while True:
            if conn.data:
                yield conn.take()
            elif conn.lost:
                if conn.error is not None:
                    raise conn.lost_error()
                return
            else:
                await conn.more(self._timeout)

    async def aclose(self):
        self._conn.close()

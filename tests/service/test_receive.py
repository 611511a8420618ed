"""Request bodies read by the service's own HTTP connection, which hands a
declared-length body's pieces to the request without the parser's copies."""
import asyncio
import hashlib
import socket
import time

import pytest
from starlette.applications import Starlette
from starlette.requests import Request
from starlette.responses import PlainTextResponse
from starlette.routing import Route

from tollmere import _receive
from tollmere._limits import head_timed_http

from .service_helpers import serving


async def _digest(request: Request):
    seen, pieces = hashlib.sha256(), 0
    async for piece in request.stream():
        seen.update(piece)
        pieces += bool(piece)
    return PlainTextResponse(f"{seen.hexdigest()} {pieces}")


async def _slow_digest(request: Request):
    # Reading slower than the body arrives, while the loop goes on reading:
    # pieces pile up beside the one not yet taken, and must come after it.
    seen = hashlib.sha256()
    async for piece in request.stream():
        seen.update(piece)
        await asyncio.sleep(0.002)
    return PlainTextResponse(seen.hexdigest())


APP = Starlette(routes=[Route("/digest", _digest, methods=["POST"]),
                        Route("/slow-digest", _slow_digest, methods=["POST"])])


def _answers(sock, count):
    """The bodies of the next ``count`` answers on ``sock`` (each with a Content-Length)."""
    raw, bodies = b"", []
    deadline = time.monotonic() + 30
    while len(bodies) < count and time.monotonic() < deadline:
        head_end = raw.find(b"\r\n\r\n")
        if head_end >= 0:
            head = raw[:head_end].lower()
            length = int(head.split(b"content-length: ")[1].split(b"\r\n")[0])
            if len(raw) >= head_end + 4 + length:
                assert head.startswith(b"http/1.1 200"), head
                bodies.append(raw[head_end + 4:head_end + 4 + length].decode())
                raw = raw[head_end + 4 + length:]
                continue
        chunk = sock.recv(65536)
        assert chunk, "the server closed the connection"
        raw += chunk
    return bodies


@pytest.mark.parametrize("direct", [True, False], ids=["direct", "parser-only"])
@pytest.mark.parametrize("expect", [b"", b"Expect: 100-continue\r\n"], ids=["plain", "100-continue"])
def test_body_pieces_reach_the_request_whole_and_in_order(expect, direct, monkeypatch):
    # The locked parser and server versions take the direct way; others
    # would fall back to the parser's.
    assert _receive._DIRECT
    monkeypatch.setattr(_receive, "_DIRECT", direct)
    body = bytes(range(256)) * 3000
    pieces = [body[:1000], body[1000:400000], body[400000:-1], body[-1:]]
    head = (b"POST /digest HTTP/1.1\r\nHost: t\r\n" + expect
            + f"Content-Length: {len(body)}\r\n\r\n".encode())
    with serving(APP, http=head_timed_http(60)) as url:
        host, port = url.removeprefix("http://").split(":")
        with socket.create_connection((host, int(port)), timeout=30) as sock:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            sock.sendall(head)
            if expect:
                assert sock.recv(65536).startswith(b"HTTP/1.1 100 ")
            for piece in pieces:  # apart, so each arrives on its own
                sock.sendall(piece)
                time.sleep(0.05)
            # The same connection goes on to the next request: the body's end
            # was where its length said, and the body after it is its own.
            sock.sendall(b"POST /digest HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc")
            first, second = _answers(sock, 2)
    digest, count = first.split()
    assert digest == hashlib.sha256(body).hexdigest()
    assert int(count) >= len(pieces)
    assert second == f"{hashlib.sha256(b'abc').hexdigest()} 1"


def test_body_sent_faster_than_read_reaches_the_request_whole_and_in_order():
    body = bytes(range(251)) * 40_000  # not a whole number of socket reads
    with serving(APP, http=head_timed_http(60)) as url:
        host, port = url.removeprefix("http://").split(":")
        with socket.create_connection((host, int(port)), timeout=30) as sock:
            for _ in range(2):  # the second on the same connection, after the first's end
                sock.sendall(f"POST /slow-digest HTTP/1.1\r\nHost: t\r\nContent-Length: {len(body)}\r\n\r\n".encode()
                             + body)
                assert _answers(sock, 1) == [hashlib.sha256(body).hexdigest()]

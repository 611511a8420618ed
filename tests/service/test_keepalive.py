"""The proxy's keep-alive transport against scripted back ends on loopback."""
import asyncio
import contextlib
import socket
import threading
import time

import httpx
import pytest

from vantrel_serving.proxy.keepalive import MAX_HEAD, KeepAliveTransport

CLOSE = object()  # in an answer's pieces: the back end closes the connection there
NEXT = [b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnext"]


class Scripted:
    """Answers each request with the next answer of ``answers``: pieces of
    bytes sent a moment apart, so that heads and bodies arrive split; an
    empty answer is never sent. Notes (connection number, request line)."""

    def __init__(self, answers):
        self.answers = list(answers)
        self.seen = []
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.url = f"http://127.0.0.1:{self.listener.getsockname()[1]}"
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        with contextlib.suppress(OSError):  # the listener closed
            for number in range(100):
                conn, _ = self.listener.accept()
                threading.Thread(target=self._serve, args=(conn, number), daemon=True).start()

    def _serve(self, conn, number):
        data = b""
        with conn, contextlib.suppress(OSError):
            conn.settimeout(10)
            while True:
                while b"\r\n\r\n" not in data:
                    if not (chunk := conn.recv(65536)):
                        return
                    data += chunk
                head, data = data.split(b"\r\n\r\n", 1)
                self.seen.append((number, head.split(b"\r\n")[0].decode()))
                for piece in self.answers.pop(0):
                    if piece is CLOSE:
                        return
                    conn.sendall(piece)
                    time.sleep(0.01)

    def connections(self):
        return [number for number, _ in self.seen]

    def close(self):
        self.listener.close()


@contextlib.asynccontextmanager
async def scripted(answers, **pool):
    backend = Scripted(answers)
    try:
        async with httpx.AsyncClient(transport=KeepAliveTransport(**pool), timeout=5) as client:
            yield backend, client
    finally:
        backend.close()


async def body_of(client, method, url):
    async with client.stream(method, url) as answer:
        return answer.status_code, b"".join([chunk async for chunk in answer.aiter_raw()])


@pytest.mark.parametrize("method, answer, status, body, reused", [
    ("GET", [b"HTTP/1.1 200 OK\r\nContent-Le", b"ngth: 5\r\n\r\nhel", b"lo"], 200, b"hello", True),
    # Chunk extensions and trailer fields are dropped; a chunk may arrive in pieces.
    ("GET", [b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r", b"\nhel",
             b"lo\r\n3\r\n ok\r\n0\r\nTrailer: v\r\n\r\n"], 200, b"hello ok", True),
    # An interim answer is passed over.
    ("GET", [b"HTTP/1.1 100 Continue\r\n\r\n", b"HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok"],
     201, b"ok", True),
    ("GET", [b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok", CLOSE], 200, b"ok", False),
    ("GET", [b"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", CLOSE], 200, b"ok", False),
    # Without a length the body ends where the connection does.
    ("GET", [b"HTTP/1.1 200 OK\r\n\r\nto the ", b"end", CLOSE], 200, b"to the end", False),
    # Answers that never have a body, whatever length they declare.
    ("GET", [b"HTTP/1.1 204 No Content\r\n\r\n"], 204, b"", True),
    ("GET", [b"HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n"], 304, b"", True),
    ("HEAD", [b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n"], 200, b"", True),
])
async def test_answer_framing_and_reuse(method, answer, status, body, reused):
    async with scripted([answer, NEXT]) as (backend, client):
        assert await body_of(client, method, backend.url + "/a") == (status, body)
        assert await body_of(client, "GET", backend.url + "/b") == (200, b"next")
    assert backend.seen[1][1] == "GET /b HTTP/1.1"
    assert (backend.connections() == [0, 0]) is reused


@pytest.mark.parametrize("pool", [{"max_idle": None}, {"idle_expiry": None}, {"max_idle": None, "idle_expiry": None}])
async def test_no_bound_where_the_limits_give_none(pool):
    # httpx.Limits says "no bound" with None, and the proxy's pool is built from one.
    async with scripted([NEXT, NEXT], **pool) as (backend, client):
        for path in ("/a", "/b"):
            assert await body_of(client, "GET", backend.url + path) == (200, b"next")
    assert backend.connections() == [0, 0]


@pytest.mark.parametrize("answer, error", [
    ([b"HTTP/1.1 2x0 OK\r\n\r\n"], httpx.RemoteProtocolError),
    ([b"HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n"], httpx.RemoteProtocolError),
    ([b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nok"], httpx.RemoteProtocolError),
    ([b"HTTP/1.1 200 OK\r\nContent-Length: " + b"1" * 5000 + b"\r\n\r\n"], httpx.RemoteProtocolError),
    ([b"HTTP/1.1 200 OK\r\nBad header\r\n\r\n"], httpx.RemoteProtocolError),
    ([b"HTTP/1.1 200 OK\r\nX: a\rSet-Cookie: b\r\n\r\n"], httpx.RemoteProtocolError),
    ([b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"], httpx.RemoteProtocolError),
    ([b"HTTP/1.1 200 OK\r\nX: " + b"a" * MAX_HEAD], httpx.RemoteProtocolError),
    ([b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", CLOSE], httpx.RemoteProtocolError),
    ([b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", CLOSE], httpx.RemoteProtocolError),
    ([CLOSE], httpx.RemoteProtocolError),  # closed without answering
    ([], httpx.ReadTimeout),  # never answers
])
async def test_broken_answers(answer, error):
    async with scripted([answer, NEXT]) as (backend, client):
        with pytest.raises(error):
            await client.get(backend.url + "/a", timeout=0.3)
        # The failed connection is not reused; the next request is answered.
        assert await body_of(client, "GET", backend.url + "/b") == (200, b"next")
    assert backend.connections() == [0, 1]


async def test_length_beside_chunks():
    # The chunks frame the body: the length declared beside them is not
    # passed on with it, and the connection is not used again.
    answer = [b"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n"
              b"2\r\nok\r\n0\r\n\r\n"]
    async with scripted([answer, NEXT]) as (backend, client):
        answered = await client.get(backend.url + "/a")
        assert (answered.content, "content-length" in answered.headers) == (b"ok", False)
        assert await body_of(client, "GET", backend.url + "/b") == (200, b"next")
    assert backend.connections() == [0, 1]


def pieces(*chunks):
    async def stream():
        for chunk in chunks:
            yield chunk
    return stream()


@pytest.mark.parametrize("content, headers", [
    # A body longer or shorter than its declared length, streamed or whole.
    (lambda: pieces(b"abc", b"GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n"), {"Content-Length": "3"}),
    (lambda: pieces(b"ab"), {"Content-Length": "3"}),
    (lambda: b"abcd", {"Content-Length": "3"}),
    (lambda: pieces(b"ab"), {"Content-Length": "2", "Transfer-Encoding": "chunked"}),
    (lambda: b"", {"Content-Length": "1" * 5000}),
    # Control characters other than tab in a value; a name that is no token.
    (lambda: b"", {"X-A": "a\x0bb"}),
    (lambda: b"", {"X-A": "a\x7f"}),
    (lambda: b"", {"Bad Name:x": "v"}),
], ids=["longer", "shorter", "whole", "length and chunks", "long length", "vertical tab", "DEL", "name"])
async def test_unsendable_requests(content, headers):
    async with scripted([NEXT] * 3) as (backend, client):
        with pytest.raises(httpx.LocalProtocolError):
            await client.post(backend.url + "/a", content=content(), headers=headers)
        assert await body_of(client, "GET", backend.url + "/b") == (200, b"next")
    # Nothing past the declared body reached the back end as a request, and
    # the next request went on a connection of its own.
    assert [line for _, line in backend.seen if "/a" not in line] == ["GET /b HTTP/1.1"]
    assert backend.connections().count(backend.connections()[-1]) == 1


async def test_unreachable_back_end():
    with socket.create_server(("127.0.0.1", 0)) as unused:
        url = f"http://127.0.0.1:{unused.getsockname()[1]}"
    async with httpx.AsyncClient(transport=KeepAliveTransport()) as client:
        with pytest.raises(httpx.ConnectError):
            await client.get(url)


async def test_answer_abandoned_half_read():
    size = 1 << 20
    answer = [b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % size + b"x" * 1000, b"x" * (size - 1000)]
    async with scripted([answer, NEXT, answer, NEXT]) as (backend, client):
        async with client.stream("GET", backend.url + "/a") as streamed:
            async for chunk in streamed.aiter_raw():
                break  # the rest of the answer is never read
        assert await body_of(client, "GET", backend.url + "/b") == (200, b"next")
        # Read to its end, the same answer leaves its connection to the next request.
        assert await body_of(client, "GET", backend.url + "/a") == (200, b"x" * size)
        assert await body_of(client, "GET", backend.url + "/b") == (200, b"next")
    assert backend.connections() == [0, 1, 1, 1]


async def test_idle_connections_kept_and_retired():
    async with scripted([NEXT] * 6, max_idle=1, idle_expiry=0.2) as (backend, client):
        # Two answers at once need two connections; one of them is kept.
        await asyncio.gather(*[client.get(backend.url + "/a") for _ in range(2)])
        await asyncio.gather(*[client.get(backend.url + "/b") for _ in range(2)])
        # A connection idle past its time is not used again.
        await asyncio.sleep(0.3)
        await client.get(backend.url + "/c")
    first, second, late = backend.connections()[:2], backend.connections()[2:4], backend.connections()[4]
    assert sorted(first) == [0, 1] and len(set(second) & set(first)) == 1 and 2 in second
    assert late == 3


# A body a byte past the read-ahead bound: held whole while its reader waits,
# reading from the connection is paused when the body is read to its end.
HELD_SIZE = (1 << 18) + 1
HELD = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % HELD_SIZE + b"x" * HELD_SIZE


@pytest.mark.parametrize("after", [CLOSE, b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstale"],
                         ids=["closed", "stray bytes"])
async def test_pooled_connection_read_again(after):
    # What the back end does on the connection once the answer is read (a
    # close, stray bytes) is seen before the connection is used again.
    async with scripted([[HELD, after], NEXT]) as (backend, client):
        async with client.stream("GET", backend.url + "/a") as streamed:
            await asyncio.sleep(0.2)
            assert len(b"".join([chunk async for chunk in streamed.aiter_raw()])) == HELD_SIZE
        await asyncio.sleep(0.2)
        assert await body_of(client, "GET", backend.url + "/b") == (200, b"next")
    assert backend.connections() == [0, 1]


async def test_stray_bytes_retire_idle_connection_at_once():
    transport = KeepAliveTransport()
    async with scripted([NEXT, NEXT]) as (backend, _):
        async with httpx.AsyncClient(transport=transport, timeout=5) as client:
            await client.get(backend.url + "/a")
            # As the event loop would hand them over; its report of the close
            # comes only on a later turn.
            [idle] = transport._idle.values()
            idle[0].data_received(b"HTTP/1.1 200 OK\r\n")
            assert await body_of(client, "GET", backend.url + "/b") == (200, b"next")
    assert backend.connections() == [0, 1]


@pytest.mark.parametrize("environment, ours", [
    ({}, True),
    ({"NO_PROXY": "127.0.0.1,localhost"}, True),
    # Through a proxy the client goes as it was built; NO_PROXY hosts directly.
    ({"HTTP_PROXY": "http://127.0.0.1:9", "NO_PROXY": "127.0.0.1"}, False),
], ids=["no proxy", "NO_PROXY only", "http proxy"])
async def test_proxy_client_transport_for_plain_http(monkeypatch, environment, ours):
    from vantrel_serving.proxy import proxy_server

    for name in ("http_proxy", "https_proxy", "all_proxy", "no_proxy"):
        monkeypatch.delenv(name, raising=False)
        monkeypatch.delenv(name.upper(), raising=False)
    for name, value in environment.items():
        monkeypatch.setenv(name, value)
    sent = []

    class Noting(KeepAliveTransport):
        async def handle_async_request(self, request):
            sent.append(request.url.path)
            return await super().handle_async_request(request)

    monkeypatch.setattr(proxy_server, "KeepAliveTransport", Noting)
    monkeypatch.setattr(proxy_server, "_client", None)
    backend = Scripted([NEXT])
    try:
        client = await proxy_server._open_client()
        assert (await client.get(backend.url + "/a")).content == b"next"
    finally:
        await proxy_server.close_client()
        backend.close()
    assert sent == (["/a"] if ours else [])

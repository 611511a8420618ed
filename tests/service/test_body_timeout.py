"""The analysis service against clients that send a request body late, served by uvicorn."""
import logging

import httpx
import pytest

import tollmere
from tollmere._limits import head_timed_http
from vantrel_serving.api.router import ROUTERS

from .service_helpers import MULTIPART, PART, npy_bytes, parsed, request_head, s21_record, send_raw, serving

ROUTE = "/vant/s21peak"


def chunk(data):
    return f"{len(data):x}\r\n".encode() + data + b"\r\n"


STALLED = "Request body timed out: nothing arrived for 0.3 seconds"
TRICKLED = "Request body timed out: it arrived slower than 1000 bytes per second"


@pytest.mark.parametrize("settings, head, pieces, detail", [
    # Part of a form, then nothing: with a declared length, and chunked.
    (dict(body_timeout=0.3), request_head(ROUTE, 100000, MULTIPART) + PART, [], STALLED),
    (dict(body_timeout=0.3), request_head(ROUTE, None, MULTIPART) + chunk(PART), [], STALLED),
    # About 100 bytes a second, each piece well within the time-out: the body
    # as a whole came too slowly. (The pause lets the server read all that
    # was sent before it closes the connection, so the answer is not lost to
    # a reset.)
    (dict(body_timeout=0.5, body_min_rate=1000), request_head(ROUTE, 100000, MULTIPART) + PART,
     [b"x" * 10] * 30, TRICKLED),
], ids=["stalled", "stalled-chunked", "trickled"])
def test_late_request_body_gets_408(caplog, settings, head, pieces, detail):
    with serving(tollmere.build_app(ROUTERS, **settings)) as url:
        with caplog.at_level(logging.WARNING, logger="tollmere"):
            raw = send_raw(url, head, pieces, pause=0.1)
        status, headers, body = parsed(raw)
        # The framework's own answer to a refused request, closing the
        # connection the rest of the body may still arrive on.
        assert (status, body) == (408, {"detail": detail})
        assert headers["content-type"] == "application/json"
        assert headers["connection"] == "close"
        assert detail in caplog.messages
        # The server goes on serving uploads sent in one go.
        with httpx.Client(base_url=url, timeout=30) as client:
            files = [("files", ("a.npy", npy_bytes(s21_record()), "application/octet-stream"))]
            answer = client.post(ROUTE, files=files)
        assert answer.status_code == 200
        assert [entry["status"] for entry in answer.json()["results"]] == ["success"]


def test_request_without_a_body_is_never_timed():
    # Bounds no body could meet. The file answer listens for the client's
    # leaving while it is sent, so that wait must not be timed either.
    app = tollmere.build_app(ROUTERS, body_timeout=1e-6, body_min_rate=1e12)
    with serving(app) as url, httpx.Client(base_url=url, timeout=30) as client:
        for path, headers in [("/vant/7", {}), ("/vant/7", {"Content-Length": "0"}),
                              ("/docs-assets/swagger-ui-bundle.js", {})]:
            answer = client.get(path, headers=headers)
            # A file cut short would raise here.
            assert answer.status_code == 200, path


HEAD = b"GET /vant/7 HTTP/1.1\r\nHost: test\r\n"


@pytest.mark.parametrize("first, pieces", [
    (b"", []),  # connects and sends nothing
    (b"", [HEAD[i:i + 4] for i in range(0, len(HEAD), 4)]),  # a head a few bytes at a time
    # After one answer the wait starts again, sooner than the keep-alive time-out.
    (HEAD + b"\r\n", []),
], ids=["silent", "trickled", "silent-after-an-answer"])
def test_late_request_head_closes_the_connection(caplog, first, pieces):
    with serving(tollmere.build_app(ROUTERS), http=head_timed_http(0.3)) as url:
        with caplog.at_level(logging.WARNING, logger="tollmere"):
            raw = send_raw(url, first, pieces, pause=0.1)
        # Closed without another answer (after the one a whole head got).
        assert raw.count(b"HTTP/1.1 200") == (1 if first else 0)
        assert raw.endswith(b'"OK"') or not raw
        assert "Closed a connection whose request head did not arrive within 0.3 seconds" in caplog.messages
        with httpx.Client(base_url=url, timeout=30) as client:
            assert client.get("/vant/7").status_code == 200

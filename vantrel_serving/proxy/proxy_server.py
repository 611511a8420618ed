"""Authenticating forwarding proxy.

Relays every request that carries ``Authorization: Bearer <key>`` to the back
end chosen by the first configured path prefix the request path begins with
(else "default"), keeping a copy of the uploaded files under
"tmp/received_data/<date>/<path>/<id>/" when saving is on. One pooled HTTP
client, opened and closed with the application, carries every relay; bodies
are streamed both ways unless the uploads of a form are archived, which needs
the whole form first, kept in a temporary file past 1 MiB. A back end that
cannot be reached answers 502, one that does not answer in time 504; a body
that is too large gets 413, one that comes too slowly 408.

Configuration: the JSON file named by ``PROXY_CONFIG_FILE`` (default
"./config/proxy_config.json") with "TARGET_URLS", "API_KEY", "SAVE_FILES" and
"TARGET_FILE_KEYS", and the environment variables of the same names (the key
as ``PROXY_API_KEY``) and the ``PROXY_*`` settings read below. The file wins
for the two mappings, the environment for the key and the saving switch.
Without back ends, or with an unusable value, the start stops with one line
saying so.

    python -m vantrel_serving.proxy.proxy_server [--host HOST] [--port PORT]
"""
import argparse
import asyncio
import contextlib
import hmac
import json
import logging
import math
import os
import re
import secrets
import shutil
import sys
import tempfile
import uuid
from datetime import datetime
from urllib.parse import quote, quote_from_bytes

import aiohttp
import uvicorn
import yarl
from fastapi import FastAPI, HTTPException, Request
from fastapi.responses import Response, StreamingResponse
from starlette.datastructures import UploadFile
from starlette.exceptions import HTTPException as StarletteHTTPException
from starlette.formparsers import MultiPartParser, parse_options_header
from uvicorn.protocols.http.httptools_impl import HttpToolsProtocol

# The served routes and the proxy refuse oversized and late bodies the same way.
from tollmere._limits import (
    DEFAULT_BODY_MIN_RATE, DEFAULT_BODY_TIMEOUT, DEFAULT_HEAD_TIMEOUT, BodyReadTimeout, BodySizeLimit)


@contextlib.asynccontextmanager
async def _lifespan(app):
    check_configuration()
    await _open_client()
    try:
        yield
    finally:
        await close_client()


# Every path is relayed, so the framework's own documentation pages would
# both shadow back-end paths and escape the key test: they are off.
app = FastAPI(docs_url=None, redoc_url=None, openapi_url=None, lifespan=_lifespan)

logging.basicConfig(level=logging.INFO)
logger = logging.getLogger(__name__)

ARCHIVE_ROOT = os.path.join("tmp", "received_data")
DEFAULT_MAX_BODY_SIZE = 1 << 30
DEFAULT_MAX_IDLE_CONNECTIONS = 256
DEFAULT_HOST, DEFAULT_PORT = "0.0.0.0", 9801
KEEP_ALIVE_TIMEOUT = 60  # seconds an idle client connection is kept after an answer
RELAY_TIMEOUT = 3600  # seconds, to connect to a back end and between parts of its answer
# Servers close keep-alive connections that sat idle for a while (uvicorn,
# which serves the analysis service, after 5 s): the pool retires its own
# idle connections before that, so a relay seldom meets one being closed.
# One that does is sent again on a new connection by the client where its
# method allows (RFC 9110, 9.2.2: GET, HEAD, OPTIONS, PUT, DELETE).
_POOLED_IDLE = 4.0  # seconds
_OFF_WORDS = {"0", "false", "no", "off"}
# Meaningful for one connection only (RFC 9110, 7.6.1): never relayed.
_HOP_BY_HOP = {"connection", "keep-alive", "te", "trailer", "upgrade", "transfer-encoding"}
# Headers the proxy sets itself, or that hold its own credential.
_NOT_RELAYED_TO_BACKEND = {"host", "content-length", "authorization"}
# The proxy's own server writes these on every answer; the back end's copies
# would make an answer carry two of a field that may occur once.
_NOT_RELAYED_TO_CLIENT = {"date", "server"}
# An answer up to this size is read whole and sent in one piece; a larger one,
# or one of unknown length, is passed on as it arrives.
_BUFFERED_ANSWER = 1 << 16
# A back end's 307 or 308 redirect needs the request body once more: a
# streamed body up to this size is kept as it passes, so the redirect can be
# followed.
_REPLAYABLE_BODY = 1 << 20
# A body read whole for the archive stays in memory up to this size and goes
# to a temporary file past it, as the form parser does with each upload.
_SPOOLED_IN_MEMORY = 1 << 20
_SPOOL_CHUNK = 1 << 20
_FORM_TYPES = ("multipart/form-data", "application/x-www-form-urlencoded")
_SEPARATORS = re.compile(r"[/\\]")
# Control characters (C0, DEL, C1) and the bidirectional overrides and
# isolates: in an archive name they would rewrite a terminal's line or show
# the name reversed, so they are dropped from it.
_UNSHOWN = re.compile("[\x00-\x1f\x7f-\x9f\u202a-\u202e\u2066-\u2069]")
# Characters a URL path may hold as they are (RFC 3986 pchar besides the
# unreserved ones, which quote keeps anyway).
_PATH_SAFE = "/!$&'()*+,;=:@"
# A query string goes on as the client sent it; only bytes that may not
# stand in a URL as they are (blanks, controls, non-ASCII) are encoded.
_QUERY_SAFE = _PATH_SAFE + "?%[]"
_METHODS = ["GET", "POST", "PUT", "DELETE", "PATCH", "HEAD", "OPTIONS"]


def load_config_from_file(config_file_path):
    """从配置文件加载配置项"""
    if not os.path.exists(config_file_path):
        return None
    try:
        with open(config_file_path) as f:
            return json.load(f)
    except Exception as exc:
        logger.warning("Failed to load config from " + str(config_file_path) + ": " + str(exc))
        return None


def _env(name):
    value = os.environ.get(name, "")
    return value if value else None


# What is wrong with the settings; any of it stops the start, in one line.
_SETTING_PROBLEMS = []


def _number_setting(name, default, convert, usable, wanted):
    """The number in the environment variable ``name``, or ``default``.

    An unusable value is noted for the start to refuse, and ``default`` is
    used until then.
    """
    text = _env(name)
    if text is None:
        return default
    try:
        value = convert(text)
    except ValueError:
        value = None
    if value is None or not usable(value):
        _SETTING_PROBLEMS.append(f"{name} is {text!r}, not {wanted}")
        return default
    return value


CONFIG_FILE_PATH = os.environ.get("PROXY_CONFIG_FILE", "./config/proxy_config.json")
file_configs = load_config_from_file(CONFIG_FILE_PATH)
if file_configs and not isinstance(file_configs, dict):
    _SETTING_PROBLEMS.append(f"{CONFIG_FILE_PATH} holds {json.dumps(file_configs)[:60]}, not a JSON object")
    file_configs = None


def _mapping_setting(name):
    """The configuration file's ``name``, else the environment variable's
    (JSON), else None."""
    if file_configs and name in file_configs:
        return file_configs[name]
    text = _env(name)
    if text is None:
        return None
    try:
        return json.loads(text)
    except ValueError as exc:
        _SETTING_PROBLEMS.append(f"{name} is {text!r}, not JSON ({exc})")
        return None


TARGET_URLS = _mapping_setting("TARGET_URLS")

if _env("PROXY_API_KEY") is not None:
    API_KEY = _env("PROXY_API_KEY")
elif file_configs:
    API_KEY = file_configs.get("API_KEY")
else:
    API_KEY = None
if not isinstance(API_KEY, str):
    # Only a text can be compared with the header; anything else is no key.
    API_KEY = None

if _env("SAVE_FILES") is not None:
    SAVE_FILES = _env("SAVE_FILES").strip().lower() not in _OFF_WORDS
elif file_configs and file_configs.get("SAVE_FILES") is not None:
    SAVE_FILES = bool(file_configs["SAVE_FILES"])
else:
    SAVE_FILES = True

TARGET_FILE_KEYS = _mapping_setting("TARGET_FILE_KEYS")

MAX_BODY_SIZE = _number_setting(
    "PROXY_MAX_BODY_SIZE", DEFAULT_MAX_BODY_SIZE, int, lambda v: v >= 0,
    "a number of bytes (0 or more)")
BODY_TIMEOUT = _number_setting(
    "PROXY_BODY_TIMEOUT", DEFAULT_BODY_TIMEOUT, float, lambda v: math.isfinite(v) and v > 0,
    "a number of seconds above 0")
BODY_MIN_RATE = _number_setting(
    "PROXY_BODY_MIN_RATE", DEFAULT_BODY_MIN_RATE, float, lambda v: math.isfinite(v) and v >= 0,
    "a number of bytes per second (0 or more)")
HEAD_TIMEOUT = _number_setting(
    "PROXY_HEAD_TIMEOUT", DEFAULT_HEAD_TIMEOUT, float, lambda v: math.isfinite(v) and v > 0,
    "a number of seconds above 0")
MAX_IDLE_CONNECTIONS = _number_setting(
    "PROXY_MAX_IDLE_CONNECTIONS", DEFAULT_MAX_IDLE_CONNECTIONS, int, lambda v: v >= 1,
    "a whole number of connections (1 or more)")
# More processes share the port, each with its own pooled client, and scale
# with the cores.
WORKERS = _number_setting(
    "PROXY_WORKERS", 1, int, lambda v: v >= 1, "a whole number of processes (1 or more)")
HOST = _env("PROXY_HOST") or DEFAULT_HOST
PORT = _number_setting("PROXY_PORT", DEFAULT_PORT, int, lambda v: 0 < v < 65536, "a port number (1 to 65535)")

_CONFIGURED_BY = (
    f"set \"TARGET_URLS\" in {CONFIG_FILE_PATH or 'the configuration file'} "
    "or the TARGET_URLS environment variable to an object of path prefix to back-end base URL, "
    'e.g. {"default": "http://127.0.0.1:9001"}'
)


def check_configuration():
    """Raises ``RuntimeError`` when no back end is configured to relay to, or
    a setting is unusable."""
    if _SETTING_PROBLEMS:
        raise RuntimeError(_SETTING_PROBLEMS[0])
    if TARGET_URLS is None:
        raise RuntimeError("no back ends configured: " + _CONFIGURED_BY)
    if not isinstance(TARGET_URLS, dict) or not TARGET_URLS:
        raise RuntimeError(f"TARGET_URLS is {TARGET_URLS!r}, not a non-empty object: " + _CONFIGURED_BY)
    for prefix, base in TARGET_URLS.items():
        if not isinstance(base, str) or not base.lower().startswith(("http://", "https://")):
            raise RuntimeError(
                f"TARGET_URLS[{prefix!r}] is {base!r}, not an http:// or https:// base URL")


app.add_middleware(BodySizeLimit, max_body_size=MAX_BODY_SIZE)
app.add_middleware(BodyReadTimeout, timeout=BODY_TIMEOUT, min_rate=BODY_MIN_RATE, logger=logger)


class ProxyHttpProtocol(HttpToolsProtocol):
    """The proxy server's HTTP/1.1 connection, which waits for a request head
    only so long, and on only so many connections at once.

    The server itself would wait without end for a head, on a new connection
    and after each answer until the keep-alive time-out, and keep every such
    connection: under the usual limit of 1024 open files, a thousand idle
    connections left no descriptor to accept a client with. Here a head must
    arrive whole within ``HEAD_TIMEOUT`` seconds of the connection opening or
    the previous answer ending (bytes that trickle in do not extend it), and
    at most ``MAX_IDLE_CONNECTIONS`` connections wait for one: a further one
    closes the connection that has waited longest. Either closes without an
    answer, as the keep-alive time-out does.
    """

    # The connections waiting for a head, the longest-waiting first.
    _waiting = {}
    _head_timer = None

    def connection_made(self, transport):
        super().connection_made(transport)
        self._await_head()

    def on_headers_complete(self):
        self._stop_waiting()
        super().on_headers_complete()

    def on_response_complete(self):
        super().on_response_complete()
        # A pipelined request's head may have come already.
        if self.cycle.response_complete and not self.transport.is_closing():
            self._await_head()

    def connection_lost(self, exc):
        self._stop_waiting()
        super().connection_lost(exc)

    def _await_head(self):
        self._stop_waiting()
        while len(self._waiting) >= MAX_IDLE_CONNECTIONS:
            longest = next(iter(self._waiting))
            longest._stop_waiting()
            longest.transport.close()
        self._waiting[self] = None
        self._head_timer = self.loop.call_later(HEAD_TIMEOUT, self._head_late)

    def _stop_waiting(self):
        self._waiting.pop(self, None)
        if self._head_timer is not None:
            self._head_timer.cancel()
            self._head_timer = None

    def _head_late(self):
        self._head_timer = None
        self._stop_waiting()
        if not self.transport.is_closing():
            logger.warning("Closed a connection whose request head did not arrive within %g seconds",
                           HEAD_TIMEOUT)
            self.transport.close()


_client = None


async def _open_client():
    """The shared client session, opened at the first call."""
    global _client
    if _client is None:
        _client = aiohttp.ClientSession(
            connector=aiohttp.TCPConnector(limit=0, keepalive_timeout=_POOLED_IDLE),
            timeout=aiohttp.ClientTimeout(total=None, sock_connect=RELAY_TIMEOUT, sock_read=RELAY_TIMEOUT),
            # It serves every user: it must never keep a cookie.
            cookie_jar=aiohttp.DummyCookieJar(),
            # Answers go on as the back end encoded them, and requests with
            # the headers their client gave: none are added.
            auto_decompress=False,
            skip_auto_headers=("Accept", "Accept-Encoding", "User-Agent", "Content-Type"),
            # The back ends are the configured addresses themselves, never
            # reached through a proxy the environment names.
            trust_env=False,
        )
    return _client


async def close_client():
    """Closes the shared client; the next relay opens a new one."""
    global _client
    client, _client = _client, None
    if client is not None:
        await client.close()


def _key_matches(given):
    """Whether the Authorization value ``given`` (None when the request has
    none) carries the key."""
    if not API_KEY or given is None:
        return False
    # Header values arrive as Latin-1 text of the raw bytes; compare bytes in
    # constant time so the key cannot be guessed from response timings.
    try:
        # A key from undecodable environment bytes compares as those bytes.
        expected = ("Bearer " + API_KEY).encode("utf-8", "surrogateescape")
    except UnicodeEncodeError:
        # A lone surrogate (a "\ud800" escape in the JSON file) can never be
        # sent, so no header matches it.
        return False
    return hmac.compare_digest(given.encode("latin-1"), expected)


def _challenge(request):
    """The WWW-Authenticate header a refused request is told the scheme with.

    A request that sent credentials is told they were refused (RFC 6750, 3).
    """
    if request.headers.get("authorization") is None:
        return {"WWW-Authenticate": 'Bearer realm="proxy"'}
    return {"WWW-Authenticate": 'Bearer realm="proxy", error="invalid_token"'}


def _has_dot_segment(path):
    return any(segment in (".", "..") for segment in _SEPARATORS.split(path))


def _select_target(path):
    target_key = "default"
    for key in TARGET_URLS:
        if path.startswith(key):
            target_key = key
            break
    # The path arrives decoded: encode it again so that an encoded "?", "#"
    # or "%" stays part of the path the client asked for (and a carriage
    # return or terminal escape in it cannot rewrite the log line).
    return target_key, TARGET_URLS[target_key] + "/" + quote(path, safe=_PATH_SAFE)


def _relayed(raw_headers, always_dropped):
    """The (name, value) byte pairs to pass on, repeats kept in their order.

    Besides ``always_dropped`` and the hop-by-hop headers, the headers that
    a Connection header names belong to the one connection too.
    """
    dropped = set(always_dropped) | _HOP_BY_HOP
    for name, value in raw_headers:
        if name.lower() == b"connection":
            dropped.update(t.strip().lower() for t in value.decode("latin-1").split(","))
    return [(name, value) for name, value in raw_headers
            if (lowered := name.decode("latin-1").lower()) not in dropped and not lowered.startswith("proxy-")]


def _description(exc):
    return str(exc) or type(exc).__name__


def _gateway_error(exc):
    """The proxy's answer to a relay the client failed with ``exc``."""
    # The client sends a body in a task of its own and reports its failures
    # as its own: a refusal of the body's sender (413, 408) is the cause.
    cause = exc
    while cause is not None and not isinstance(cause, StarletteHTTPException):
        cause = cause.__cause__
    if cause is not None:
        return cause
    message = "Request error: " + _description(exc)
    logger.error(message)
    return HTTPException(status_code=504 if isinstance(exc, asyncio.TimeoutError) else 502, detail=message)


@app.api_route("/{path:path}", methods=_METHODS)
async def forward_request(request: Request, path: str):
    if not _key_matches(request.headers.get("authorization")):
        raise HTTPException(status_code=401, detail="Unauthorized", headers=_challenge(request))
    # The path names archive folders and reaches back ends; "." and ".."
    # segments (however encoded, the path is already decoded here) could
    # climb out of either.
    if _has_dot_segment(path):
        raise HTTPException(status_code=400, detail="Bad path")
    if not isinstance(TARGET_URLS, dict):
        raise LookupError("TARGET_URLS is not configured as an object")
    target_key, target_url = _select_target(path)

    spooled = None
    try:
        headers = _relayed(request.headers.raw, _NOT_RELAYED_TO_BACKEND)
        chunked = _chunked(request)
        if _archives_form(request.headers.get("content-type")):
            spooled = await _SpooledBody.read(request)
            await save_request_data(path, request, spooled, target_key)
            body = None
            if spooled.size:
                headers.append((b"content-length", str(spooled.size).encode("latin-1")))
                body = _Body(spooled)
        else:
            body = _request_stream(request, headers, chunked)
        logger.info("Forwarding request to: " + target_url)
        return await _relay(request.method, target_url, request.scope.get("query_string", b""), headers, body)
    except StarletteHTTPException:
        # The body-size limit (413), the body-read time-out (408) and the
        # refusals above answer for themselves.
        raise
    except (aiohttp.ClientError, asyncio.TimeoutError) as exc:
        raise _gateway_error(exc) from exc
    except Exception as exc:
        message = "Unexpected error: " + _description(exc)
        logger.error(message)
        raise HTTPException(status_code=500, detail=message)
    finally:
        # The body has been sent whole (redirects included) once the answer
        # begins, so its temporary file can go.
        if spooled is not None:
            await spooled.aclose()


async def _relay(method, target_url, query, headers, body):
    """The back end's answer to the request, as the proxy's answer."""
    client = await _open_client()
    # Repeated and valueless query parameters keep their order and form.
    if query:
        target_url += "?" + quote_from_bytes(query, safe=_QUERY_SAFE)
    answer = await client.request(method, yarl.URL(target_url, encoded=True), data=body,
                                  headers=[(_text(name), _text(value)) for name, value in headers])
    try:
        return await _answer(answer)
    except BaseException:
        answer.release()
        raise


def _text(raw):
    """A header's bytes as the text the client sends as those bytes (UTF-8);
    bytes that are no UTF-8 go as the Latin-1 letters they stand for."""
    try:
        return raw.decode()
    except UnicodeDecodeError:
        return raw.decode("latin-1")


def _archives_form(content_type):
    """Whether a request of ``content_type`` (None: it names none) carries
    a form that is read whole for the archive."""
    return bool(SAVE_FILES) and (content_type or "").lower().startswith(_FORM_TYPES)


def _chunked(request):
    """Whether the request's body comes in chunks.

    Its Transfer-Encoding is one list over all of its header lines. A
    transfer coding besides chunked (gzip, say) is refused: the body would
    reach the back end and the archive still coded, with nothing to say so.
    """
    codings = [coding.strip().lower() for value in request.headers.getlist("transfer-encoding")
               for coding in value.split(",") if coding.strip()]
    if codings and codings != ["chunked"]:
        raise HTTPException(status_code=501, detail="Transfer-Encoding " + ", ".join(codings)
                            + " is not supported, only chunked", headers={"Connection": "close"})
    return bool(codings)


def _request_stream(request, headers, chunked):
    """The body to relay as it arrives (None: there is none), with its
    declared length kept.

    A chunked body is framed by its chunks. A length declared beside them is
    never passed on: the proxy's own server refuses such a request, and
    under another server the chunks still decide where the body ends.
    """
    if chunked:
        return _Body(_ReplayableBody(request.stream()))
    length = request.headers.get("content-length")
    if length is not None:
        headers.append((b"content-length", length.encode("latin-1")))
        return _Body(_ReplayableBody(request.stream())) if length.strip() != "0" else None
    return None


class _SpooledBody:
    """A request body read whole: in memory up to ``_SPOOLED_IN_MEMORY`` bytes,
    in a temporary file (removed when closed) past that.

    Iterating over it yields the body from its start each time, so a
    redirect can send it again.
    """

    def __init__(self):
        self._file = tempfile.SpooledTemporaryFile(max_size=_SPOOLED_IN_MEMORY)
        self.size = 0

    @classmethod
    async def read(cls, request):
        body = cls()
        try:
            pending, pending_size = [], 0
            async for chunk in request.stream():
                pending.append(chunk)
                pending_size += len(chunk)
                if pending_size >= _SPOOL_CHUNK:
                    await body._write(b"".join(pending))
                    pending, pending_size = [], 0
            await body._write(b"".join(pending))
        except BaseException:
            await body.aclose()
            raise
        return body

    def _on_disk(self, size):
        return size > _SPOOLED_IN_MEMORY

    async def _write(self, data):
        # Disk work stays off the event loop; memory work is not worth a thread.
        if self._on_disk(self.size + len(data)):
            await asyncio.to_thread(self._file.write, data)
        else:
            self._file.write(data)
        self.size += len(data)

    async def __aiter__(self):
        self._file.seek(0)
        while True:
            if self._on_disk(self.size):
                chunk = await asyncio.to_thread(self._file.read, _SPOOL_CHUNK)
            else:
                chunk = self._file.read(_SPOOL_CHUNK)
            if not chunk:
                return
            yield chunk

    async def aclose(self):
        if self._on_disk(self.size):
            await asyncio.to_thread(self._file.close)
        else:
            self._file.close()


async def _parsed_form(request, body):
    """The form in ``body``, parsed exactly as ``request.form()`` would parse it.

    Uploaded files go to disk past ``_SPOOLED_IN_MEMORY``: the bound is set on
    this parser alone, so it holds whatever another application in the same
    process sets for the framework's own parser.
    """
    chunks = aiter(body)
    content_type, _ = parse_options_header(request.headers.get("Content-Type"))
    if content_type == b"multipart/form-data":
        parser = MultiPartParser(request.headers, chunks)
        parser.spool_max_size = _SPOOLED_IN_MEMORY
        try:
            return await parser.parse()
        finally:
            await chunks.aclose()

    async def replay():
        chunk = await anext(chunks, b"")
        return {"type": "http.request", "body": chunk, "more_body": bool(chunk)}

    try:
        return await Request(request.scope, replay).form()
    finally:
        await chunks.aclose()


class _Body(aiohttp.payload.Payload):
    """A request body the client may send more than once (to follow a
    redirect, or again on a new connection): each sending iterates over
    its source (``_SpooledBody`` or ``_ReplayableBody``) anew."""

    async def write(self, writer):
        async for chunk in self._value:
            await writer.write(chunk)

    def decode(self, encoding="utf-8", errors="strict"):
        raise TypeError("a relayed body is sent, never decoded")


class _BodyNotKept(Exception):
    pass


class _ReplayableBody:
    """A request body streamed from the client, which a redirect can send again.

    Each pass sends what earlier passes read, then reads on from the client.
    What was read is kept up to ``_REPLAYABLE_BODY`` bytes; a pass after a
    longer body fails instead of sending a part of it.
    """

    def __init__(self, source):
        self._source = source
        self._kept = []
        self._size = 0

    async def __aiter__(self):
        if self._kept is None:
            raise _BodyNotKept(
                "the back end redirected a request whose body, over "
                f"{_REPLAYABLE_BODY} bytes, was not kept to be sent again")
        for chunk in list(self._kept):
            yield chunk
        async for chunk in self._source:
            self._size += len(chunk)
            if self._size > _REPLAYABLE_BODY:
                self._kept = None
            elif self._kept is not None:
                self._kept.append(chunk)
            yield chunk


async def _answer(answer):
    """The proxy's answer from the client's: the back end's status, headers
    and body bytes.

    The body goes on as the back end encoded it, with its Content-Encoding
    and length, so nothing is decompressed on the way.
    """
    raw_headers = answer.raw_headers
    headers = [(name.lower(), value) for name, value in _relayed(raw_headers, _NOT_RELAYED_TO_CLIENT)]
    # The length is the back end's, even where its Connection header names
    # it: a shorter body must still fail the relay instead of ending early.
    lengths = [value for name, value in raw_headers if name.lower() == b"content-length"]
    # Two declared lengths read as one "a, b": never a number.
    length = b", ".join(lengths).decode("latin-1") if lengths else None
    if length is not None and length.isdigit() and int(length) <= _BUFFERED_ANSWER:
        response = Response(await answer.read(), answer.status)
    else:
        response = _StreamedAnswer(answer)
    response.raw_headers = headers
    return response


class _StreamedAnswer(StreamingResponse):
    def __init__(self, upstream):
        super().__init__(self._relay(upstream), status_code=upstream.status)
        self.upstream = upstream

    @staticmethod
    async def _relay(upstream):
        try:
            async for chunk in upstream.content.iter_any():
                yield chunk
        except (aiohttp.ClientError, asyncio.TimeoutError) as exc:
            # The status is sent already: the client sees the answer cut off.
            logger.error("Request error while relaying the answer: " + _description(exc))
            raise

    async def __call__(self, scope, receive, send):
        # Closed however the answer ends (a client that went away included),
        # so its connection goes back to the pool.
        try:
            await super().__call__(scope, receive, send)
        finally:
            self.upstream.release()


def _archive_folder(date, path):
    root = os.path.realpath(ARCHIVE_ROOT)
    segments = [_UNSHOWN.sub("", segment) for segment in _SEPARATORS.split(path)]
    parent = os.path.join(ARCHIVE_ROOT, date, *[s for s in segments if s not in ("", ".", "..")])
    resolved = os.path.realpath(parent)
    if os.path.commonpath([root, resolved]) != root:
        raise ValueError(f"archive folder for {path!r} would lie outside {ARCHIVE_ROOT}")
    os.makedirs(parent, exist_ok=True)
    # Each request gets a folder of its own, even when two draw the same id.
    for _ in range(100):
        folder = os.path.join(parent, str(uuid.uuid4())[:8])
        try:
            os.mkdir(folder)
        except FileExistsError:
            continue
        return folder
    raise FileExistsError(f"no free archive id below {parent}")


def _stored_name(filename):
    name = _SEPARATORS.split(_UNSHOWN.sub("", filename or ""))[-1]
    if name in ("", ".", ".."):
        raise ValueError(f"unusable upload file name {filename!r}")
    return name


def _distinct(name, taken):
    """``name``, or "stem-2.ext", "stem-3.ext"... when an earlier upload has it."""
    stem, dot, ext = name.rpartition(".")
    if not stem:  # no extension, or a name like ".npy"
        stem, dot, ext = name, "", ""
    candidate, n = name, 1
    while candidate in taken:
        n += 1
        candidate = f"{stem}-{n}{dot}{ext}"
    taken.add(candidate)
    return candidate


def _store(source, folder, name):
    """Writes ``source`` to ``folder/name`` under a temporary name, then renames it.

    A process killed while writing leaves only the hidden temporary file, never
    a partial file under the upload's name.
    """
    final = os.path.join(folder, name)
    temporary = os.path.join(folder, f".upload-{secrets.token_hex(6)}.partial")
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
    try:
        with os.fdopen(fd, "wb") as f:
            source.seek(0)
            shutil.copyfileobj(source, f, 1 << 20)
            f.flush()
            os.fsync(f.fileno())
        os.replace(temporary, final)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise


def _archive(path, uploads):
    """Stores ``(name, file)`` pairs in a new folder; returns how many were stored.

    The folder is made only for a request that has a file to keep, and is
    removed again when none could be written.
    """
    folder = _archive_folder(datetime.now().strftime("%Y-%m-%d"), path)
    stored = 0
    try:
        for name, source in uploads:
            try:
                _store(source, folder, name)
                stored += 1
            except Exception as exc:
                _archive_warning(exc)
    finally:
        if not stored:
            with contextlib.suppress(OSError):
                os.rmdir(folder)
    return stored


def _archive_warning(exc):
    logger.warning("Failed to parse form data or save files: " + _description(exc))


async def save_request_data(path, request, content, target_key):
    if not SAVE_FILES:
        return
    try:
        form = await _parsed_form(request, content)
    except Exception as exc:
        _archive_warning(exc)
        return
    try:
        # Saving is on by default while the field table is optional: without
        # one the usual "files" field is archived instead of nothing at all.
        file_keys = TARGET_FILE_KEYS if isinstance(TARGET_FILE_KEYS, dict) else {}
        field = file_keys.get(target_key, "files")
        # Every acceptable upload is kept; a refused one is skipped with a
        # warning, and two uploads of one name are both kept.
        taken = set()
        uploads = []
        for value in form.getlist(field):
            try:
                if not isinstance(value, UploadFile):
                    raise TypeError(f"form field {field!r} holds a text value, not a file")
                uploads.append((_distinct(_stored_name(value.filename), taken), value.file))
            except Exception as exc:
                _archive_warning(exc)
        if uploads:
            # Disk work stays off the event loop.
            await asyncio.to_thread(_archive, path, uploads)
    except Exception as exc:
        _archive_warning(exc)
    finally:
        await form.close()


def _port(text):
    try:
        port = int(text)
    except ValueError:
        port = 0
    if not 0 < port < 65536:
        raise argparse.ArgumentTypeError(f"{text!r} is not a port number (1 to 65535)")
    return port


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="python -m vantrel_serving.proxy.proxy_server",
        description="Authenticating forwarding proxy in front of the analysis service.")
    parser.add_argument("--host", default=HOST,
                        help=f"address to listen on (default: $PROXY_HOST or {DEFAULT_HOST})")
    parser.add_argument("--port", type=_port, default=PORT,
                        help=f"port to listen on (default: $PROXY_PORT or {DEFAULT_PORT})")
    args = parser.parse_args(argv)
    try:
        check_configuration()
    except RuntimeError as exc:
        sys.exit(f"proxy_server: {exc}")
    served = {"host": args.host, "port": args.port, "timeout_keep_alive": KEEP_ALIVE_TIMEOUT}
    if WORKERS == 1:
        uvicorn.run(app, http=ProxyHttpProtocol, **served)
    else:
        # Each process imports the application and its connection class anew.
        module = "vantrel_serving.proxy.proxy_server"
        uvicorn.run(f"{module}:app", http=f"{module}:ProxyHttpProtocol", workers=WORKERS, **served)


if __name__ == "__main__":
    main()

"""Authenticating forwarding proxy.

Relays every request that carries ``Authorization: Bearer <key>`` to the back
end chosen by the first configured path prefix the request path begins with
(else "default"), keeping a copy of the uploaded files under
"tmp/received_data/<date>/<path>/<id>/" when saving is on. One pooled HTTP
client, opened and closed with the application, carries every relay; bodies
are streamed both ways unless the uploads of a form are archived, which needs
the whole form first, which is kept in a temporary file past 1 MiB. A back end
that cannot be reached answers 502, one that does not answer in time 504; a
client that does not send its request body in time gets 408. A GET, HEAD,
OPTIONS, PUT or DELETE without a body that meets a pooled connection the back
end has just closed is sent once more on a new connection.

Configuration (without back ends, "TARGET_URLS", the proxy refuses to start):
the JSON file named by ``PROXY_CONFIG_FILE`` (default
"./config/proxy_config.json") with "TARGET_URLS", "API_KEY", "SAVE_FILES" and
"TARGET_FILE_KEYS", and the environment variables ``TARGET_URLS``,
``PROXY_API_KEY``, ``SAVE_FILES``, ``TARGET_FILE_KEYS`` and
``PROXY_MAX_BODY_SIZE`` (bytes, default 1 GiB), ``PROXY_BODY_TIMEOUT``
(seconds, default 60), ``PROXY_BODY_MIN_RATE`` (bytes per second, default
1024, 0 for none) and ``PROXY_WORKERS`` (server processes, default 1). The
file wins for the two mappings, the environment for the key and the saving
switch. An unusable number stops the start.

    python -m vantrel_serving.proxy.proxy_server    # serves on 0.0.0.0:9801
"""
import asyncio
import contextlib
import hmac
import http.cookiejar
import json
import logging
import math
import os
import re
import secrets
import shutil
import sys
import tempfile
import urllib.request
import uuid
from datetime import datetime
from urllib.parse import quote

import httpx
import uvicorn
from fastapi import FastAPI, HTTPException, Request
from fastapi.exception_handlers import http_exception_handler
from fastapi.responses import Response, StreamingResponse
from starlette.datastructures import UploadFile
from starlette.formparsers import MultiPartParser, parse_options_header
from starlette.exceptions import HTTPException as StarletteHTTPException

# The served routes and the proxy refuse oversized and late bodies the same way.
from tollmere._limits import DEFAULT_BODY_MIN_RATE, DEFAULT_BODY_TIMEOUT, BodyReadTimeout, BodySizeLimit

from .keepalive import Answer as KeepAliveAnswer
from .keepalive import KeepAliveTransport


@contextlib.asynccontextmanager
async def _lifespan(app):
    check_configuration()
    await _open_client()
    try:
        yield
    finally:
        await close_client()


class _Proxy(FastAPI):
    """The application, which relays a plain request without the framework.

    Routing, the request and answer objects and half a dozen middleware
    layers cost a relay about a fifth of its instructions, and none of them
    does anything for an authorized request without a body that is relayed
    as it is: that one goes straight to the relay. Every other request (a
    body, a refusal, an archived form, a path the route does not take, an
    observed application) takes the framework's way, whose answers the
    plain way gives in the same words.

    That holds only for the application as this module builds it: once
    middleware, exception handlers, routes or a root path are added, every
    request takes the framework's way, which applies them.
    """

    # The middleware stack last built from the application as this module
    # builds it, else None.
    _plain_stack = None

    async def __call__(self, scope, receive, send):
        if scope["type"] == "http" and self._as_built(scope):
            plain = _plain_relay(scope)
            if plain is not None:
                await _relay_plainly(scope, receive, send, *plain)
                return
        await super().__call__(scope, receive, send)

    def build_middleware_stack(self):
        # Middleware and exception handlers are read once, here, into the
        # stack: whether they are the module's own is known from then on.
        stack = super().build_middleware_stack()
        built = self.user_middleware == _BUILT_MIDDLEWARE and self.exception_handlers == _BUILT_HANDLERS
        self._plain_stack = stack if built else None
        return stack

    def _as_built(self, scope):
        """Whether the framework would do nothing for the request but hand it
        to the relay route: the application is as this module builds it
        (routes and root path are read on every request) and unobserved."""
        stack = self.middleware_stack
        if stack is None:  # built at the first request, as the framework builds it
            stack = self.middleware_stack = self.build_middleware_stack()
        return (stack is self._plain_stack and not self.root_path
                and self.router.routes == _BUILT_ROUTES and not self._observed(scope))

    def _observed(self, scope):
        """Whether the framework reports on this request (telemetry); where it
        keeps no such switch, it is taken to."""
        telemetry = getattr(self, "_native_telemetry", None)
        return telemetry is None or ("fastapi.telemetry" not in scope and telemetry.enabled())


# Every path is relayed, so the framework's own documentation pages would
# both shadow back-end paths and escape the key test: they are off.
app = _Proxy(docs_url=None, redoc_url=None, openapi_url=None, lifespan=_lifespan)

logging.basicConfig(level=logging.INFO)
logger = logging.getLogger(__name__)
# The HTTP client notes each request it sends at INFO, the relay the proxy's
# own line has just named: a tenth of a relay's time spent on a second line.
# That line is all it logs, so it stays silent; failures are the proxy's own
# lines.
_CLIENT_LOG = logging.getLogger("httpx")
_CLIENT_LOG.setLevel(logging.WARNING)

ARCHIVE_ROOT = os.path.join("tmp", "received_data")
DEFAULT_MAX_BODY_SIZE = 1 << 30
RELAY_TIMEOUT = 3600  # seconds, for each step of a relay
# Servers close keep-alive connections that sat idle for a while (uvicorn,
# which serves the analysis service, after 5 s): the pool retires its own
# idle connections before that, so a relay seldom meets one being closed.
_POOLED_IDLE = 4.0  # seconds
# A relay that still meets a connection the back end closed under it fails
# before any answer. Sending it again on a new connection is safe for these
# methods without a body (RFC 9110, 9.2.2): their effect does not depend on
# how many times they arrive, and there is no body that may be gone.
_RESENT_METHODS = {"GET", "HEAD", "OPTIONS", "PUT", "DELETE"}
_CLOSED_UNDER_US = (httpx.RemoteProtocolError, httpx.ReadError, httpx.WriteError)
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
# Characters a URL path may hold as they are (RFC 3986 pchar besides the
# unreserved ones, which quote keeps anyway).
_PATH_SAFE = "/!$&'()*+,;=:@"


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


# What is wrong with the numeric settings; any of it stops the start.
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
    raise ValueError(f"{CONFIG_FILE_PATH}: the configuration must be a JSON object")


def _mapping_setting(name):
    """The configuration file's ``name``, else the environment variable's
    (JSON), else None."""
    if file_configs and name in file_configs:
        return file_configs[name]
    text = _env(name)
    return None if text is None else json.loads(text)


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
# One process relays a couple of thousand requests a second: each costs it a
# request served and one sent, both in Python. More processes share the port,
# each with its own pooled client, and scale with the cores.
WORKERS = _number_setting(
    "PROXY_WORKERS", 1, int, lambda v: v >= 1, "a whole number of processes (1 or more)")

_CONFIGURED_BY = (
    f"set \"TARGET_URLS\" in {CONFIG_FILE_PATH or 'the configuration file'} "
    "or the TARGET_URLS environment variable to an object of path prefix to back-end base URL, "
    'e.g. {"default": "http://127.0.0.1:9001"}'
)


def check_configuration():
    """Raises ``RuntimeError`` when no back end is configured to relay to, or
    a numeric setting is unusable."""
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


class _NoCookies(http.cookiejar.DefaultCookiePolicy):
    """The shared client serves every user: it must never keep a cookie."""

    def set_ok(self, cookie, request):
        return False

    def return_ok(self, cookie, request):
        return False


class _CookiesNeverKept(httpx.Cookies):
    """The client's cookie store, which keeps nothing (see ``_NoCookies``)
    without first copying each answer into the standard library's request
    and response forms to ask the policy: that cost a relay a twentieth of
    its time."""

    def __init__(self):
        super().__init__(http.cookiejar.CookieJar(policy=_NoCookies()))

    def extract_cookies(self, response):
        pass


def _cheapen(client):
    """Gives the client the cheaper cookie store.

    The store is a private attribute of the client (there is no public way
    to hand it over): where a later HTTPX keeps it elsewhere, the client
    keeps the store it was built with, slower but keeping no cookie either.
    """
    if isinstance(getattr(client, "_cookies", None), httpx.Cookies):
        client._cookies = _CookiesNeverKept()


def _plain_http_mounts(limits):
    """The client's transport for http:// back ends: the lean keep-alive pool
    for every one, unless the environment names a proxy for them, which the
    stock transport then goes through."""
    proxies = urllib.request.getproxies()
    if "http" in proxies or "all" in proxies:
        return {}
    ours = KeepAliveTransport(max_idle=limits.max_keepalive_connections, idle_expiry=limits.keepalive_expiry)
    mounts = {"http://": ours}
    # The client mounts its stock transport for each host NO_PROXY names
    # ("all://<host>"), which would win over "http://": the same host under
    # http:// wins over that in turn.
    if proxies.get("no"):
        for pattern in _no_proxy_patterns():
            scheme, _, host = pattern.partition("://")
            if scheme in ("all", "http"):
                mounts["http://" + host] = ours
    return mounts


def _no_proxy_patterns():
    """The client's mount patterns for the hosts NO_PROXY names, as it reads
    the environment (none where a later HTTPX reads it elsewhere: those hosts
    then keep the stock transport)."""
    try:
        from httpx._utils import get_environment_proxies
        return [pattern for pattern, proxy in get_environment_proxies().items() if proxy is None]
    except (ImportError, AttributeError, TypeError):
        return []


_client = None


async def _open_client():
    global _client
    if _client is None:
        limits = httpx.Limits(max_connections=None, max_keepalive_connections=64,
                              keepalive_expiry=_POOLED_IDLE)
        client = httpx.AsyncClient(
            http2=True,
            follow_redirects=True,
            timeout=RELAY_TIMEOUT,
            cookies=http.cookiejar.CookieJar(policy=_NoCookies()),
            limits=limits,
            # https:// back ends (HTTP/2 included) keep the stock transport.
            mounts=_plain_http_mounts(limits),
        )
        # Answers go to the client as the back end encoded them, so only an
        # encoding the client itself asked for may be requested.
        del client.headers["accept-encoding"]
        _cheapen(client)
        _client = client
    return _client


async def close_client():
    """Closes the shared client; the next relay opens a new one."""
    global _client
    client, _client = _client, None
    if client is not None:
        await client.aclose()


def _authorized(request):
    return _key_matches(request.headers.get("authorization"))


def _key_matches(given):
    """Whether the Authorization value ``given`` (text or raw bytes; None
    when the request has none) carries the key."""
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
    if isinstance(given, str):
        given = given.encode("latin-1")
    return hmac.compare_digest(given, expected)


def _challenge(request):
    """The WWW-Authenticate header a refused request is told the scheme with.

    A request that sent credentials is told they were refused (RFC 6750, 3).
    """
    if request.headers.get("authorization") is None:
        return {"WWW-Authenticate": 'Bearer realm="proxy"'}
    return {"WWW-Authenticate": 'Bearer realm="proxy", error="invalid_token"'}


def _has_dot_segment(path):
    return "." in path and any(segment in (".", "..") for segment in _SEPARATORS.split(path))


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


# Relays go to a handful of addresses over and over: each is parsed once.
# Up to this many addresses of up to this many characters are kept; then the
# lot is forgotten and parsing starts anew.
_URLS_KEPT = 1024
_KEPT_URL_LENGTH = 1024
_parsed_urls = {}


def _parsed_url(target_url, query):
    """``target_url`` with the raw ``query`` (bytes, may be empty) as an ``httpx.URL``."""
    key = (target_url, query)
    url = _parsed_urls.get(key)
    if url is None:
        url = httpx.URL(target_url, query=query) if query else httpx.URL(target_url)
        if len(target_url) + len(query) <= _KEPT_URL_LENGTH:
            if len(_parsed_urls) >= _URLS_KEPT:
                _parsed_urls.clear()
            _parsed_urls[key] = url
    return url


def _relayed(raw_headers, always_dropped):
    """The (name, value) byte pairs to pass on, repeats kept in their order.

    Besides ``always_dropped`` and the hop-by-hop headers, the headers that
    a Connection header names belong to the one connection too.
    """
    dropped = set(always_dropped) | _HOP_BY_HOP
    for name, value in raw_headers:
        if name.lower() == b"connection":
            dropped.update(t.strip().lower() for t in value.decode("latin-1").split(","))
    kept = []
    for name, value in raw_headers:
        lowered = name.decode("latin-1").lower()
        if lowered not in dropped and not lowered.startswith("proxy-"):
            kept.append((name, value))
    return kept


def _log_info(message, function):
    """``logger.info(message)`` from the caller, as the same record, less the
    walk up the stack the logger takes to find its caller: each relay logs a
    line, and pays for the walk every time.

    The record names ``function``: the one that has always logged the line,
    which log formats and filters may name, wherever the line moved since.
    """
    if logger.isEnabledFor(logging.INFO):
        caller = sys._getframe(1)
        logger.handle(logger.makeRecord(logger.name, logging.INFO, caller.f_code.co_filename, caller.f_lineno,
                                        message, (), None, function))


def _description(exc):
    return str(exc) or type(exc).__name__


async def forward_request(request):
    path = request.path_params["path"]
    if not _authorized(request):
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

    async def relay():
        nonlocal spooled
        headers = _relayed(request.headers.raw, _NOT_RELAYED_TO_BACKEND)
        if _archived(request):
            spooled = await _SpooledBody.read(request)
            await save_request_data(path, request, spooled, target_key)
            content = b""
            if spooled.size:
                headers.append((b"content-length", str(spooled.size).encode("latin-1")))
                content = spooled
        else:
            content = _request_stream(request, headers)
        return await _relay(request.method, target_url, request.scope.get("query_string", b""), headers, content)

    try:
        return await _answered(relay())
    finally:
        # The body has been sent whole (redirects included) once the answer
        # begins, so its temporary file can go.
        if spooled is not None:
            await spooled.aclose()


async def _answered(relaying):
    """The answer ``relaying`` (a relay under way) ends with; its failures
    become the proxy's own answers."""
    try:
        return await relaying
    except StarletteHTTPException:
        # The body-size limit (413) and the body-read time-out (408) answer
        # for themselves.
        raise
    except httpx.TimeoutException as exc:
        raise _gateway_error(504, exc)
    except httpx.RequestError as exc:
        raise _gateway_error(502, exc)
    except Exception as exc:
        message = "Unexpected error: " + _description(exc)
        logger.error(message)
        raise HTTPException(status_code=500, detail=message)


async def _relay(method, target_url, query, headers, content):
    """The back end's answer to the request, as the client's answer."""
    _log_info("Forwarding request to: " + target_url, "forward_request")
    client = await _open_client()
    # The query string goes on byte for byte: repeated and valueless
    # parameters keep their order and form.
    url = _parsed_url(target_url, query)
    plain = _plain_transport(client, url) if content == b"" else None
    if plain is not None:
        answer = await _resending(lambda: _exchange(client, plain, method, url, headers), method, True)
    else:
        outgoing = client.build_request(method=method, url=url, content=content, headers=headers)
        answer = await _resending(lambda: client.send(outgoing, stream=True), method, content == b"")
    try:
        return await _answer(answer)
    except BaseException:
        await answer.aclose()
        raise


# The client's own per-request steps (merging its settings into a request,
# auth, hooks, redirects, cookies, the choice of transport) and its request
# and response objects were a third of a relay's instructions once the
# framework was out of the way. For a request without a body to an http://
# back end its keep-alive transport sends, the proxy takes the few of them
# that do anything itself and hands the request to the transport; the
# client takes over again only for a redirect, to follow it as ever. The
# transport for each scheme, host and port is looked up once per client.
_plain_transports = {}
_REDIRECTS = (301, 302, 303, 307, 308)
# A bodiless request with one of these methods is sent with a zero length,
# as the client sends it.
_ZERO_LENGTH_METHODS = ("POST", "PUT", "PATCH")


def _plain_transport(client, url):
    """The keep-alive transport the client would send ``url`` with, when the
    proxy may hand a bodiless request to it itself; else None."""
    if client.is_closed or not _client_adds_nothing(client, url):
        return None  # the client says so in its own words, or has work to do
    kept = _plain_transports.get(client)
    if kept is None:
        # The closed clients' entries go with them.
        _plain_transports.clear()
        kept = _plain_transports[client] = {}
        if not hasattr(client, "_build_redirect_request") or not hasattr(client, "_send_handling_redirects"):
            kept[None] = None
    if None in kept:
        return None
    key = (url.scheme, url.host, url.port)
    transport = kept.get(key, False)
    if transport is False:
        chosen = getattr(client, "_transport_for_url", lambda url: None)(url) if url.scheme == "http" else None
        transport = chosen if isinstance(chosen, KeepAliveTransport) else None
        if len(kept) >= _URLS_KEPT:
            kept.clear()
        kept[key] = transport
    return transport


def _client_adds_nothing(client, url):
    """Whether the client's per-request steps would leave a bodiless request
    to ``url`` as ``_client_head`` makes it, and do nothing with its answer
    but follow a redirect.

    So the proxy builds its client: without auth, query parameters or hooks,
    following redirects, with a cookie store that keeps nothing. A URL with
    credentials gets the client's Basic authorization, anything set on the
    client since changes the request (its own Host or framing headers would
    meet those the head is given), and the client's own log, once turned back
    on, notes each request it sends: the client's way takes them all.
    """
    if url.userinfo and (url.username or url.password):
        return False
    return (client.auth is None and client.follow_redirects and not client.params and not client.cookies
            and not any(client.event_hooks.values()) and not _CLIENT_LOG.isEnabledFor(logging.INFO)
            and not any(name in client.headers for name in _FRAMING_AND_HOST))


_FRAMING_AND_HOST = ("host", "content-length", "transfer-encoding")


def _client_head(client, method, url, headers):
    """The header fields the client would send with the bodiless request:
    its Host, a zero length where the method has a body, its own defaults
    the request does not set, then the request's own.

    ``headers`` never holds a Host or Transfer-Encoding field: ``_relayed``
    drops both from every request (a length of 0 may be put back)."""
    given = {name.lower() for name, _ in headers}
    head = [(b"Host", url.netloc)]
    if method in _ZERO_LENGTH_METHODS and b"content-length" not in given:
        head.append((b"Content-Length", b"0"))
    head.extend(field for field in client.headers.raw if field[0].lower() not in given)
    head.extend(headers)
    return head


async def _exchange(client, transport, method, url, headers):
    """The back end's answer to the bodiless request, sent by ``transport``
    as the client would send it; a redirect is followed by the client."""
    head = _client_head(client, method, url, headers)
    timeouts = client.timeout.as_dict()
    answer = await transport.exchange(method, url, head, b"", None, timeouts)
    if answer.status_code not in _REDIRECTS or not any(name.lower() == b"location" for name, _ in answer.headers):
        return answer
    sent = httpx.Request(method, url, headers=head, extensions={"timeout": timeouts})
    response = httpx.Response(answer.status_code, headers=answer.headers, stream=answer.stream, request=sent,
                              extensions={"http_version": b"HTTP/1.1", "reason_phrase": answer.reason_phrase})
    try:
        following = client._build_redirect_request(sent, response)
        await response.aread()
    except BaseException:
        await response.aclose()
        raise
    return await client._send_handling_redirects(following, follow_redirects=True, history=[response])


# The methods the relay route takes: the framework refuses others.
_ROUTED_METHODS = ("GET", "POST", "PUT", "DELETE", "PATCH", "HEAD", "OPTIONS")


def _plain_relay(scope):
    """``(target_url, headers)`` for a request the plain way relays (see
    ``_Proxy``), else None.

    It is the request ``forward_request`` would relay at once: one the
    route takes, with the key, a path without dot segments and a back end
    for it, and neither a body (no Transfer-Encoding, no Content-Length
    but one of 0: the body limits have nothing to do) nor a form to archive.
    """
    if scope["method"] not in _ROUTED_METHODS or scope.get("root_path"):
        return None
    path = scope["path"]
    # The route's pattern ends a path at a line break.
    if not path.startswith("/") or "\n" in path:
        return None
    authorization = content_type = length = None
    for name, value in scope["headers"]:
        if name == b"authorization":
            if authorization is None:
                authorization = value
        elif name == b"content-type":
            if content_type is None:
                content_type = value
        elif name == b"content-length":
            # A zero length, which most clients send with a bodiless POST,
            # is passed on as it came.
            if length is not None or value.strip() != b"0":
                return None
            length = value
        elif name == b"transfer-encoding":
            return None
    path = path[1:]
    if not _key_matches(authorization) or _has_dot_segment(path) or not isinstance(TARGET_URLS, dict):
        return None
    if _archives_form(None if content_type is None else content_type.decode("latin-1")):
        return None
    try:
        _, target_url = _select_target(path)
    except Exception:
        return None  # the framework's way fails it in its own words
    headers = _relayed(scope["headers"], _NOT_RELAYED_TO_BACKEND)
    if length is not None:
        headers.append((b"content-length", length))
    return target_url, headers


async def _relay_plainly(scope, receive, send, target_url, headers):
    try:
        response = await _answered(_relay(scope["method"], target_url, scope.get("query_string", b""), headers, b""))
    except StarletteHTTPException as exc:
        response = await http_exception_handler(None, exc)
    await response(scope, receive, send)


async def _resending(send, method, resendable):
    """The answer ``send()`` gets, sent once more on a new connection when a
    pooled one was closed under it and the request may be repeated."""
    try:
        return await send()
    except _CLOSED_UNDER_US as exc:
        if not resendable or method not in _RESENT_METHODS:
            raise
        # The failed connection has left the pool, so this goes out on another
        # one; a second failure is the back end's and is answered as such.
        _log_info("Back-end connection closed before answering (" + _description(exc)
                  + "); sending the request again", "_send")
        return await send()


def _gateway_error(status, exc):
    message = "Request error: " + _description(exc)
    logger.error(message)
    return HTTPException(status_code=status, detail=message)


def _archived(request):
    """Whether the request's form must be read whole for the archive."""
    return _archives_form(request.headers.get("content-type"))


def _archives_form(content_type):
    """Whether a request of ``content_type`` (None: it names none) carries
    a form that is read whole for the archive."""
    return bool(SAVE_FILES) and (content_type or "").lower().startswith(_FORM_TYPES)


def _request_stream(request, headers):
    """The body to relay as it arrives, with its declared length kept.

    A chunked body is framed by its chunks. A length declared beside them is
    never passed on: the proxy's own server refuses such a request, and under
    another server the chunks still decide where the body ends.
    """
    if "chunked" in request.headers.get("transfer-encoding", "").lower():
        return _ReplayableBody(request.stream())
    length = request.headers.get("content-length")
    if length is not None:
        headers.append((b"content-length", length.encode("latin-1")))
        return _ReplayableBody(request.stream()) if length.strip() != "0" else b""
    return b""  # a request without a body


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


class _BodyNotKept(httpx.RequestError):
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
    """The client's answer: the back end's status, headers and body bytes,
    from the keep-alive transport's ``Answer`` or the HTTP client's response.

    The body goes on as the back end encoded it, with its Content-Encoding
    and length, so nothing is decompressed on the way.
    """
    raw_headers = answer.headers if isinstance(answer, KeepAliveAnswer) else answer.headers.raw
    headers = [(name.lower(), value)
               for name, value in _relayed(raw_headers, _NOT_RELAYED_TO_CLIENT)]
    # The length is the back end's, even where its Connection header names
    # it: a shorter body must still fail the relay instead of ending early.
    lengths = [value for name, value in raw_headers if name.lower() == b"content-length"]
    # Two declared lengths read as one "a, b": never a number.
    length = b", ".join(lengths).decode("latin-1") if lengths else None
    if length is not None and length.isdigit() and int(length) <= _BUFFERED_ANSWER:
        body = b"".join([chunk async for chunk in answer.aiter_raw()])
        await answer.aclose()
        return _WholeAnswer(body, answer.status_code, headers)
    response = _StreamedAnswer(answer)
    response.raw_headers = headers
    return response


class _WholeAnswer(Response):
    """An answer read whole, sent with the back end's headers alone: the
    ones a response makes for itself would only be replaced."""

    def __init__(self, body, status_code, raw_headers):
        self.body = body
        self.status_code = status_code
        self.raw_headers = raw_headers
        self.background = None


class _StreamedAnswer(StreamingResponse):
    def __init__(self, upstream):
        super().__init__(self._relay(upstream), status_code=upstream.status_code)
        self.upstream = upstream

    @staticmethod
    async def _relay(upstream):
        try:
            async for chunk in upstream.aiter_raw():
                yield chunk
        except httpx.HTTPError as exc:
            # The status is sent already: the client sees the answer cut off.
            logger.error("Request error while relaying the answer: " + _description(exc))
            raise

    async def __call__(self, scope, receive, send):
        # Closed however the answer ends (a client that went away included),
        # so its connection goes back to the pool.
        try:
            await super().__call__(scope, receive, send)
        finally:
            await self.upstream.aclose()


# A plain route: the framework's parameter machinery would cost a relay a
# tenth of its time to hand over the one path parameter. The application
# publishes no API description, so nothing else tells the two kinds apart.
app.router.add_route("/{path:path}", forward_request, methods=list(_ROUTED_METHODS))
# The application as this module builds it (see ``_Proxy``).
_BUILT_ROUTES = list(app.router.routes)
_BUILT_MIDDLEWARE = list(app.user_middleware)
_BUILT_HANDLERS = dict(app.exception_handlers)


def _archive_folder(date, path):
    root = os.path.realpath(ARCHIVE_ROOT)
    parent = os.path.join(ARCHIVE_ROOT, date, *[s for s in _SEPARATORS.split(path) if s])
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
    name = _SEPARATORS.split(filename or "")[-1]
    if name in ("", ".", "..") or "\0" in name:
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


APP_PATH = "vantrel_serving.proxy.proxy_server:app"


def main():
    try:
        check_configuration()
    except RuntimeError as exc:
        sys.exit(f"proxy_server: {exc}")
    if WORKERS == 1:
        uvicorn.run(app, host="0.0.0.0", port=9801, timeout_keep_alive=60)
    else:
        # Each process builds the application anew from its import path.
        uvicorn.run(APP_PATH, host="0.0.0.0", port=9801, timeout_keep_alive=60, workers=WORKERS)


if __name__ == "__main__":
    main()

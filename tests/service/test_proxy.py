"""The forwarding proxy in front of a real back end, both served by uvicorn on loopback."""
import asyncio
import contextlib
import gzip
import hashlib
import http.client
import importlib
import json
import logging
import os
import re
import runpy
import signal
import socket
import subprocess
import struct
import sys
import threading
import time
import tracemalloc
import uuid
from datetime import datetime
from pathlib import Path

import aiohttp
import httpx
import pytest
from starlette.applications import Starlette
from starlette.formparsers import MultiPartParser
from starlette.requests import ClientDisconnect
from starlette.responses import JSONResponse, Response, StreamingResponse
from starlette.routing import Route


from .service_helpers import (
    MULTIPART, PART, free_port, npy_bytes, parsed, request_head, send_raw, serving, stop_with_children)

MODULE = "vantrel_serving.proxy.proxy_server"
VARIABLES = ("PROXY_CONFIG_FILE", "TARGET_URLS", "PROXY_API_KEY", "SAVE_FILES", "TARGET_FILE_KEYS",
             "PROXY_MAX_BODY_SIZE", "PROXY_BODY_TIMEOUT", "PROXY_BODY_MIN_RATE", "PROXY_HEAD_TIMEOUT",
             "PROXY_MAX_IDLE_CONNECTIONS", "PROXY_WORKERS", "PROXY_HOST", "PROXY_PORT")
KEY = "s3cret-ключ"
AUTH = {"Authorization": ("Bearer " + KEY).encode()}  # a UTF-8 key in the header
METHODS = ["GET", "POST", "PUT", "DELETE", "PATCH", "HEAD", "OPTIONS"]


@pytest.fixture
def load_proxy(tmp_path, monkeypatch):
    """``load_proxy(config, **env)`` imports the proxy afresh in a scratch folder.

    ``config`` (a JSON value, or raw text) is written to the default
    configuration path "./config/proxy_config.json".
    """
    monkeypatch.chdir(tmp_path)
    for name in VARIABLES:
        monkeypatch.delenv(name, raising=False)

    def load(config=None, **env):
        if config is not None:
            (tmp_path / "config").mkdir(exist_ok=True)
            text = config if isinstance(config, str) else json.dumps(config)
            (tmp_path / "config" / "proxy_config.json").write_text(text)
        for name, value in env.items():
            monkeypatch.setenv(name, value)
        sys.modules.pop(MODULE, None)
        return importlib.import_module(MODULE)

    yield load
    sys.modules.pop(MODULE, None)


BIG = bytes(range(256)) * 1024  # larger than an answer the proxy reads whole


class Backend:
    """Echoes each request as JSON; "/status/<n>" answers status n, "/fancy" odd
    headers, "/big" a long answer of unknown length."""

    def __init__(self):
        self.seen = []
        self.app = Starlette(routes=[Route("/{rest:path}", self.handle, methods=METHODS)])

    async def handle(self, request):
        if request.url.path == "/count":  # reads the body as it comes, keeps none of it
            size, digest = 0, hashlib.sha256()
            async for chunk in request.stream():
                size += len(chunk)
                digest.update(chunk)
            self.seen.append({"path": "/count", "size": size, "sha256": digest.hexdigest(),
                              "content-length": request.headers.get("content-length")})
            return JSONResponse(self.seen[-1])
        try:
            body = await request.body()
        except ClientDisconnect:  # the proxy gave up on the request: nothing to answer
            return Response()
        seen = {
            "method": request.method,
            "path": request.scope["path"],  # decoded
            "query": request.scope["query_string"].decode(),
            "headers": [[k.decode("latin-1"), v.decode("latin-1")] for k, v in request.headers.raw],
            "body": body.decode("latin-1"),
            "client_port": request.scope["client"][1],
        }
        self.seen.append(seen)
        if request.url.path == "/big":
            return StreamingResponse(iter([BIG[:1000], BIG[1000:]]), media_type="application/octet-stream")
        if request.url.path == "/moved":  # a redirect that keeps the method and body
            return Response(status_code=307, headers={"location": "/landed"})
        if request.url.path.startswith("/status/"):
            return Response(b"back end says no", status_code=int(request.url.path[8:]))
        if request.url.path == "/fancy":
            answer = Response(gzip.compress(b"zipped text" * 50), media_type="text/plain")
            for name, value in [("content-encoding", "gzip"), ("set-cookie", "a=1"),
                                ("set-cookie", "b=2"), ("keep-alive", "timeout=5"),
                                ("proxy-agent", "inner"), ("x-kept", "yes")]:
                answer.headers.append(name, value)
            return answer
        return JSONResponse(seen)


@pytest.fixture(scope="module")
def servers():
    """One back end and one proxy slot, each served by uvicorn for the whole module.

    Each test loads the proxy module afresh (its configuration is read at
    import) and puts its application in the slot, so no server restarts
    between tests.
    """
    backend = Backend()
    slot = {}

    async def proxy_slot(scope, receive, send):
        slot["loop"] = asyncio.get_running_loop()
        await slot["app"](scope, receive, send)

    with serving(backend.app) as backend.url, serving(proxy_slot) as proxy_url:
        yield backend, slot, proxy_url


@pytest.fixture
def stack(load_proxy, servers):
    """``stack(config=None, **env)``: the proxy configured with the back end's URL.

    "{backend}" in the configuration text stands for the back end's base URL.
    """
    backend, slot, proxy_url = servers
    backend.seen.clear()
    clients = []

    def start(config=None, **env):
        if config is not None:
            config = json.loads(json.dumps(config).replace("{backend}", backend.url))
        env = {k: v.replace("{backend}", backend.url) for k, v in env.items()}
        proxy = load_proxy(config, **env)
        slot["app"] = proxy.app
        client = httpx.Client(base_url=proxy_url, timeout=30)
        clients.append(client)
        return proxy, backend, client

    yield start
    for client in clients:
        client.close()
    # The proxy's pooled client lives on the server's event loop: close it there.
    if "loop" in slot and "app" in slot:
        proxy = sys.modules[MODULE]
        asyncio.run_coroutine_threadsafe(proxy.close_client(), slot["loop"]).result(10)
    slot.pop("app", None)


def header_values(seen, name):
    return [v for k, v in seen["headers"] if k == name]


def archive_root(tmp_path):
    return tmp_path / "tmp" / "received_data" / datetime.now().strftime("%Y-%m-%d")


# --- configuration -----------------------------------------------------------

@pytest.mark.parametrize("config, env, expected", [
    # The file wins for the mappings; the environment's text is not even parsed.
    ({"TARGET_URLS": {"a": "http://f"}, "TARGET_FILE_KEYS": {"a": "up"}},
     {"TARGET_URLS": "not json", "TARGET_FILE_KEYS": "not json"},
     {"TARGET_URLS": {"a": "http://f"}, "TARGET_FILE_KEYS": {"a": "up"}}),
    # The environment wins for the key and the saving switch.
    ({"API_KEY": "file", "SAVE_FILES": False}, {"PROXY_API_KEY": "env", "SAVE_FILES": "yes"},
     {"API_KEY": "env", "SAVE_FILES": True}),
    ({"SAVE_FILES": True}, {"SAVE_FILES": "OFF"}, {"SAVE_FILES": False}),
    (None, {"SAVE_FILES": "False"}, {"SAVE_FILES": False}),
    (None, {"SAVE_FILES": "0"}, {"SAVE_FILES": False}),
    (None, {"SAVE_FILES": "no"}, {"SAVE_FILES": False}),
    ({"SAVE_FILES": 0}, {}, {"SAVE_FILES": False}),
    ({"SAVE_FILES": None}, {}, {"SAVE_FILES": True}),
    (None, {}, {"SAVE_FILES": True, "API_KEY": None, "TARGET_URLS": None, "TARGET_FILE_KEYS": None,
                "MAX_BODY_SIZE": 1 << 30, "BODY_TIMEOUT": 60, "BODY_MIN_RATE": 1024, "HEAD_TIMEOUT": 60,
                "MAX_IDLE_CONNECTIONS": 256, "WORKERS": 1, "HOST": "0.0.0.0", "PORT": 9801}),
    (None, {"PROXY_MAX_BODY_SIZE": "0", "PROXY_BODY_TIMEOUT": "2.5", "PROXY_BODY_MIN_RATE": "0",
            "PROXY_HEAD_TIMEOUT": "0.5", "PROXY_MAX_IDLE_CONNECTIONS": "8", "PROXY_HOST": "::1", "PROXY_PORT": "80"},
     {"MAX_BODY_SIZE": 0, "BODY_TIMEOUT": 2.5, "BODY_MIN_RATE": 0, "HEAD_TIMEOUT": 0.5,
      "MAX_IDLE_CONNECTIONS": 8, "HOST": "::1", "PORT": 80}),
    # An empty object, or a file that is false as JSON, leaves everything to the environment.
    ({}, {"TARGET_URLS": '{"x": "http://e"}', "PROXY_API_KEY": "k"},
     {"TARGET_URLS": {"x": "http://e"}, "API_KEY": "k"}),
    ("[]", {"TARGET_FILE_KEYS": '{"x": "up"}'}, {"TARGET_FILE_KEYS": {"x": "up"}}),
    # Empty variables count as unset.
    ({"API_KEY": "file", "SAVE_FILES": False}, {"PROXY_API_KEY": "", "SAVE_FILES": "", "TARGET_URLS": ""},
     {"API_KEY": "file", "SAVE_FILES": False, "TARGET_URLS": None}),
    # Only a text is a key.
    ({"API_KEY": 12345}, {}, {"API_KEY": None}),
    # An empty PROXY_CONFIG_FILE reads no file at all.
    ({"API_KEY": "file"}, {"PROXY_CONFIG_FILE": ""}, {"API_KEY": None, "CONFIG_FILE_PATH": ""}),
])
def test_configuration_sources(load_proxy, caplog, config, env, expected):
    with caplog.at_level(logging.WARNING):
        proxy = load_proxy(config, **env)
    assert {name: getattr(proxy, name) for name in expected} == expected
    assert caplog.records == []


def test_unreadable_configuration_file_is_a_warning(load_proxy, caplog):
    proxy = load_proxy("{not json", PROXY_API_KEY="k")
    assert proxy.file_configs is None and proxy.API_KEY == "k"
    assert any(r.getMessage().startswith("Failed to load config from ./config/proxy_config.json: ")
               for r in caplog.records)


@pytest.mark.parametrize("env, argv, served", [
    ({}, [], {"host": "0.0.0.0", "port": 9801}),
    ({"PROXY_HOST": "127.0.0.1", "PROXY_PORT": "8080"}, [], {"host": "127.0.0.1", "port": 8080}),
    # The options win over the environment.
    ({"PROXY_HOST": "127.0.0.1", "PROXY_PORT": "8080"}, ["--host", "::1", "--port", "9000"],
     {"host": "::1", "port": 9000}),
    # Several processes each import the application and its connection class themselves.
    ({"PROXY_WORKERS": "3"}, ["--port", "9002"], {"host": "0.0.0.0", "port": 9002, "workers": 3}),
])
def test_main_program_serves_where_it_is_told(load_proxy, monkeypatch, env, argv, served):
    load_proxy({"TARGET_URLS": {"default": "http://127.0.0.1:1"}}, **env)
    sys.modules.pop(MODULE)
    calls = []
    monkeypatch.setattr("uvicorn.run", lambda app, **kw: calls.append((app, kw)))
    monkeypatch.setattr(sys, "argv", [MODULE, *argv])
    namespace = runpy.run_module(MODULE, run_name="__main__")
    ((app, options),) = calls
    if "workers" in served:
        assert (app, options.pop("http")) == (MODULE + ":app", MODULE + ":ProxyHttpProtocol")
    else:
        assert (app, options.pop("http")) == (namespace["app"], namespace["ProxyHttpProtocol"])
    assert options == {**served, "timeout_keep_alive": 60}


@pytest.mark.parametrize("config, env, message", [
    (None, {}, "no back ends configured: set \"TARGET_URLS\" in ./config/proxy_config.json"),
    ("[1]", {}, "./config/proxy_config.json holds [1], not a JSON object"),
    (None, {"TARGET_URLS": "{oops"}, "TARGET_URLS is '{oops', not JSON (Expecting property name"),
    ({"TARGET_URLS": {"default": "http://a"}}, {"TARGET_FILE_KEYS": "files"}, "TARGET_FILE_KEYS is 'files', not JSON"),
    ({"TARGET_URLS": {}}, {}, "TARGET_URLS is {}, not a non-empty object"),
    ({"TARGET_URLS": ["http://a"]}, {}, "not a non-empty object"),
    (None, {"TARGET_URLS": '{"vant": 9001}'}, "TARGET_URLS['vant'] is 9001, not an http:// or https:// base URL"),
    ({"TARGET_URLS": {"default": "127.0.0.1:9001"}}, {}, "not an http:// or https:// base URL"),
    ({"TARGET_URLS": {"default": "http://a"}}, {"PROXY_MAX_BODY_SIZE": "lots"},
     "PROXY_MAX_BODY_SIZE is 'lots', not a number of bytes (0 or more)"),
    ({"TARGET_URLS": {"default": "http://a"}}, {"PROXY_MAX_BODY_SIZE": "-1"}, "PROXY_MAX_BODY_SIZE is '-1'"),
    ({"TARGET_URLS": {"default": "http://a"}}, {"PROXY_BODY_TIMEOUT": "0"},
     "PROXY_BODY_TIMEOUT is '0', not a number of seconds above 0"),
    ({"TARGET_URLS": {"default": "http://a"}}, {"PROXY_BODY_TIMEOUT": "nan"}, "PROXY_BODY_TIMEOUT is 'nan'"),
    ({"TARGET_URLS": {"default": "http://a"}}, {"PROXY_BODY_TIMEOUT": "1 min"}, "PROXY_BODY_TIMEOUT is '1 min'"),
    ({"TARGET_URLS": {"default": "http://a"}}, {"PROXY_WORKERS": "0"},
     "PROXY_WORKERS is '0', not a whole number of processes (1 or more)"),
    ({"TARGET_URLS": {"default": "http://a"}}, {"PROXY_WORKERS": "two"}, "PROXY_WORKERS is 'two'"),
    ({"TARGET_URLS": {"default": "http://a"}}, {"PROXY_BODY_MIN_RATE": "-5"},
     "PROXY_BODY_MIN_RATE is '-5', not a number of bytes per second (0 or more)"),
    ({"TARGET_URLS": {"default": "http://a"}}, {"PROXY_BODY_MIN_RATE": "inf"}, "PROXY_BODY_MIN_RATE is 'inf'"),
    ({"TARGET_URLS": {"default": "http://a"}}, {"PROXY_HEAD_TIMEOUT": "0"},
     "PROXY_HEAD_TIMEOUT is '0', not a number of seconds above 0"),
    ({"TARGET_URLS": {"default": "http://a"}}, {"PROXY_MAX_IDLE_CONNECTIONS": "0"},
     "PROXY_MAX_IDLE_CONNECTIONS is '0', not a whole number of connections (1 or more)"),
    ({"TARGET_URLS": {"default": "http://a"}}, {"PROXY_PORT": "70000"},
     "PROXY_PORT is '70000', not a port number (1 to 65535)"),
])
async def test_unusable_configuration_stops_the_start(load_proxy, config, env, message):
    proxy = load_proxy(config, **env)
    with pytest.raises(RuntimeError) as refused:
        async with proxy.app.router.lifespan_context(proxy.app):
            pass
    assert message in str(refused.value) and proxy._client is None


@pytest.mark.parametrize("env, line", [
    ({}, "proxy_server: no back ends configured: "),
    ({"TARGET_URLS": '{"default": "http://127.0.0.1:1"}', "PROXY_BODY_TIMEOUT": "soon"},
     "proxy_server: PROXY_BODY_TIMEOUT is 'soon', not a number of seconds above 0"),
    ({"TARGET_URLS": '{"default": http://127.0.0.1:9001}'},
     "proxy_server: TARGET_URLS is '{\"default\": http://127.0.0.1:9001}', not JSON (Expecting value: "),
])
def test_main_program_with_unusable_configuration_says_so_in_one_line(tmp_path, env, line):
    env = {**{k: v for k, v in os.environ.items() if k not in VARIABLES}, **env}
    done = subprocess.run([sys.executable, "-m", MODULE], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 1
    assert done.stderr.strip().splitlines() == [done.stderr.strip().splitlines()[0]]
    assert done.stderr.startswith(line)


def _closed(sock, within=0.0):
    """Whether the server closes ``sock`` within ``within`` seconds."""
    sock.settimeout(within)  # 0: no wait at all
    try:
        return sock.recv(1) == b""
    except (BlockingIOError, TimeoutError):
        return False
    except ConnectionResetError:
        return True


def test_connections_waiting_for_a_request_head_are_bounded_and_timed(tmp_path):
    port = free_port()
    env = {**{k: v for k, v in os.environ.items() if k not in VARIABLES}, "PROXY_CONFIG_FILE": "",
           "TARGET_URLS": '{"default": "http://127.0.0.1:9"}', "PROXY_PORT": str(port),
           "PROXY_HEAD_TIMEOUT": "2", "PROXY_MAX_IDLE_CONNECTIONS": "4"}
    server = subprocess.Popen([sys.executable, "-m", MODULE, "--host", "127.0.0.1"], cwd=tmp_path, env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    url = f"http://127.0.0.1:{port}/x"
    idle = []
    try:
        deadline = time.monotonic() + 30
        while True:
            try:
                assert httpx.get(url, timeout=5).status_code == 401
                break
            except httpx.TransportError:
                assert time.monotonic() < deadline and server.poll() is None
                time.sleep(0.1)
        time.sleep(0.2)
        # Connections that send nothing: past four waiting for a head, the one
        # that has waited longest is closed, so clients are never locked out.
        for _ in range(6):
            idle.append(socket.create_connection(("127.0.0.1", port)))
            time.sleep(0.05)  # accepted in this order
        assert _closed(idle[0], 1) and _closed(idle[1], 1)
        assert not any(_closed(sock) for sock in idle[2:])
        assert httpx.get(url, timeout=5).status_code == 401
        # A head must come whole within the time-out, however it trickles in.
        opened = time.monotonic()
        with socket.create_connection(("127.0.0.1", port)) as trickled:
            trickled.sendall(b"GET /x HTTP/1.1\r\nHost: proxy\r\n")
            while not _closed(trickled) and time.monotonic() < opened + 5:
                with contextlib.suppress(OSError):
                    trickled.sendall(b"X-More: 1\r\n")
                time.sleep(0.1)
            assert 1.6 < time.monotonic() - opened < 4
        assert all(_closed(sock, 1) for sock in idle)
    finally:
        for sock in idle:
            sock.close()
        stop_with_children(server, 10)


async def test_client_opened_and_closed_with_the_application(load_proxy):
    proxy = load_proxy({"TARGET_URLS": {"default": "http://127.0.0.1:1"}})
    async with proxy.app.router.lifespan_context(proxy.app):
        client = proxy._client
        assert isinstance(client, aiohttp.ClientSession) and not client.closed
    assert client.closed and proxy._client is None


# --- key test and routing ---------------------------------------------------

@pytest.mark.parametrize("headers, status", [
    ({}, 401),
    ({"Authorization": "bearer " + KEY}, 401),
    ({"Authorization": "Bearer  " + KEY}, 401),
    ({"Authorization": "Bearer " + KEY + " x"}, 401),
    ({"Authorization": "Bearer " + KEY[:-1]}, 401),
    ({"Authorization": KEY}, 401),
    (AUTH, 200),
])
def test_key_test(stack, headers, status):
    proxy, backend, client = stack({"TARGET_URLS": {"default": "{backend}"}, "API_KEY": KEY})
    # The key holds non-ASCII letters: the client sends their UTF-8 bytes.
    headers = {k: v.encode() if isinstance(v, str) else v for k, v in headers.items()}
    answer = client.get("/docs", headers=headers)
    assert answer.status_code == status
    if status == 401:
        assert answer.json() == {"detail": "Unauthorized"} and backend.seen == []
        # The scheme to use; credentials that were sent are said to be refused.
        assert answer.headers.get_list("www-authenticate") == [
            'Bearer realm="proxy"' + (', error="invalid_token"' if headers else "")]
    else:
        # No documentation pages of the proxy's own: "/docs" is relayed too.
        assert backend.seen[0]["path"] == "/docs"


@pytest.mark.parametrize("config", [{}, {"API_KEY": ""}])
def test_no_key_refuses_everything(stack, config):
    _, backend, client = stack({"TARGET_URLS": {"default": "{backend}"}, **config})
    for header in ("Bearer None", "Bearer", "Bearer \"\""):
        assert client.get("/x", headers={"Authorization": header}).status_code == 401
    assert backend.seen == []


@pytest.mark.parametrize("config, env, header, status", [
    # Undecodable bytes in the environment are the key as they stand.
    ({}, {"PROXY_API_KEY": "k\udcff"}, b"Bearer k\xff", 200),
    ({}, {"PROXY_API_KEY": "k\udcff"}, b"Bearer k", 401),
    # A lone surrogate escaped in the file cannot be sent: refused, not a crash.
    ({"API_KEY": "k\ud800"}, {}, b"Bearer k\xed\xa0\x80", 401),
])
def test_keys_that_are_not_plain_utf8(stack, config, env, header, status):
    _, _, client = stack({"TARGET_URLS": {"default": "{backend}"}, **config}, **env)
    assert client.get("/x", headers={"Authorization": header}).status_code == status


@pytest.mark.parametrize("path, backend_path", [
    ("/vant/s21peak", "/one/vant/s21peak"),   # "vant" comes first and wins over "vant/s21"
    ("/vant/s21peakmulti", "/one/vant/s21peakmulti"),
    ("/demo/1", "/two/demo/1"),
    ("/other", "/fallback/other"),
    ("/", "/fallback/"),
])
def test_first_matching_prefix_picks_the_back_end(stack, caplog, path, backend_path):
    _, backend, client = stack({
        "API_KEY": KEY,
        "TARGET_URLS": {"vant": "{backend}/one", "vant/s21": "{backend}/nope",
                        "demo": "{backend}/two", "default": "{backend}/fallback"},
    })
    caplog.set_level(logging.INFO)
    answer = client.get(path, headers=AUTH, params={"q": "1"})
    assert answer.status_code == 200
    assert answer.json()["path"] == backend_path and answer.json()["query"] == "q=1"
    assert f"Forwarding request to: {backend.url}{backend_path}" in caplog.messages


def test_trailing_slash_and_empty_prefix(stack, caplog):
    _, backend, client = stack({"API_KEY": KEY, "TARGET_URLS": {"": "{backend}/"}})
    caplog.set_level(logging.INFO)
    assert client.get("/a/b", headers=AUTH).status_code == 200
    assert f"Forwarding request to: {backend.url}//a/b" in caplog.messages


def test_no_matching_back_end_is_a_server_error(stack):
    _, backend, client = stack({"API_KEY": KEY, "TARGET_URLS": {"vant": "{backend}"}})
    answer = client.get("/demo/1", headers=AUTH)
    assert answer.status_code == 500 and answer.text == "Internal Server Error"
    assert backend.seen == []


@pytest.mark.parametrize("raw_path", ["/a/../b", "/a/%2e%2E/b", "/./x", "/a/%2E", "/a%2f..%2fb"])
def test_dot_segments_are_refused(stack, tmp_path, raw_path):
    proxy, backend, client = stack({"API_KEY": KEY, "TARGET_URLS": {"default": "{backend}"}})
    host, port = client.base_url.host, client.base_url.port
    # http.client sends the path exactly as given; httpx would normalise it.
    for headers, status in (({}, 401), ({"Authorization": "Bearer " + KEY}, 400)):
        conn = http.client.HTTPConnection(host, port, timeout=10)
        conn.request("POST", raw_path, body=b"--x--", headers={k: v.encode() for k, v in headers.items()})
        assert conn.getresponse().status == status
        conn.close()
    assert backend.seen == [] and not (tmp_path / "tmp").exists()


# --- relaying ---------------------------------------------------------------

@pytest.mark.parametrize("method", METHODS)
def test_request_is_relayed_as_it_came(stack, method):
    _, backend, client = stack({"API_KEY": KEY, "TARGET_URLS": {"default": "{backend}"}})
    headers = [("Authorization", AUTH["Authorization"]), ("X-Tag", "one"), ("X-Tag", "two"),
               ("Connection", "keep-alive, X-Private"), ("X-Private", "hop"),
               ("Keep-Alive", "timeout=5"), ("Proxy-Authorization", "Basic abc"),
               ("Cookie", "session=42"), ("X-Name", "Grüße".encode()), ("X-Old", b"caf\xe9")]
    answer = client.request(method, "/api/run?a=1&b=2&a=3&flag=", content=b"payload \x00\xff",
                            headers=headers)
    assert answer.status_code == 200
    seen = backend.seen[0]
    assert seen["method"] == method and seen["path"] == "/api/run"
    assert seen["query"] == "a=1&b=2&a=3&flag="
    assert seen["body"] == "payload \x00\xff"
    assert header_values(seen, "x-tag") == ["one", "two"]
    assert header_values(seen, "cookie") == ["session=42"]
    # UTF-8 goes on byte for byte; other bytes as the Latin-1 letters they are.
    assert header_values(seen, "x-name") == ["Grüße".encode().decode("latin-1")]
    assert header_values(seen, "x-old") == ["café".encode().decode("latin-1")]
    names = {name for name, _ in seen["headers"]}
    assert not names & {"authorization", "proxy-authorization", "keep-alive", "x-private"}
    assert header_values(seen, "host") == [backend.url.removeprefix("http://")]


@pytest.mark.parametrize("raw_path, backend_path, query", [
    ("/f/a%3Fb=1", "/f/a?b=1", ""),          # an encoded "?" is no query
    ("/f/a%23frag", "/f/a#frag", ""),        # nor is an encoded "#" a fragment
    ("/f/a%2541?x=1", "/f/a%41", "x=1"),     # "%" itself stays encoded
    ("/f/tab%09bed", "/f/tab\tbed", ""),
    ("/f/sp%20ace/%C3%BC;p=1:@", "/f/sp ace/ü;p=1:@", ""),
    ("/f/a%0DERROR:forged%1B%5B2K", "/f/a\rERROR:forged\x1b[2K", ""),  # written over nothing in the log
])
def test_encoded_path_reaches_the_back_end_unchanged(stack, caplog, raw_path, backend_path, query):
    _, backend, client = stack({"API_KEY": KEY, "TARGET_URLS": {"default": "{backend}"}})
    caplog.set_level(logging.INFO)
    host, port = client.base_url.host, client.base_url.port
    conn = http.client.HTTPConnection(host, port, timeout=10)
    conn.request("GET", raw_path, headers={"Authorization": AUTH["Authorization"]})
    assert conn.getresponse().status == 200
    conn.close()
    assert (backend.seen[0]["path"], backend.seen[0]["query"]) == (backend_path, query)
    # The log names the address the request was sent to.
    assert f"Forwarding request to: {backend.url}{raw_path.split('?')[0]}" in caplog.messages


def test_answer_is_relayed_with_its_status_and_headers(stack):
    _, _, client = stack({"API_KEY": KEY, "TARGET_URLS": {"default": "{backend}"}})
    refused = client.post("/status/404", headers=AUTH, content=b"x")
    assert (refused.status_code, refused.content) == (404, b"back end says no")
    assert client.get("/status/503", headers=AUTH).status_code == 503

    fancy = client.get("/fancy", headers=AUTH)
    # The body passes as the back end encoded it, with its encoding and length.
    assert fancy.content == b"zipped text" * 50
    assert fancy.headers["content-encoding"] == "gzip"
    assert fancy.headers["content-length"] == str(len(gzip.compress(b"zipped text" * 50)))
    assert fancy.headers.get_list("content-length") == [fancy.headers["content-length"]]
    assert fancy.headers.get_list("set-cookie") == ["a=1", "b=2"]
    assert fancy.headers["x-kept"] == "yes" and fancy.headers["content-type"].startswith("text/plain")
    assert "proxy-agent" not in fancy.headers and "keep-alive" not in fancy.headers
    # The proxy's server dates and names every answer itself: once each.
    assert len(fancy.headers.get_list("date")) == len(fancy.headers.get_list("server")) == 1


def test_unreachable_back_end(stack, caplog):
    _, _, client = stack({"API_KEY": KEY, "TARGET_URLS": {"default": "http://127.0.0.1:9"}})
    answer = client.get("/x", headers=AUTH)
    assert answer.status_code == 502
    assert answer.json()["detail"].startswith("Request error: ")
    assert any(r.levelname == "ERROR" and r.getMessage() == answer.json()["detail"]
               for r in caplog.records)


def test_back_end_that_never_answers(stack, monkeypatch):
    with socket.socket() as silent:  # accepts connections, never reads or answers
        silent.bind(("127.0.0.1", 0))
        silent.listen()
        proxy, _, client = stack({"API_KEY": KEY, "TARGET_URLS": {"default": f"http://127.0.0.1:{silent.getsockname()[1]}"}})
        monkeypatch.setattr(proxy, "RELAY_TIMEOUT", 0.2)
        answer = client.get("/x", headers=AUTH)
    assert answer.status_code == 504 and answer.json()["detail"].startswith("Request error: ")


def test_one_pooled_client_and_no_cookies_kept(stack):
    _, backend, client = stack({"API_KEY": KEY, "TARGET_URLS": {"default": "{backend}"}})
    assert client.get("/fancy", headers=AUTH).headers.get_list("set-cookie") == ["a=1", "b=2"]
    client.cookies.clear()  # the test's own client keeps them; a new user would not have them
    for _ in range(3):
        assert client.get("/x", headers=AUTH).status_code == 200
    # One connection to the back end carried every relay, and the cookies one
    # user's answer set never reach another user's request.
    assert len({seen["client_port"] for seen in backend.seen}) == 1
    assert all(not header_values(seen, "cookie") for seen in backend.seen)


class RawBackend:
    """A back end on a plain socket, each connection served by ``_serve`` in a
    thread of its own: it answers in bytes no server framework would send."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.url = f"http://127.0.0.1:{self.listener.getsockname()[1]}"
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        with contextlib.suppress(OSError):  # the listener closed
            while True:
                conn, _ = self.listener.accept()
                threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def close(self):
        self.listener.close()


class ClosesIdleConnections(RawBackend):
    """A back end that answers the first request on each connection and
    closes the connection (with a reset) when a second one arrives on it, as
    a server does whose keep-alive time-out ends just as a request is sent;
    or, ``at_once``, closes it as soon as it has answered."""

    def __init__(self, at_once=False):
        self.at_once = at_once
        self.requests = []  # (request line, whether it was answered)
        super().__init__()

    def _head(self, conn):
        data = b""
        while b"\r\n\r\n" not in data:
            if not (chunk := conn.recv(65536)):
                return None
            data += chunk
        return data.split(b"\r\n", 1)[0].decode()

    def _serve(self, conn):
        with conn, contextlib.suppress(OSError):
            if (line := self._head(conn)) is None:
                return
            self.requests.append((line, True))
            # An answer to HEAD has no body: bytes after it would stand
            # before the next answer, and the connection could not be reused.
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n"
                         + (b"" if line.startswith("HEAD ") else b"ok"))
            if not self.at_once and (line := self._head(conn)) is not None:
                self.requests.append((line, False))
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


@pytest.fixture
def closing_backend(request):
    backend = ClosesIdleConnections(**getattr(request, "param", {}))
    yield backend
    backend.close()


def test_connection_closed_by_the_back_end_under_a_relay(stack, closing_backend):
    _, _, client = stack({"API_KEY": KEY, "TARGET_URLS": {"default": closing_backend.url}})
    # Each request after the first goes out on the pooled connection the
    # back end then closes: a bodiless request of a method that may be
    # repeated is sent again on a new connection and answered.
    for method in ["GET", "GET", "HEAD", "DELETE"]:
        answer = client.request(method, "/x", headers=AUTH)
        assert answer.status_code == 200
    assert [answered for _, answered in closing_backend.requests] == [True] + [False, True] * 3
    # A POST is never sent twice: the back end may have acted on it.
    closing_backend.requests.clear()
    answer = client.post("/x", headers=AUTH, content=b"once")
    assert answer.status_code == 502 and answer.json()["detail"].startswith("Request error: ")
    assert closing_backend.requests == [("POST /x HTTP/1.1", False)]


@pytest.mark.parametrize("closing_backend", [{"at_once": True}], indirect=True)
def test_pooled_connection_the_back_end_closed_is_not_used(stack, closing_backend):
    _, _, client = stack({"API_KEY": KEY, "TARGET_URLS": {"default": closing_backend.url}})
    for _ in range(3):
        assert client.get("/x", headers=AUTH).status_code == 200
        time.sleep(0.1)  # the back end's close arrives
    # The pool saw each closed connection before relaying on it: nothing
    # went out on one, and nothing had to be sent again.
    assert [answered for _, answered in closing_backend.requests] == [True] * 3


class RecordingBackend(RawBackend):
    """Keeps each request's head and body as they arrived and answers "ok";
    "/cut" answers a body shorter than its length, which its Connection
    header names."""

    def __init__(self):
        self.requests = []  # (head, body)
        super().__init__()

    def _serve(self, conn):
        data = b""
        with conn, contextlib.suppress(OSError):
            while True:
                while b"\r\n\r\n" not in data:
                    if not (chunk := conn.recv(65536)):
                        return
                    data += chunk
                head, _, data = data.partition(b"\r\n\r\n")
                length = re.search(rb"\r\ncontent-length: *(\d+)", head.lower())
                end = (int(length[1]) if length else 0) if b"chunked" not in head.lower() else None
                while (len(data) < end) if end is not None else b"0\r\n\r\n" not in data:
                    data += conn.recv(65536)
                end = data.index(b"0\r\n\r\n") + 5 if end is None else end
                self.requests.append((head, data[:end]))
                data = data[end:]
                method, path = head.split(b" ")[:2]
                if path == b"/cut":
                    conn.sendall(b"HTTP/1.1 200 OK\r\nConnection: content-length\r\nContent-Length: 10\r\n\r\nabc")
                    return
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\n"
                             + (b"" if method == b"HEAD" else b"ok"))


RIGHT_KEY = b"Authorization: " + AUTH["Authorization"]
WRONG_KEY = b"Authorization: Bearer wrong"
CHUNKS = b"3\r\nabc\r\n0\r\n\r\n"


@pytest.mark.parametrize("line, fields, body, target, status, relayed", [
    # The first of two keys counts.
    (b"GET /x", [WRONG_KEY, RIGHT_KEY], b"", "http://{}", 401, False),
    (b"GET /x", [RIGHT_KEY, WRONG_KEY], b"", "http://{}", 200, True),
    (b"GET /x", [b"authorization: bearer " + KEY.encode()], b"", "http://{}", 401, False),
    (b"GET /a%0Ab", [RIGHT_KEY], b"", "http://{}", 404, False),  # the route ends a path at a line break
    # A form to archive is read first: without a boundary, that fails with a warning.
    (b"GET /up", [RIGHT_KEY, b"Content-Type: multipart/form-data"], b"", "http://{}", 200, True),
    # The proxy's own server refuses two lengths.
    (b"POST /x", [RIGHT_KEY, b"Content-Length: 0", b"Content-Length: 0"], b"", "http://{}", 400, False),
    (b"GET /x", [RIGHT_KEY, b"Transfer-Encoding: chunked"], b"0\r\n\r\n", "http://{}", 200, True),
    # Transfer-Encoding is one list over all its lines: a coding besides
    # chunked, on the same line or another, could not go on with the body.
    (b"POST /x", [RIGHT_KEY, b"Transfer-Encoding: gzip", b"Transfer-Encoding: chunked"], CHUNKS, "http://{}",
     501, False),
    (b"POST /x", [RIGHT_KEY, b"Transfer-Encoding: gzip, chunked"], CHUNKS, "http://{}", 501, False),
    (b"POST /up", [RIGHT_KEY, b"Transfer-Encoding: gzip", b"Transfer-Encoding: chunked",
                   b"Content-Type: " + MULTIPART.encode()], CHUNKS, "http://{}", 501, False),
    (b"HEAD /x", [RIGHT_KEY], b"", "http://{}", 200, True),
    # Credentials in a back end's URL are sent as its Basic authorization.
    (b"GET /x", [RIGHT_KEY], b"", "http://user:pw@{}", 200, True),
    # A body shorter than its length fails the relay, whatever the Connection header names.
    (b"GET /cut", [RIGHT_KEY], b"", "http://{}", 502, True),
])
def test_requests_as_sent(stack, line, fields, body, target, status, relayed):
    backend = RecordingBackend()
    try:
        _, _, client = stack({"API_KEY": KEY, "TARGET_URLS": {"default": target.format(backend.url[7:])}})
        request = b"\r\n".join([line + b" HTTP/1.1", b"Host: proxy", *fields, b"Connection: close", b"", body])
        answer = send_raw(str(client.base_url), request)
        assert answer.startswith(b"HTTP/1.1 %d " % status)
        assert len(backend.requests) == relayed
        if "user:pw" in target:
            assert b"\r\nAuthorization: Basic dXNlcjpwdw==" in backend.requests[0][0]
    finally:
        backend.close()


@pytest.mark.parametrize("save", ["on", "off"])
def test_bodies_are_streamed_both_ways(stack, save):
    _, backend, client = stack({"API_KEY": KEY, "TARGET_URLS": {"default": "{backend}"}}, SAVE_FILES=save)
    # A chunked upload stays chunked; a JSON body is never archived, so it is
    # streamed even with saving on.
    answer = client.post("/up", headers=AUTH, content=iter([b"part one, ", b"part two"]))
    assert answer.json()["body"] == "part one, part two"
    assert header_values(backend.seen[0], "transfer-encoding") == ["chunked"]
    sized = client.post("/up", headers=AUTH, json={"a": 1}).json()
    assert header_values(sized, "content-length") == [str(len(sized["body"]))]
    big = client.get("/big", headers=AUTH)
    assert big.status_code == 200 and big.content == BIG
    assert "content-length" not in big.headers and big.headers["transfer-encoding"] == "chunked"


@pytest.mark.parametrize("body, headers, status", [
    (None, {}, 200),
    ([b"part one, ", b"part two"], {"Transfer-Encoding": "chunked"}, 200),
    (b"part one, part two", {}, 200),  # with its length
    ([b"a" * 40, b"b" * 40], {"Transfer-Encoding": "chunked"}, 502),  # over what is kept to send again
])
def test_streamed_body_follows_a_redirect(stack, monkeypatch, body, headers, status):
    proxy, backend, client = stack({"API_KEY": KEY, "TARGET_URLS": {"default": "{backend}"}},
                                   SAVE_FILES="off")
    monkeypatch.setattr(proxy, "_REPLAYABLE_BODY", 64)
    # http.client sends the framing headers exactly as given, and chunks a
    # list itself.
    conn = http.client.HTTPConnection(client.base_url.host, client.base_url.port, timeout=10)
    conn.request("POST", "/moved", body=iter(body) if isinstance(body, list) else body,
                 headers={**AUTH, **headers}, encode_chunked=isinstance(body, list))
    answer = conn.getresponse()
    detail = json.loads(answer.read())
    conn.close()
    assert answer.status == status
    if status == 200:
        assert [seen["path"] for seen in backend.seen] == ["/moved", "/landed"]
        assert detail["body"] == ("" if body is None else "part one, part two")
    else:
        # Never a part of the body passed off as the whole.
        assert [seen["path"] for seen in backend.seen] == ["/moved"]
        assert detail["detail"].startswith("Request error: ")


def test_body_with_two_framings_is_refused(stack):
    # Chunks and a length in one request: the two readings of where it ends
    # are what smuggles a second request past a proxy, so none goes on.
    _, backend, client = stack({"API_KEY": KEY, "TARGET_URLS": {"default": "{backend}"}}, SAVE_FILES="off")
    conn = http.client.HTTPConnection(client.base_url.host, client.base_url.port, timeout=10)
    conn.request("POST", "/x", body=b"a\r\npart one, \r\n8\r\npart two\r\n0\r\n\r\n",
                 headers={**AUTH, "Transfer-Encoding": "chunked", "Content-Length": "3"})
    answer = conn.getresponse()
    answer.read()
    conn.close()
    assert answer.status == 400
    assert backend.seen == []


def test_oversized_body_is_refused(stack):
    _, backend, client = stack({"API_KEY": KEY, "TARGET_URLS": {"default": "{backend}"}},
                               PROXY_MAX_BODY_SIZE="1000")
    assert client.post("/x", headers=AUTH, content=b"a" * 1000).status_code == 200
    assert client.post("/x", headers=AUTH, content=b"a" * 1001).status_code == 413
    streamed = client.post("/x", headers=AUTH, content=iter([b"a" * 600, b"a" * 600]))
    assert streamed.status_code == 413
    assert len(backend.seen) == 1


def post_head(path, length, content_type="application/octet-stream"):
    return request_head(path, length, content_type, AUTH)


@pytest.mark.parametrize("content_type", [
    "application/octet-stream",  # relayed as it arrives
    MULTIPART,                   # read whole for the archive first
])
def test_stalled_request_body_gets_408(stack, tmp_path, content_type):
    _, backend, client = stack({"API_KEY": KEY, "TARGET_URLS": {"default": "{backend}"}},
                               PROXY_BODY_TIMEOUT="0.3")
    raw = send_raw(str(client.base_url), post_head("/up", 1000, content_type) + PART)
    status, headers, body = parsed(raw)
    assert status == 408 and headers["connection"] == "close"
    assert body == {"detail": "Request body timed out: nothing arrived for 0.3 seconds"}
    # Nothing reached the back end as a whole request, nothing was archived,
    # and the proxy goes on serving, uploads included.
    assert backend.seen == [] and not (tmp_path / "tmp").exists()
    assert client.get("/x", headers=AUTH).status_code == 200
    good = client.post("/up", headers=AUTH, files=[("files", ("a.npy", b"ok", "text/plain"))])
    assert good.status_code == 200 and len(list(archive_root(tmp_path).rglob("a.npy"))) == 1


def test_trickled_request_body_gets_408(stack):
    _, backend, client = stack({"API_KEY": KEY, "TARGET_URLS": {"default": "{backend}"}},
                               PROXY_BODY_TIMEOUT="1.5", PROXY_BODY_MIN_RATE="1000")
    # About 100 bytes a second, then a pause shorter than the time-out: the
    # body as a whole came too slowly. (The pause lets the proxy read all
    # that was sent before it closes the connection, so the answer is not
    # lost to a reset.)
    raw = send_raw(str(client.base_url), post_head("/up", 100000, MULTIPART) + PART,
                   pieces=[b"x" * 10] * 5, pause=0.1)
    status, _, body = parsed(raw)
    assert status == 408
    assert body == {"detail": "Request body timed out: it arrived slower than 1000 bytes per second"}
    assert backend.seen == [] and client.get("/x", headers=AUTH).status_code == 200


def test_request_without_a_body_is_never_timed(stack):
    # Time-outs no body could meet: requests without one, their answers read
    # whole or streamed, are answered as usual.
    _, _, client = stack({"API_KEY": KEY, "TARGET_URLS": {"default": "{backend}"}},
                         PROXY_BODY_TIMEOUT="0.000001", PROXY_BODY_MIN_RATE="1e12")
    for method, path, length in [("GET", "/x", None), ("GET", "/big", None), ("DELETE", "/x", "0")]:
        headers = AUTH if length is None else {**AUTH, "Content-Length": length}
        answer = client.request(method, path, headers=headers)
        assert answer.status_code == 200, (method, path, answer.text)


# --- upload archive ---------------------------------------------------------

def uploads():
    return [
        ("files", ("a.npy", b"first a", "application/octet-stream")),
        ("files", ("nested/dir\\b.npy", b"bee", "application/octet-stream")),
        ("files", ("a.npy", b"second a", "application/octet-stream")),
        ("other", ("c.npy", b"not archived", "application/octet-stream")),
    ]


def test_uploads_are_archived_and_relayed(stack, tmp_path):
    _, backend, client = stack({"API_KEY": KEY, "TARGET_URLS": {"vant": "{backend}"}})
    answer = client.post("/vant/s21peak", headers=AUTH, files=uploads(), params={"type": "x"})
    assert answer.status_code == 200
    assert "first a" in backend.seen[0]["body"] and "not archived" in backend.seen[0]["body"]
    (folder,) = (archive_root(tmp_path) / "vant" / "s21peak").iterdir()
    assert len(folder.name) == 8 and int(folder.name, 16) >= 0
    # Same name twice: both kept, the later under a distinct name; folders in
    # a name are dropped.
    assert {p.name: p.read_bytes() for p in folder.iterdir()} == {
        "a.npy": b"first a", "b.npy": b"bee", "a-2.npy": b"second a"}

    client.post("/vant/s21peak", headers=AUTH, files=uploads())
    assert len(list((archive_root(tmp_path) / "vant" / "s21peak").iterdir())) == 2


def test_archive_field_per_target_and_root_path(stack, tmp_path):
    _, _, client = stack({"API_KEY": KEY, "TARGET_URLS": {"default": "{backend}"},
                          "TARGET_FILE_KEYS": {"default": "other"}})
    assert client.post("/", headers=AUTH, files=uploads()).status_code == 200
    (folder,) = archive_root(tmp_path).iterdir()
    assert [p.name for p in folder.iterdir()] == ["c.npy"]


@pytest.mark.parametrize("env, body", [
    ({"SAVE_FILES": "off"}, "files"),      # saving off
    ({}, "json"),                          # no form in the body
    ({}, "other-field-only"),
])
def test_nothing_archived(stack, tmp_path, env, body):
    _, backend, client = stack({"API_KEY": KEY, "TARGET_URLS": {"default": "{backend}"}}, **env)
    if body == "files":
        answer = client.post("/vant/x", headers=AUTH, files=uploads())
    elif body == "json":
        answer = client.post("/vant/x", headers=AUTH, json={"files": "a.npy"})
    else:
        answer = client.post("/vant/x", headers=AUTH, files=uploads()[3:])
    assert answer.status_code == 200 and len(backend.seen) == 1
    assert not (tmp_path / "tmp").exists()


@pytest.mark.parametrize("case", ["read-only archive", "text value", "bad file name"])
def test_archive_failure_is_logged_and_request_still_relayed(stack, tmp_path, caplog, case):
    _, backend, client = stack({"API_KEY": KEY, "TARGET_URLS": {"default": "{backend}"}})
    if case == "read-only archive":
        (tmp_path / "tmp").mkdir()
        (tmp_path / "tmp" / "received_data").write_text("a file where the folder should be")
        answer = client.post("/up", headers=AUTH, files=uploads())
    elif case == "text value":
        answer = client.post("/up", headers=AUTH, data={"files": "just text"})
    else:
        answer = client.post("/up", headers=AUTH, files=[("files", ("dir/..", b"x", "text/plain"))])
    assert answer.status_code == 200 and len(backend.seen) == 1
    assert any(r.levelname == "WARNING"
               and r.getMessage().startswith("Failed to parse form data or save files: ")
               for r in caplog.records)
    if case != "read-only archive":
        assert not (tmp_path / "tmp").exists()  # nothing to keep: no folder either


@pytest.mark.parametrize("names, kept", [
    # A refused name (or a text value) between good uploads skips only itself.
    (["a.npy", "..", "text", "b.npy"], ["a.npy", "b.npy"]),
    # Distinct names for repeats, also where a renamed one meets an upload's own name.
    (["a.npy", "a.npy", "a-2.npy", "x\\a.npy"], ["a.npy", "a-2.npy", "a-2-2.npy", "a-3.npy"]),
    (["noext", "noext", ".npy", ".npy"], ["noext", "noext-2", ".npy", ".npy-2"]),
])
def test_archive_keeps_every_acceptable_upload(stack, tmp_path, caplog, names, kept):
    _, backend, client = stack({"API_KEY": KEY, "TARGET_URLS": {"default": "{backend}"}})
    fields = [("files", (None, b"plain text")) if n == "text" else ("files", (n, n.encode(), "text/plain"))
              for n in names]
    assert client.post("/up", headers=AUTH, files=fields).status_code == 200
    (folder,) = (archive_root(tmp_path) / "up").iterdir()
    stored = {p.name: p.read_bytes() for p in folder.iterdir()}
    assert sorted(stored) == sorted(kept)
    assert [stored[k] for k in kept] == [n.encode() for n in names if n not in ("..", "text")]
    refusals = [r for r in caplog.records if r.levelname == "WARNING"]
    assert len(refusals) == len(names) - len(kept)


def test_archived_upload_is_kept_on_disk_not_in_memory(stack, tmp_path, monkeypatch):
    _, backend, client = stack({"API_KEY": KEY, "TARGET_URLS": {"default": "{backend}"}})
    # The analysis service keeps larger uploads in memory through the
    # framework's own parser; in one process the proxy's bound still holds.
    monkeypatch.setattr(MultiPartParser, "spool_max_size", 64 << 20)
    data = os.urandom(24 << 20)
    form = PART.replace(b"a.npy", b"big.npy") + data + b"\r\n--xyz--\r\n"
    tracemalloc.start()
    try:
        # Sent chunked, in pieces: the test's own side holds no copy either.
        answer = client.post("/count", headers={**AUTH, "Content-Type": MULTIPART},
                             content=(form[i:i + 65536] for i in range(0, len(form), 65536)))
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert answer.status_code == 200
    # The back end got the whole form, now with its length; the archive the whole file.
    assert answer.json()["size"] == len(form) == int(answer.json()["content-length"])
    assert answer.json()["sha256"] == hashlib.sha256(form).hexdigest()
    (stored,) = archive_root(tmp_path).rglob("big.npy")
    assert stored.read_bytes() == data
    # The proxy (and the back end, which keeps nothing) held a few megabytes
    # at most, not the upload.
    assert peak < 8 << 20


def test_archived_form_on_disk_follows_a_redirect(stack, tmp_path, monkeypatch):
    proxy, backend, client = stack({"API_KEY": KEY, "TARGET_URLS": {"default": "{backend}"}})
    monkeypatch.setattr(proxy, "_SPOOLED_IN_MEMORY", 64)
    monkeypatch.setattr(proxy, "_SPOOL_CHUNK", 100)
    request = client.build_request("POST", "/moved", headers=AUTH, files=uploads())
    sent = request.read()
    assert client.send(request).status_code == 200
    assert [seen["path"] for seen in backend.seen] == ["/moved", "/landed"]
    first, again = backend.seen
    assert first["body"] == again["body"] == sent.decode("latin-1")
    assert header_values(again, "content-length") == [str(len(sent))]
    (folder,) = (archive_root(tmp_path) / "moved").iterdir()
    assert {p.name: p.read_bytes() for p in folder.iterdir()} == {
        "a.npy": b"first a", "b.npy": b"bee", "a-2.npy": b"second a"}


CHILD = """
import os, signal, sys
sys.path[:0] = {path!r}
os.environ["PROXY_CONFIG_FILE"] = ""
from vantrel_serving.proxy import proxy_server as proxy

class KilledMidWrite:
    def __init__(self):
        self.calls = 0
    def seek(self, offset):
        pass
    def read(self, size=-1):
        self.calls += 1
        if self.calls == 1:
            return b"part" * 25000  # more than a write buffer: it reaches the disk
        os.kill(os.getpid(), signal.SIGKILL)

proxy._archive("up", [("whole.npy", open(__file__, "rb")), ("cut.npy", KilledMidWrite())])
"""


def test_kill_during_a_write_leaves_no_partial_file(tmp_path):
    script = tmp_path / "child.py"
    script.write_text(CHILD.format(path=sys.path))
    done = subprocess.run([sys.executable, str(script)], cwd=tmp_path, timeout=60)
    assert done.returncode == -signal.SIGKILL
    (folder,) = archive_root(tmp_path).joinpath("up").iterdir()
    partial, whole = sorted(p.name for p in folder.iterdir())
    # The finished file is whole under its name; the cut one only exists as
    # the hidden temporary file.
    assert whole == "whole.npy" and (folder / whole).read_bytes() == script.read_bytes()
    assert partial.startswith(".upload-") and partial.endswith(".partial")
    assert (folder / partial).read_bytes() == b"part" * 25000


def test_archive_that_stores_nothing_leaves_no_folder(load_proxy, tmp_path):
    proxy = load_proxy()

    class Unreadable:
        def seek(self, offset):
            raise OSError("device gone")

    assert proxy._archive("p", [("a.npy", Unreadable())]) == 0
    assert list((archive_root(tmp_path) / "p").iterdir()) == []


def test_archive_ids_never_collide(load_proxy, tmp_path, monkeypatch):
    proxy = load_proxy()
    ids = iter([uuid.UUID(int=1 << 124), uuid.UUID(int=1 << 124), uuid.UUID(int=2 << 124)])
    monkeypatch.setattr(proxy.uuid, "uuid4", lambda: next(ids))
    first = proxy._archive_folder("2026-01-01", "p")
    second = proxy._archive_folder("2026-01-01", "p")
    assert first != second
    assert Path(first).parent == Path(second).parent == Path("tmp/received_data/2026-01-01/p")


def test_archive_never_leaves_its_folder(load_proxy, tmp_path):
    proxy = load_proxy()
    (tmp_path / "tmp" / "received_data" / "d").mkdir(parents=True)
    os.symlink(tmp_path, tmp_path / "tmp" / "received_data" / "d" / "out")
    with pytest.raises(ValueError):
        proxy._archive_folder("d", "out/x")
    # Absolute-looking and backslash paths stay below the archive.
    folder = Path(proxy._archive_folder("d", "/etc\\x"))
    assert folder.parent == Path("tmp/received_data/d/etc/x")


@pytest.mark.parametrize("raw_path, folder", [
    # Control characters (C0, DEL, C1) and bidirectional overrides and isolates.
    ("/up/%1B%5B2Kx/%E2%80%AEevil%E2%81%A9/%C2%85n%7F%00", ("up", "[2Kx", "evil", "n")),
    # What is left without them is no way up.
    ("/up/..%1B/x", ("up", "x")),
])
def test_archive_names_drop_unprintable_characters(stack, tmp_path, raw_path, folder):
    _, backend, client = stack({"API_KEY": KEY, "TARGET_URLS": {"default": "{backend}"}})
    form = (b'--xyz\r\nContent-Disposition: form-data; name="files"; filename="a\xe2\x80\xae\x1b[2K.npy"\r\n\r\n'
            b"kept\r\n--xyz--\r\n")
    conn = http.client.HTTPConnection(client.base_url.host, client.base_url.port, timeout=10)
    conn.request("POST", raw_path, body=form, headers={**AUTH, "Content-Type": MULTIPART})
    assert conn.getresponse().status == 200
    conn.close()
    (stored,) = archive_root(tmp_path).joinpath(*folder).glob("*/*")
    assert stored.name == "a[2K.npy" and stored.read_bytes() == b"kept"


def test_proxy_in_front_of_the_analysis_service(stack, tmp_path):
    import tollmere
    from vantrel_serving.api.router import ROUTERS

    record = npy_bytes({"image": {}})
    with serving(tollmere.build_app(ROUTERS)) as service_url:
        _, _, client = stack({"API_KEY": KEY, "TARGET_URLS": {"vant": service_url}})
        # The test route only answers GET: the service's own refusal is passed on.
        assert client.post("/vant/5", headers=AUTH).status_code == 405
        assert client.get("/vant/5", headers=AUTH).json() == "OK"
        answer = client.post("/vant/rabicospeak", headers=AUTH, params={"type": "via-proxy"},
                             files=[("files", ("r.npy", record, "application/octet-stream"))])
    assert answer.status_code == 200
    assert answer.json()["type"] == "via-proxy" and len(answer.json()["results"]) == 1
    (folder,) = (archive_root(tmp_path) / "vant" / "rabicospeak").iterdir()
    assert (folder / "r.npy").read_bytes() == record

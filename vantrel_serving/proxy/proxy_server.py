"""Authenticating forwarding proxy.

Relays every request that carries ``Authorization: Bearer <key>`` to the back
end chosen by the first configured path prefix the request path begins with
(else "default"), keeping a copy of the uploaded files under
"tmp/received_data/<date>/<path>/<id>/" when saving is on.

Configuration: the JSON file named by ``PROXY_CONFIG_FILE`` (default
"./config/proxy_config.json") with "TARGET_URLS", "API_KEY", "SAVE_FILES" and
"TARGET_FILE_KEYS", and the environment variables ``TARGET_URLS``,
``PROXY_API_KEY``, ``SAVE_FILES``, ``TARGET_FILE_KEYS`` and
``PROXY_MAX_BODY_SIZE`` (bytes, default 1 GiB). The file wins for the two
mappings, the environment for the key and the saving switch.

    python -m vantrel_serving.proxy.proxy_server    # serves on 0.0.0.0:9801
"""
import hmac
import json
import logging
import os
import re
import uuid
from datetime import datetime
from urllib.parse import quote

import httpx
import uvicorn
from fastapi import FastAPI, HTTPException, Request
from fastapi.responses import Response
from starlette.datastructures import UploadFile
from starlette.exceptions import HTTPException as StarletteHTTPException

# The served routes and the proxy refuse oversized bodies the same way.
from tollmere._limits import BodySizeLimit

# Every path is relayed, so the framework's own documentation pages would
# both shadow back-end paths and escape the key test: they are off.
app = FastAPI(docs_url=None, redoc_url=None, openapi_url=None)

logging.basicConfig(level=logging.INFO)
logger = logging.getLogger(__name__)

ARCHIVE_ROOT = os.path.join("tmp", "received_data")
DEFAULT_MAX_BODY_SIZE = 1 << 30
_OFF_WORDS = {"0", "false", "no", "off"}
# Meaningful for one connection only (RFC 9110, 7.6.1): never relayed.
_HOP_BY_HOP = {"connection", "keep-alive", "te", "trailer", "upgrade", "transfer-encoding"}
# Headers the proxy sets itself, or that hold its own credential.
_NOT_RELAYED_TO_BACKEND = {"host", "content-length", "authorization"}
_NOT_RELAYED_TO_CLIENT = {"content-length", "content-encoding"}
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


def _max_body_size():
    text = _env("PROXY_MAX_BODY_SIZE")
    if text is None:
        return DEFAULT_MAX_BODY_SIZE
    value = int(text)
    if value < 0:
        raise ValueError(f"PROXY_MAX_BODY_SIZE must not be negative: {text!r}")
    return value


CONFIG_FILE_PATH = os.environ.get("PROXY_CONFIG_FILE", "./config/proxy_config.json")
file_configs = load_config_from_file(CONFIG_FILE_PATH)
if file_configs and not isinstance(file_configs, dict):
    raise ValueError(f"{CONFIG_FILE_PATH}: the configuration must be a JSON object")

if file_configs and "TARGET_URLS" in file_configs:
    TARGET_URLS = file_configs["TARGET_URLS"]
elif _env("TARGET_URLS") is not None:
    TARGET_URLS = json.loads(_env("TARGET_URLS"))
else:
    TARGET_URLS = None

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

if file_configs and "TARGET_FILE_KEYS" in file_configs:
    TARGET_FILE_KEYS = file_configs["TARGET_FILE_KEYS"]
elif _env("TARGET_FILE_KEYS") is not None:
    TARGET_FILE_KEYS = json.loads(_env("TARGET_FILE_KEYS"))
else:
    TARGET_FILE_KEYS = None

MAX_BODY_SIZE = _max_body_size()
app.add_middleware(BodySizeLimit, max_body_size=MAX_BODY_SIZE)


def _authorized(request):
    if not API_KEY:
        return False
    given = request.headers.get("authorization")
    if given is None:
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


def _has_dot_segment(path):
    return any(segment in (".", "..") for segment in _SEPARATORS.split(path))


def _select_target(path):
    target_key = "default"
    for key in TARGET_URLS:
        if path.startswith(key):
            target_key = key
            break
    return target_key, TARGET_URLS[target_key] + "/" + path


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


def _description(exc):
    return str(exc) or type(exc).__name__


@app.api_route("/{path:path}", methods=["GET", "POST", "PUT", "DELETE", "PATCH", "HEAD", "OPTIONS"])
async def forward_request(request: Request, path: str):
    if not _authorized(request):
        raise HTTPException(status_code=401, detail="Unauthorized")
    # The path names archive folders and reaches back ends; "." and ".."
    # segments (however encoded, the path is already decoded here) could
    # climb out of either.
    if _has_dot_segment(path):
        raise HTTPException(status_code=400, detail="Bad path")
    if not isinstance(TARGET_URLS, dict):
        raise LookupError("TARGET_URLS is not configured as an object")
    target_key, target_url = _select_target(path)

    try:
        content = await request.body()
        headers = _relayed(request.headers.raw, _NOT_RELAYED_TO_BACKEND)
        await save_request_data(path, request, content, target_key)
        logger.info("Forwarding request to: " + target_url)
        async with httpx.AsyncClient(
            cookies=dict(request.cookies), http2=True, follow_redirects=True
        ) as client:
            # The query string goes on byte for byte: repeated and valueless
            # parameters keep their order and form.
            query = request.scope.get("query_string", b"")
            # The path arrives decoded: encode it again so that an encoded
            # "?", "#" or "%" stays part of the path the client asked for.
            url = TARGET_URLS[target_key] + "/" + quote(path, safe=_PATH_SAFE)
            answer = await client.request(
                method=request.method,
                url=httpx.URL(url, query=query) if query else url,
                content=content,
                headers=headers,
                timeout=3600,
            )
        response = Response(content=answer.content, status_code=answer.status_code)
        for name, value in _relayed(answer.headers.raw, _NOT_RELAYED_TO_CLIENT):
            response.raw_headers.append((name.lower(), value))
        return response
    except StarletteHTTPException:
        # The body-size limit answers for itself (413).
        raise
    except httpx.RequestError as exc:
        message = "Request error: " + _description(exc)
        logger.error(message)
        raise HTTPException(status_code=500, detail=message)
    except Exception as exc:
        message = "Unexpected error: " + _description(exc)
        logger.error(message)
        raise HTTPException(status_code=500, detail=message)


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
    if name in ("", ".", ".."):
        raise ValueError(f"unusable upload file name {filename!r}")
    return name


async def save_request_data(path, request, content, target_key):
    if not SAVE_FILES:
        return
    try:
        form = await request.form()
        # Saving is on by default while the field table is optional: without
        # one the usual "files" field is archived instead of nothing at all.
        file_keys = TARGET_FILE_KEYS if isinstance(TARGET_FILE_KEYS, dict) else {}
        field = file_keys.get(target_key, "files")
        uploads = form.getlist(field)
        if not uploads:
            return
        folder = _archive_folder(datetime.now().strftime("%Y-%m-%d"), path)
        for upload in uploads:
            if not isinstance(upload, UploadFile):
                raise TypeError(f"form field {field!r} holds a text value, not a file")
            data = await upload.read()
            with open(os.path.join(folder, _stored_name(upload.filename)), "wb") as f:
                f.write(data)
    except Exception as exc:
        logger.warning("Failed to parse form data or save files: " + _description(exc))


if __name__ == "__main__":
    uvicorn.run(app, host="0.0.0.0", port=9801, timeout_keep_alive=60)

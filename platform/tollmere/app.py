"""Building the served application from a router table."""
import importlib
from collections.abc import Mapping

from fastapi import APIRouter, FastAPI
from fastapi.exceptions import RequestValidationError
from fastapi.responses import JSONResponse
from fastapi_offline import FastAPIOffline

from ._limits import DEFAULT_BODY_MIN_RATE, DEFAULT_BODY_TIMEOUT, BodyReadTimeout, BodySizeLimit

# Uploads are whole measurement records; a gigabyte is far beyond any real
# one but still keeps a runaway client from exhausting memory.
DEFAULT_MAX_BODY_SIZE = 1 << 30
# Scripts, styles and icon of the API pages; the pages work without internet.
DOCS_ASSETS = "/docs-assets"
# What a refused request is told about each problem: where and what, never
# the value it sent (which may be a whole upload).
_REPORTED = ("type", "loc", "msg")


def load_router_table(dotted_path):
    """Imports ``package.module.ATTR`` and returns the attribute.

    The attribute must map URL prefixes (text) to ``APIRouter`` objects.
    """
    module_name, sep, attr = dotted_path.rpartition(".")
    if not sep or not module_name or not attr:
        raise ValueError(f"expected 'module.ATTR', got {dotted_path!r}")
    module = importlib.import_module(module_name)
    try:
        table = getattr(module, attr)
    except AttributeError:
        raise ValueError(f"module {module_name!r} has no attribute {attr!r}") from None
    if not isinstance(table, Mapping):
        raise ValueError(f"{dotted_path} is not a mapping of prefix to router")
    for prefix, router in table.items():
        if not isinstance(prefix, str) or not isinstance(router, APIRouter):
            raise ValueError(f"{dotted_path}: entry {prefix!r} is not a prefix with a router")
    return table


async def _invalid_request(request, exc):
    detail = [{key: error[key] for key in _REPORTED if key in error} for error in exc.errors()]
    return JSONResponse({"detail": detail}, status_code=422)


def build_app(routers, *, max_body_size=DEFAULT_MAX_BODY_SIZE, body_timeout=DEFAULT_BODY_TIMEOUT,
              body_min_rate=DEFAULT_BODY_MIN_RATE, title="tollmere"):
    """One application with every router mounted under its prefix.

    A request body over ``max_body_size`` bytes gets 413; one where nothing
    arrives for ``body_timeout`` seconds, or that arrives slower than
    ``body_min_rate`` bytes per second (0: no such bound), gets 408.

    The published API description is at "/openapi.json", with its pages at
    "/docs" and "/redoc", whose assets are served below "/docs-assets".
    """
    app = FastAPIOffline(title=title, static_url=DOCS_ASSETS)
    for prefix, router in routers.items():
        app.include_router(router, prefix=prefix)
    app.add_exception_handler(RequestValidationError, _invalid_request)
    app.add_middleware(BodySizeLimit, max_body_size=max_body_size)
    app.add_middleware(BodyReadTimeout, timeout=body_timeout, min_rate=body_min_rate)
    return app

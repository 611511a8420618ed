"""Building the served application from a router table."""
import importlib
from collections.abc import Mapping

from fastapi import APIRouter, FastAPI

from ._limits import BodySizeLimit

# Uploads are whole measurement records; a gigabyte is far beyond any real
# one but still keeps a runaway client from exhausting memory.
DEFAULT_MAX_BODY_SIZE = 1 << 30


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


def build_app(routers, *, max_body_size=DEFAULT_MAX_BODY_SIZE, title="tollmere"):
    """One application with every router mounted under its prefix.

    The published API description is at "/openapi.json", with its pages at
    "/docs" and "/redoc".
    """
    app = FastAPI(title=title)
    for prefix, router in routers.items():
        app.include_router(router, prefix=prefix)
    app.add_middleware(BodySizeLimit, max_body_size=max_body_size)
    return app

"""Stand-in for the outside web-service framework.

Route modules declare their handlers with the names exported here; the
``tollmere run`` command (``tollmere.cli``) mounts a table of routers and
serves it.
"""
from fastapi import Depends, Path, Query, UploadFile

from ._forms import APIRouter

from ._limits import DEFAULT_BODY_MIN_RATE, DEFAULT_BODY_TIMEOUT
from .app import DEFAULT_MAX_BODY_SIZE, build_app, load_router_table

__all__ = [
    "APIRouter",
    "Depends",
    "Path",
    "Query",
    "UploadFile",
    "DEFAULT_MAX_BODY_SIZE",
    "DEFAULT_BODY_TIMEOUT",
    "DEFAULT_BODY_MIN_RATE",
    "build_app",
    "load_router_table",
]

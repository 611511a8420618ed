"""The main variant of the fitting library."""

from .library import build as _build

globals().update(_build("main", __name__))
del _build

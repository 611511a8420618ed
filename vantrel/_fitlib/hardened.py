"""The fitting library with hardened start estimates: a floored logarithm and
fixed fallback start values when the exponential or T1 estimate fails."""

from .library import build as _build

globals().update(_build("hardened", __name__))
del _build

"""The fitting library with hardened start estimates, as this task carries it."""
from vantrel._fitlib import build as _build

globals().update(_build("hardened", __name__))
del _build

"""The fitting library whose T1 estimate floors the baseline-subtracted trace
before its logarithm, as this task carries it."""
from vantrel._fitlib import build as _build

globals().update(_build("clip_only", __name__))
del _build

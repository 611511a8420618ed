"""The fitting library (main variant), as this task package carries it."""
from vantrel._fitlib import build

globals().update(build("main", __name__))
del build

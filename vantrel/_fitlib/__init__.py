"""The fitting library shared by the task packages' ``optimize`` modules.

Each task package carries the library as a module of its own, built with
`build` for its variant::

    from vantrel._fitlib import build
    globals().update(build("hardened", __name__))

`main`, `hardened` and `clip_only` are ready-made instances of the three
variants.
"""

from .library import VARIANTS, build, runs_fused, uses_own_methods
from .result import OptimizeResult

__all__ = ["VARIANTS", "OptimizeResult", "build", "runs_fused", "uses_own_methods"]

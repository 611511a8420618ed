"""The fitting library whose T1 estimate floors the baseline-subtracted trace
before its logarithm, as this task carries it, and the randomized-
benchmarking decay model."""
import numpy as np

from vantrel import _core
from vantrel._fitlib import OptimizeResult as _OptimizeResult
from vantrel._fitlib import build as _build
from vantrel._fitlib import uses_own_methods as _uses_own

globals().update(_build("clip_only", __name__))
del _build

_rb = _core.coherence


def _rb_vec(v):
    return np.asarray(v, dtype=float).ravel()


class RB_Fit:
    """y = A * p**x + B, parameters [A, B, p].

    `B` given (0.0 included) fixes the offset: the model uses it in place of
    the second parameter and the start estimate starts from it. `A` is kept
    but changes nothing.
    """

    def __init__(self, A=None, B=None):
        self.A = A
        self.B = B

    def fixed_offset(self):
        return None if self.B is None else float(self.B)

    def func_rb(self, x, paras):
        xa = np.asarray(x, dtype=float)
        out = _rb.rb_model(_rb_vec(paras), xa.ravel(), self.fixed_offset())
        return out[0] if xa.ndim == 0 else out.reshape(xa.shape)

    def err(self, paras, x, y):
        """Model minus data."""
        return _rb.rb_residuals(_rb_vec(paras), _rb_vec(x), _rb_vec(y), self.fixed_offset())

    def guess(self, x, y):
        """Start (A, B, p) from a line through the log of the shifted trace."""
        return tuple(_rb.rb_guess(_rb_vec(x), _rb_vec(y), self.fixed_offset()))

    def fitRB(self, x, y):
        """Bounded least squares (A >= 0, 0 <= p <= 1.1) from `guess`, or from
        [0.5, mean(y), 0.98] when the estimate's residuals are not finite.
        Returns (result, func_rb)."""
        if _uses_own(self, RB_Fit, ("guess", "err", "func_rb")):
            return _OptimizeResult(_rb.rb_fit(_rb_vec(x), _rb_vec(y), self.fixed_offset())), self.func_rb
        p0 = self.guess(x, y)
        if not np.all(np.isfinite(self.err(p0, x, y))):
            p0 = [0.5, np.mean(y), 0.98]
        res = ls(  # noqa: F821  (bound by the library build above)
            self.err, p0, args=(x, y),
            bounds=([0, -np.inf, 0], [np.inf, np.inf, 1.1]), ftol=1e-10, xtol=1e-10,
        )
        return res, self.func_rb

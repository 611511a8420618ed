"""Dip finder along one row of a flux-sweep map; every step runs in ``vantrel._core``."""
import numpy as np

from vantrel import _core
from vantrel.task._flux_steps import float_vector as _f64


class SharpPeakDetector:
    """Dips (local minima) of ``amp`` sampled at ``x``, each with a confidence in [0, 1]."""

    def __init__(self, x, amp):
        self.x = np.array(x, dtype=np.float64)
        self.amp = np.array(amp, dtype=np.float64)

    def poly_fit(self, x, A, B):
        return A * x + B

    def detect_sharp_peaks(self, min_sharpness=0.001, min_slope=1.0):
        # Both thresholds are accepted for callers that pass them; the
        # grading is fixed. Prints one line of scores per reported dip.
        return _core.flux.row_dips(_f64(self.x), _f64(self.amp))

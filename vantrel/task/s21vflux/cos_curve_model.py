"""Sine models: one fitted to a point list, one to the nonzero cells of a map."""
from vantrel.base import CallClass
from vantrel.task import _flux_models as _m


class CosinRegressionBasedOnPoly(CallClass):
    """A * sin(freq * x + phi) + offset fitted to (x, y) points from [max y, freq, 0, 323]."""

    _variant = "s21vflux"

    def __init__(self, freq=0.02, min_freq=0.001, max_freq=1, loss="huber"):
        super().__init__()
        _m.sine_attributes(self, freq, min_freq, max_freq, loss)

    sin_fit = staticmethod(_m.sin_fit)
    fit = _m.sine_fit_points
    forward = _m.sine_forward


class CosinRegression(CallClass):
    """The same sine fitted, within bounds and with a robust loss, to the
    positions (column as x, row as y) of the nonzero elements of a 2-D map."""

    _variant = "s21vflux"

    def __init__(self, freq=0.02, min_freq=0.001, max_freq=1, loss="huber"):
        super().__init__()
        _m.sine_attributes(self, freq, min_freq, max_freq, loss)

    sin_fit = staticmethod(_m.sin_fit)
    fit = _m.sine_fit_map
    forward = _m.sine_forward

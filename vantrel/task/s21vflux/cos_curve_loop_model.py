"""Multi-start sine: one sub-model per interval of frequency edges, the best one kept."""
from vantrel.base import CallClass
from vantrel.task import _flux_models as _m

from .cos_curve_model import CosinRegressionBasedOnPoly


class CosinRegressionLoop(CallClass):
    _variant = "s21vflux"

    def __init__(self, init_freq_list=_m.DEFAULT_EDGES, loss="huber"):
        super().__init__()
        _m.loop_build(self, CosinRegressionBasedOnPoly, init_freq_list, loss)

    fit = _m.loop_fit
    forward = _m.loop_forward

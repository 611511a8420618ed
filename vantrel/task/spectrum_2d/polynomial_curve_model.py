"""Straight-line model fitted beside the sine to every traced curve."""
from vantrel.base import CallClass
from vantrel.task import _flux_models as _m


class PolynomialRegressionBasedOnPoly(CallClass):
    _variant = "spectrum_2d"

    def __init__(self, degree=1):
        super().__init__()
        _m.line_attributes(self, degree)

    poly_fit = _m.poly_fit
    fit = _m.line_fit
    forward = _m.line_forward

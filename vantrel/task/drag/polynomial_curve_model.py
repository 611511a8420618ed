"""Least-squares polynomial of fixed degree, fitted to one measured curve."""
import numpy as np

from vantrel import _core
from vantrel.base import CallClass


def _vector(a):
    return np.ascontiguousarray(np.asarray(a, dtype=np.float64).ravel())


def coefficient_text(coef):
    # NumPy's array printing costs more than the fit itself; this keeps its
    # bracketed, blank-separated look at a fraction of the cost.
    return "[" + " ".join(format(c, ".8e") for c in np.asarray(coef, dtype=np.float64).tolist()) + "]"


class PolynomialRegressionBasedOnPoly(CallClass):
    def __init__(self, degree=3):
        super().__init__()
        self.degree = degree
        self.params = [-1] * (degree + 1)

    def poly_fit(self, x, params):
        values = np.asarray(x, dtype=np.float64)
        result = _core.linalg.polyval(_vector(params), _vector(values)).reshape(values.shape)
        return result[()] if result.ndim == 0 else result

    def fit(self, polypoint):
        x = np.array([p[0] for p in polypoint], dtype=np.float64)
        y = np.array([p[1] for p in polypoint], dtype=np.float64)
        self.params = _core.linalg.polyfit(x, y, self.degree)[0]
        print("params:  ", coefficient_text(self.params))
        y_pred = self.poly_fit(x, self.params)
        mse = _core.spectroscopy.mean_squared_residual(y, _vector(y_pred))
        return mse, self.params

    def forward(self, x):
        return self.poly_fit(x, self.params)

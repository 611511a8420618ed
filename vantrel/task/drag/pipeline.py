import itertools

import numpy as np

from vantrel import _core
from vantrel.task import BaseAnalysis

from . import polynomial_curve_model

_spectroscopy = _core.spectroscopy

# The model as this package defines it; a replaced class or method sends the
# analysis through the model's own methods step by step.
_OWN_MODEL = polynomial_curve_model.PolynomialRegressionBasedOnPoly
_OWN_STEPS = {name: getattr(_OWN_MODEL, name) for name in ("__init__", "__call__", "fit", "poly_fit", "forward")}


def _vector(a):
    return np.ascontiguousarray(np.asarray(a, dtype=np.float64))


def _listed(a):
    """``a.tolist()``; for a zero-size array of several dimensions, an empty
    array of the shape those nested lists have instead: its rows are claimed by
    its header alone (2**27 of them in a few bytes) and are never listed one by one."""
    if isinstance(a, np.ndarray) and a.ndim > 1 and a.size == 0:
        return np.empty(a.shape[:a.shape.index(0) + 1])
    return a.tolist()


def _several_dimensions(values):
    return any(isinstance(v, np.ndarray) and v.ndim > 1 for v in values)


class DragFitPipeline(BaseAnalysis):
    """Degree-8 fits of the two DRAG curves per qubit, their crossings and confidences."""

    def __init__(self):
        super().__init__()

    def normalize_data(self, x_data, y_data):
        def scaled(v):
            v = np.asarray(v, dtype=np.float64)
            lo, hi = np.min(v), np.max(v)
            return np.zeros(len(v)) if hi == lo else _core.signal.minmax_normalize(_vector(v))

        return scaled(x_data), scaled(y_data)

    def calculate_slope_angle(self, params):
        return _core.signal.slope_angle_deg(float(params[0]))

    def detect_peaks(self, x_list, y0_list, y1_list):
        # A scan of several dimensions is refused scan by scan below, with the
        # output of the scans before it; the one call would list its rows first.
        if (type(self).detect_single_peak is DragFitPipeline.detect_single_peak and self._fused()
                and not _several_dimensions(itertools.chain(x_list, y0_list, y1_list))):
            try:
                # One call for the whole record; it prints nothing unless every scan succeeds.
                return _spectroscopy.drag_fit_all(x_list, y0_list, y1_list, 8, 1000)
            except (TypeError, ValueError):
                pass  # the step-by-step path below prints up to the failing scan and raises its own error
        x_pred_list, y0_pred_list, y1_pred_list, intersections_list, confs_list = [], [], [], [], []
        for i in range(len(x_list)):
            print("===============" + str(i) + "=================")
            result = self.detect_single_peak(x_list[i], y0_list[i], y1_list[i])
            x_pred_list.append(_vector(result["x_pred"]).tolist())
            y0_pred_list.append(_vector(result["y0_pred"]).tolist())
            y1_pred_list.append(_vector(result["y1_pred"]).tolist())
            intersections_list.append([[float(p[0]), float(p[1])] for p in result["intersections"]])
            confs_list.append([float(c) for c in result["intersections_confs"]])
        return x_pred_list, y0_pred_list, y1_pred_list, intersections_list, confs_list

    def _fused(self):
        """True when every step of the per-qubit analysis is this package's own."""
        model = polynomial_curve_model.PolynomialRegressionBasedOnPoly
        cls = type(self)
        return (model is _OWN_MODEL
                and all(getattr(model, name) is step for name, step in _OWN_STEPS.items())
                and cls.normalize_data is DragFitPipeline.normalize_data
                and cls.calculate_slope_angle is DragFitPipeline.calculate_slope_angle)

    def detect_single_peak(self, x, y0, y1):
        x = _vector(x)
        y0 = _vector(y0)
        y1 = _vector(y1)
        if x.ndim != 1:
            raise ValueError(f"scan values must be one-dimensional, got shape {x.shape}")
        for y in (y0, y1):
            if y.shape != x.shape:
                raise ValueError(
                    f"scan values and curve must have the same length, got {x.shape} and {y.shape}")
        # A NaN or infinite sample would only surface later as unusable fit coefficients.
        if not (np.isfinite(x).all() and np.isfinite(y0).all() and np.isfinite(y1).all()):
            raise ValueError("scan values and curves must be finite numbers")
        if self._fused():
            if x.size == 0:
                raise TypeError("expected non-empty vector for x")
            r = _spectroscopy.drag_fit(x, y0, y1, 8, 1000)
            # The model prints its coefficients after each fit; so does the fused path.
            print("params:  ", polynomial_curve_model.coefficient_text(r["coef0"]))
            print("params:  ", polynomial_curve_model.coefficient_text(r["coef1"]))
            return {
                "x_pred": r["grid"], "y0_pred": r["pred0"], "y1_pred": r["pred1"],
                "y0_loss": r["loss0"], "y1_loss": r["loss1"],
                "y0_confidence": r["conf0"], "y1_confidence": r["conf1"],
                "intersections": r["intersections"], "intersections_confs": r["intersections_confs"],
            }
        fits = []
        for y in (y0, y1):
            model = polynomial_curve_model.PolynomialRegressionBasedOnPoly(degree=8)
            loss, params = model.fit(np.column_stack([x, y]).tolist())
            confidence = _spectroscopy.fit_confidence(y, _vector(model(x)))
            grid = _core.signal.linspace(float(np.min(x)), float(np.max(x)), 1000)
            fits.append((loss, confidence, _vector(params), grid, model(grid)))
        (loss0, conf0, coef0, grid, pred0), (loss1, conf1, coef1, _, pred1) = fits
        intersections = _spectroscopy.crossing_points(x, coef0, coef1)
        confs = [self._crossing_confidence(x, y0, y1, xc) for xc, _ in intersections]
        return {
            "x_pred": grid,
            "y0_pred": pred0,
            "y1_pred": pred1,
            "y0_loss": loss0,
            "y1_loss": loss1,
            "y0_confidence": conf0,
            "y1_confidence": conf1,
            "intersections": intersections,
            "intersections_confs": confs,
        }

    def _crossing_confidence(self, x, y0, y1, xc):
        left, right = _spectroscopy.crossing_window(x, xc)
        xs = x[left:right]
        # An empty window (fewer than 4 samples) or one without spread in x has no slope.
        if right <= left or np.max(xs) == np.min(xs):
            return 0.0
        xn, y0n = self.normalize_data(xs, y0[left:right])
        _, y1n = self.normalize_data(xs, y1[left:right])
        a0 = self.calculate_slope_angle(_core.linalg.polyfit(_vector(xn), _vector(y0n), 1)[0])
        a1 = self.calculate_slope_angle(_core.linalg.polyfit(_vector(xn), _vector(y1n), 1)[0])
        return _spectroscopy.angle_confidence(float(a0), float(a1))

    def run(self, data, single=False, *args, **kwargs):
        x_list, y0_list, y1_list = self.preprocess(data)
        if single:
            if len(x_list) != 1:
                raise ValueError(
                    f"single mode analyses a record of one qubit; this record holds {len(x_list)}")
            return self.detect_single_peak(x_list[0], y0_list[0], y1_list[0])
        x_pred_list, y0_pred_list, y1_pred_list, intersections_list, confs_list = self.detect_peaks(
            x_list, y0_list, y1_list)
        return {
            "x_pred_list": x_pred_list,
            "y0_pred_list": y0_pred_list,
            "y1_pred_list": y1_pred_list,
            "intersections_list": intersections_list,
            "intersections_confs_list": confs_list,
        }

    def preprocess(self, data):
        data = data.item()
        image = data["image"]
        x_list, y0_list, y1_list = [], [], []
        for name in image:
            entry = image[name]
            x_list.append(_listed(entry[0]))
            curves = entry[1]
            y0_list.append(_listed(curves[0]))
            y1_list.append(_listed(curves[1]))
        return x_list, y0_list, y1_list

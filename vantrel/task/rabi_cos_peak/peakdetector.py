"""First-peak detector: the first maximum of a fitted cosine at or after the scan start."""
import numpy as np

from vantrel import _core
from vantrel.task._common_peak import library_fitter, overrides, smoothed

from .optimize import Cos_Fit

_pulse = _core.pulse


def _scan(values, name):
    a = np.asarray(values, dtype=np.float64)
    if a.ndim != 1:
        raise ValueError(f"{name} must be a one-dimensional sequence of numbers, got shape {a.shape}")
    return a


class PeakDetector:
    def __init__(self, algorithm="cosfit", sigma=2, r2_threshold=0.5, cos_weight=0.6, **kwargs):
        self.algorithm = algorithm
        self.sigma = sigma
        self.r2_threshold = r2_threshold
        self.cos_weight = cos_weight
        self.cos_fitter = Cos_Fit()
        if not (isinstance(algorithm, str) and algorithm == "cosfit"):
            raise ValueError("当前版本仅支持 'cosfit' 算法")

    def _apply_gaussian_filter(self, amp, sigma):
        return smoothed(amp, sigma)

    def _calculate_r2(self, y_true, y_pred):
        return float(_pulse.r_squared(np.asarray(y_true, dtype=np.float64),
                                      np.asarray(y_pred, dtype=np.float64), 0.0))

    def _calculate_baseline_ratio(self, y_fit, peak_idx, A):
        if peak_idx is None:
            return 0.0
        return float(_pulse.baseline_ratio(np.asarray(y_fit, dtype=np.float64), int(peak_idx), float(A)))

    def _fused(self):
        steps = ("_apply_gaussian_filter", "_calculate_r2", "_calculate_baseline_ratio")
        return not overrides(self, PeakDetector, steps) and library_fitter(self.cos_fitter, Cos_Fit)

    def detect_first_peak(self, x, amp, apply_filter=True):
        x = _scan(x, "x")
        amp = _scan(amp, "amp")
        if self._fused():
            sigma = float(self.sigma) if apply_filter else 0.0
            phi = self.cos_fitter.phi
            return _pulse.first_peak(x, amp, sigma, None if phi is None else float(phi),
                                     float(self.r2_threshold), float(self.cos_weight))
        processed_amp = self._apply_gaussian_filter(amp, self.sigma) if apply_filter else amp.copy()
        res, cos_func = self.cos_fitter.fitCos(x, processed_amp)
        A, C, W, phi = res.x
        y_pred = np.asarray(cos_func(x, res.x), dtype=np.float64)
        r2_conf = self._calculate_r2(amp, y_pred)
        found, t0, peak_idx = _pulse.locate_first_peak(
            x, np.asarray(res.x, dtype=np.float64), float(r2_conf), float(self.r2_threshold))
        if not found:
            return {"has_peak": False, "confidence": float(r2_conf)}
        baseline_ratio = self._calculate_baseline_ratio(y_pred, peak_idx, A)
        final_confidence, start_penalty = _pulse.score_first_peak(
            y_pred, peak_idx, float(A), float(r2_conf), float(baseline_ratio), float(self.cos_weight))
        return {
            "position": float(t0),
            "amplitude": float(C + abs(A)),
            "confidence": float(final_confidence),
            "has_peak": True,
            "r2": float(r2_conf),
            "baseline_ratio": float(baseline_ratio),
            "start_penalty": float(start_penalty),
        }

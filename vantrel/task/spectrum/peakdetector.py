"""Peaks of one spectroscopy sweep, scored by width, height and signal-to-noise ratio.

The searches and the scoring run in ``vantrel._core``; ``detect`` calls each
step through the instance, so a subclass may replace any of them.
"""
import numpy as np

from vantrel import _core
from vantrel._smoothing import gaussian_filter

_signal = _core.signal
_spectroscopy = _core.spectroscopy

_MISSING = object()


def _sweep(a):
    arr = np.asarray(a, dtype=np.float64)
    if arr.ndim != 1:
        raise ValueError(f"expected a one-dimensional sweep, got shape {arr.shape}")
    return np.ascontiguousarray(arr)


def _bounds(condition):
    """A find-peaks condition (None, a minimum, or a (min, max) pair) as bounds."""
    if condition is None:
        return None
    if isinstance(condition, (tuple, list)) or (isinstance(condition, np.ndarray) and condition.ndim == 1):
        if len(condition) != 2:
            raise ValueError(f"expected a (min, max) pair, got {condition!r}")
        lo, hi = condition
        return (None if lo is None else float(lo), None if hi is None else float(hi))
    return (float(condition), None)


def _indices(found):
    idx = np.asarray(found)
    if idx.size == 0:
        return np.zeros(0, dtype=np.int64)
    if idx.ndim != 1 or idx.dtype.kind not in "iu":
        raise TypeError(f"peak indices must be a one-dimensional integer array, got {idx.dtype} {idx.shape}")
    return np.ascontiguousarray(idx, dtype=np.int64)


class PeakDetector:
    def __init__(self, algorithm="scipy", sigma=2, **alg_kwargs):
        self.algorithm = algorithm
        self.sigma = sigma
        self.alg_kwargs = alg_kwargs
        supported_algorithms = ["scipy", "ampd", "teffin"]
        if algorithm not in supported_algorithms:
            raise ValueError(f"不支持的算法: {algorithm}，支持的算法为{supported_algorithms}")

    def _ampd(self, data):
        return _signal.ampd_peaks(_sweep(data))

    def _teffin_holvik(self, x, mph=None, mpd=1, threshold=0, edge="rising", kpsh=False, valley=False):
        x = np.atleast_1d(np.asarray(x, dtype=np.float64))
        if x.size < 3:
            return np.zeros(0, dtype=np.int64)
        return _signal.threshold_peaks(
            _sweep(x),
            None if mph is None else float(mph),
            float(mpd),
            float(threshold),
            # Any empty value (None, "", False) asks for strict peaks only.
            str(edge) if edge else None,
            bool(kpsh),
            bool(valley),
        )

    def _calculate_width_based_confidence(self, x, amp, peak_indices):
        peaks = _indices(peak_indices)
        if peaks.size == 0:
            return [], []
        return _spectroscopy.width_confidence(_sweep(x), _sweep(amp), peaks)

    def _option(self, name, default):
        value = self.alg_kwargs.get(name, _MISSING)
        return default if value is _MISSING else value

    def detect(self, x, amp):
        if self.sigma > 0:
            smoothed_amp = gaussian_filter(amp, sigma=self.sigma)
        else:
            smoothed_amp = np.array(amp, copy=True)

        if self.algorithm == "scipy":
            prominence = self._option("prominence", 0.1)
            width = self._option("width", (0.1, None))
            rel_height = self._option("rel_height", 0.5)
            peaks_indices = _signal.find_peaks(
                _sweep(smoothed_amp), _bounds(prominence), _bounds(width), float(rel_height))
        elif self.algorithm == "ampd":
            peaks_indices = self._ampd(smoothed_amp)
        elif self.algorithm == "teffin":
            peaks_indices = self._teffin_holvik(
                smoothed_amp,
                mph=self._option("mph", None),
                mpd=self._option("mpd", 1),
                threshold=self._option("threshold", 0),
                edge=self._option("edge", "rising"),
                kpsh=self._option("kpsh", False),
                valley=self._option("valley", False),
            )
        else:
            raise ValueError(f"不支持的算法: {self.algorithm}")

        peaks_indices = _indices(peaks_indices)
        axis = np.asarray(x)
        peak_positions = [axis[i] for i in peaks_indices]
        confidences, mean_cut_widths = self._calculate_width_based_confidence(x, smoothed_amp, peaks_indices)
        confidences = [float(c) for c in confidences]
        peak_positions = [float(p) for p in peak_positions]
        mean_cut_widths = [float(w) for w in mean_cut_widths]

        filtered_peak_positions, filtered_confidences, filtered_mean_cut_widths = [], [], []
        for pos, conf, width in zip(peak_positions, confidences, mean_cut_widths):
            if conf >= 0.1:
                filtered_peak_positions.append(pos)
                filtered_confidences.append(conf)
                filtered_mean_cut_widths.append(width)
        return filtered_peak_positions, filtered_confidences, filtered_mean_cut_widths

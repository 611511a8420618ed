"""Multi-dip detector for resonator transmission (S21) sweeps.

Shares its operation names with the single-dip detector of
``vantrel.task.s21peak.peakdetect`` but trims, smooths and scores on its own
rules; every numerical step runs in ``vantrel._core``.
"""
import numpy as np

from vantrel import _core
from vantrel.task._arrays import float_vector

_s21 = _core.s21
_signal = _core.signal


_f64 = float_vector


class SharpPeakDetector:
    x: np.ndarray
    amp: np.ndarray
    phi: np.ndarray
    offest: int
    x_norm: np.ndarray
    amp_norm: np.ndarray
    phi_norm: np.ndarray
    amp_smooth: np.ndarray
    phi_smooth: np.ndarray
    amp_smooth_norm: np.ndarray
    phi_smooth_norm: np.ndarray

    _construction_steps = (
        "remove_continuous_edges_xyz_vectorized",
        "normalize_data",
        "smooth_data_amp",
        "smooth_data_phi",
    )

    # While a subclass replaces none of these, the pipeline may prepare and
    # score a whole record's qubits in this one core call instead.
    _record_call = "multi_detect_record"
    _image_call = "multi_detect_image"  # the same call on a record's image mapping read in place
    _record_steps = _construction_steps + ("__init__", "_prepare_fused", "detect_sharp_peaks", "local_minima_indices")

    def __init__(self, x, amp, phi):
        self.x = np.array(x)
        self.amp = np.array(amp)
        self.phi = np.array(phi)
        cls = type(self)
        if cls is SharpPeakDetector or all(
                getattr(cls, n) is getattr(SharpPeakDetector, n) for n in self._construction_steps):
            self._prepare_fused()
        else:
            self._prepare_stepwise()

    def _prepare_fused(self):
        (start, stop, x_norm, amp_norm, phi_norm, amp_smooth, phi_smooth,
         amp_smooth_norm, phi_smooth_norm) = _s21.multi_prepare(
            _f64(self.x), _f64(self.amp), _f64(self.phi))
        self.offest = int(start)
        if (start, stop) != (0, len(self.amp)):
            self.x = self.x[start:stop]
            self.amp = self.amp[start:stop]
            self.phi = self.phi[start:stop]
        self.x_norm = x_norm
        self.amp_norm = amp_norm
        self.phi_norm = phi_norm
        self.amp_smooth = amp_smooth
        self.phi_smooth = phi_smooth
        self.amp_smooth_norm = amp_smooth_norm
        self.phi_smooth_norm = phi_smooth_norm

    def _prepare_stepwise(self):
        self.offest, self.x, self.amp, self.phi = self.remove_continuous_edges_xyz_vectorized(
            self.x, self.amp, self.phi)
        self.x_norm = self.normalize_data(self.x)
        self.amp_norm = self.normalize_data(self.amp)
        self.phi_norm = self.normalize_data(self.phi)
        self.amp_smooth = self.smooth_data_amp(self.amp)
        self.phi_smooth = self.smooth_data_phi(self.phi)
        self.amp_smooth_norm = self.normalize_data(self.amp_smooth)
        self.phi_smooth_norm = self.normalize_data(self.phi_smooth)

    def remove_continuous_edges_xyz_vectorized(self, x, y, z, threshold_ratio=0.01):
        """使用NumPy向量化操作的高效版本"""
        if len(x) != len(y):
            raise ValueError(
                f"operands could not be broadcast together with shapes ({len(x)},) ({len(y)},)")
        start, stop = _s21.trim_flat_edges(_f64(y), threshold_ratio)
        if (start, stop) == (0, len(y)):
            return 0, x, y, z
        return int(start), x[start:stop], y[start:stop], z[start:stop]

    def normalize_data(self, y: np.ndarray) -> np.ndarray:
        return _signal.minmax_normalize(_f64(y))

    def smooth_data_ori(self, y, smooth_window=3):
        return _signal.moving_average_reflect(_f64(y), smooth_window, 2)

    def smooth_data(self, y, smooth_window=3):
        return _s21.multi_fixed_lowpass(_f64(y))

    def smooth_data_amp(self, y, smooth_window=3):
        return _s21.multi_adaptive_smooth(_f64(y), _f64(self.amp_norm), len(self.x))[0]

    def smooth_data_phi(self, y, smooth_window=3):
        return _s21.multi_adaptive_smooth(_f64(y), _f64(self.phi_norm), len(self.x))[0]

    def local_minima_indices(self, arr):
        return _signal.strict_local_minima(_f64(arr))

    def detect_sharp_peaks(self, min_sharpness=0.0001):
        # A redefined minimum search is called back; the class's own runs in the core.
        own = type(self).local_minima_indices is SharpPeakDetector.local_minima_indices
        idx, confs, freqs = _s21.multi_score(
            _f64(self.x), _f64(self.amp), int(self.offest), _f64(self.x_norm), _f64(self.amp_norm),
            _f64(self.phi_norm), _f64(self.amp_smooth), _f64(self.amp_smooth_norm),
            _f64(self.phi_smooth_norm), min_sharpness, None if own else self.local_minima_indices)
        if freqs and self.x.dtype != np.float64:
            # Report frequencies in the axis' own type (integer axes stay integer).
            freqs = self.x[np.asarray(idx, dtype=np.intp) - int(self.offest)].tolist()
        return idx, confs, freqs

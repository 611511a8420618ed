"""Single-dip detector for resonator transmission (S21) sweeps.

Every numerical step runs in ``vantrel._core``; this class keeps the names,
the attributes and the order in which the steps build on each other.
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
    offset: int
    amp_norm: np.ndarray
    phi_norm: np.ndarray
    x_norm: np.ndarray
    amp_smooth: np.ndarray
    phi_smooth: np.ndarray
    amp_smooth_norm: np.ndarray
    phi_smooth_norm: np.ndarray

    # The steps the constructor runs; when a subclass replaces none of them
    # the whole preparation is one call into the core.
    _construction_steps = (
        "remove_continuous_edges_xyz_vectorized",
        "normalize_data",
        "smooth_data_ori",
        "smooth_data_amp",
        "smooth_data_phi",
    )

    # While a subclass replaces none of these, the pipeline may prepare and
    # score a whole record's qubits in this one core call instead.
    _record_call = "single_detect_record"
    _image_call = "single_detect_image"  # the same call on a record's image mapping read in place
    _record_steps = _construction_steps + (
        "__init__", "_prepare_fused", "detect_sharp_peaks", "find_min_local_minima")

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
        (start, stop, self_x_norm, amp_norm, phi_norm, amp_smooth, phi_smooth,
         amp_smooth_norm, phi_smooth_norm, amp_minima) = _s21.single_prepare(
            _f64(self.x), _f64(self.amp), _f64(self.phi), with_minima=True)
        # Construction already searched amp_norm's prominent minima; scoring
        # reuses them while amp_norm is still this array.
        self._amp_minima = (amp_norm, amp_minima)
        self.offset = int(start)
        if (start, stop) != (0, len(self.amp)):
            self.x = self.x[start:stop]
            self.amp = self.amp[start:stop]
            self.phi = self.phi[start:stop]
        self.amp_norm = amp_norm
        self.phi_norm = phi_norm
        self.x_norm = self_x_norm
        self.amp_smooth = amp_smooth
        self.phi_smooth = phi_smooth
        self.amp_smooth_norm = amp_smooth_norm
        self.phi_smooth_norm = phi_smooth_norm

    def _prepare_stepwise(self):
        self.offset, self.x, self.amp, self.phi = self.remove_continuous_edges_xyz_vectorized(
            self.x, self.amp, self.phi)
        self.amp_norm = self.normalize_data(self.amp)
        self.phi_norm = self.normalize_data(self.phi)
        self.x_norm = self.normalize_data(self.x)
        self.amp_smooth = self.smooth_data_amp(self.amp)
        self.phi_smooth = self.smooth_data_phi(self.phi)
        amp_min, amp_max = np.min(self.amp), np.max(self.amp)
        self.amp_smooth_norm = (self.amp_smooth - amp_min) / (amp_max - amp_min)
        phi_min, phi_max = np.min(self.phi), np.max(self.phi)
        self.phi_smooth_norm = (self.phi_smooth - phi_min) / (phi_max - phi_min)

    def remove_continuous_edges_xyz_vectorized(self, x, y, z, threshold_ratio=0.1):
        """使用NumPy向量化操作的高效版本"""
        if len(x) != len(y):
            raise ValueError(
                f"operands could not be broadcast together with shapes ({len(x)},) ({len(y)},)")
        start, stop = _s21.trim_flat_edges(_f64(y), threshold_ratio)
        if (start, stop) == (0, len(y)):
            return 0, x, y, z
        return int(start), x[start:stop], y[start:stop], z[start:stop]

    def smooth_data_ori(self, y, smooth_window=3):
        return _signal.moving_average_reflect(_f64(y), smooth_window, 3)

    def normalize_data(self, y: np.ndarray) -> np.ndarray:
        return _signal.minmax_normalize(_f64(y))

    def smooth_data(self, y, smooth_window=3):
        return _s21.single_range_lowpass(_f64(y))

    def _averager(self):
        # A redefined moving average is called back; the class's own runs in the core.
        if type(self).smooth_data_ori is SharpPeakDetector.smooth_data_ori:
            return None
        return self.smooth_data_ori

    def smooth_data_amp(self, y, smooth_window=3):
        return _s21.single_adaptive_smooth(
            _f64(y), _f64(self.amp_norm), len(self.x), "amp", self._averager())[0]

    def smooth_data_phi(self, y, smooth_window=3):
        return _s21.single_adaptive_smooth(
            _f64(y), _f64(self.phi_norm), len(self.x), "phi", self._averager())[0]

    def find_min_local_minima(self, arr):
        """找到所有局部极小值中值最小的那个的索引"""
        return _signal.strict_local_minima(_f64(arr))

    def detect_sharp_peaks(self, min_sharpness=1e-05):
        # A redefined minimum search is called back; the class's own runs in the core.
        own = type(self).find_min_local_minima is SharpPeakDetector.find_min_local_minima
        shared = getattr(self, "_amp_minima", None)
        amp_minima = shared[1] if shared is not None and shared[0] is self.amp_norm else None
        idx, confs, freqs = _s21.single_score(
            _f64(self.x), _f64(self.amp), int(self.offset), _f64(self.amp_norm), _f64(self.x_norm),
            _f64(self.amp_smooth), _f64(self.amp_smooth_norm), _f64(self.phi_smooth_norm),
            min_sharpness, None if own else self.find_min_local_minima, amp_minima)
        if freqs and self.x.dtype != np.float64:
            # Report frequencies in the axis' own type (integer axes stay integer).
            freqs = self.x[np.asarray(idx, dtype=np.intp) - int(self.offset)].tolist()
        return idx, confs, freqs

"""The common-peak detector and the record steps of the delta and opt_pipulse tasks.

Each of the two task packages builds its own ``PeakDetector`` class with
`define_peak_detector`, over the ``Cos_Fit`` of its own ``optimize`` module, so
neither package loads the other. The decision over the fits (kept curves,
summed maximum, quarter-period test, weighted confidence) runs in
``vantrel._core.pulse``.
"""
from collections.abc import Mapping

import numpy as np

from vantrel import _core
from vantrel._smoothing import gaussian_filter
from vantrel._texts import escaped
from vantrel._timebound import qubit_clock

_pulse = _core.pulse

PEAK_DETECTOR_DOC = "基于余弦拟合质量筛选曲线，求和找最大值作为参考峰位；综合置信度考虑 R² + 峰位一致性"

NO_IMAGE = "数据格式无效，缺少 'image' 键"

# The methods a fit of the library's Cos_Fit runs through its instance.
_COS_FIT_METHODS = ("fitCos", "guessCos", "errCos", "func")


def library_fitter(fitter, cos_fit_class):
    """True when ``fitter`` fits exactly as the library's cosine fitter does,
    so the fused C++ fit may stand in for its methods."""
    if not isinstance(fitter, cos_fit_class):
        return False
    own = getattr(fitter, "__dict__", {})
    cls = type(fitter)
    return all(n not in own and getattr(cls, n) is getattr(cos_fit_class, n) for n in _COS_FIT_METHODS)


def overrides(obj, base, names):
    """True when ``obj`` replaces any of ``names`` of ``base``, on its class or itself."""
    own = getattr(obj, "__dict__", {})
    cls = type(obj)
    return any(n in own or getattr(cls, n) is not getattr(base, n) for n in names)


def smoothed(y, sigma):
    """The curve in float64, Gaussian-smoothed when sigma > 0, else a copy.

    Curves are smoothed in float64 whatever their stored type, so integer and
    single-precision curves are not rounded between passes.
    """
    y = np.asarray(y, dtype=np.float64)
    if sigma > 0:
        return gaussian_filter(y, sigma)
    return y.copy()


def _as_rows(group):
    """The group as a C-contiguous float64 matrix, or None when it is not a
    rectangular numeric array (the curves are then fitted one by one)."""
    try:
        a = np.asarray(group)
    except ValueError:
        return None
    if a.ndim != 2 or a.dtype.kind not in "biuf":
        return None
    return np.ascontiguousarray(a, dtype=np.float64)


def _start_phase(fitter):
    phi = fitter.phi
    return None if phi is None else float(phi)


def _float_axis(x):
    a = np.asarray(x)
    if a.ndim != 1 or a.dtype.kind not in "biuf":
        return None
    return np.ascontiguousarray(a, dtype=np.float64)


def define_peak_detector(Cos_Fit, module_name):
    """The common-peak ``PeakDetector`` class over one package's ``Cos_Fit``."""

    class PeakDetector:
        def __init__(self, sigma=1.5, r2_threshold=0.5, r2_weights=(2, 4, 4), dist_penalty_k=4.0, **kwargs):
            self.sigma = sigma
            self.r2_threshold = r2_threshold
            if r2_weights is not None:
                r2_weights = np.array(r2_weights)
                if r2_weights.ndim != 1:
                    raise ValueError("r2_weights must be a flat sequence of numbers, one per curve")
                # Weights summing to zero can never be normalised: refuse them
                # now rather than on the first qubit that has as many curves.
                _pulse.check_weights(r2_weights.astype(np.float64).tolist())
            self.r2_weights = r2_weights
            self.dist_penalty_k = dist_penalty_k
            self.cos_fitter = Cos_Fit()

        def _fit_one_curve(self, x, y_raw):
            y_filt = smoothed(y_raw, self.sigma)
            try:
                res, func_cos = self.cos_fitter.fitCos(x, y_filt)
                y_fit = func_cos(x, res.x)
                r2 = self._calc_r2(y_raw, y_fit)
                return {
                    "success": res.success,
                    "A": float(res.x[0]),
                    "C": float(res.x[1]),
                    "freq": float(res.x[2]),
                    "phase": float(res.x[3]),
                    "r2": float(r2),
                    "y_fit": y_fit,
                    "y_filt": y_filt,
                    "func_cos": func_cos,
                    "fit_params": res.x,
                }
            except Exception:
                # A curve whose fit fails only counts as failed.
                return None

        @staticmethod
        def _calc_r2(y_true, y_pred):
            return float(_pulse.r_squared(np.asarray(y_true, dtype=np.float64),
                                          np.asarray(y_pred, dtype=np.float64), 1e-12))

        def _fused(self):
            return not overrides(self, PeakDetector, ("_fit_one_curve", "_calc_r2")) and library_fitter(
                self.cos_fitter, Cos_Fit)

        def _weights(self):
            if self.r2_weights is None:
                return None
            return np.asarray(self.r2_weights, dtype=np.float64).ravel().tolist()

        def _decide_group(self, qubit_x, group):
            """(found, position, confidence) of one group, fitted through the methods of self."""
            infos = []
            for curve in group:
                info = self._fit_one_curve(qubit_x, curve)
                infos.append(info if info is not None else {"success": False, "r2": 0.0})
            success = [bool(i["success"]) for i in infos]
            if sum(success) < 2:
                # Fewer than two fits to keep: nothing to decide, whatever the axis holds.
                return False, 0.0, 0.0
            x = np.asarray(qubit_x, dtype=np.float64)
            n, m = len(infos), x.shape[0]
            params = np.zeros((n, 4))
            rows = np.zeros((n, m))
            for k, info in enumerate(infos):
                if success[k]:
                    params[k] = info["A"], info["C"], info["freq"], info["phase"]
                    row = np.asarray(info["y_filt"], dtype=np.float64)
                    if row.shape != (m,):
                        raise ValueError(f"smoothed curve of {row.size} samples on an axis of {m}")
                    rows[k] = row
            r2 = np.array([float(i["r2"]) for i in infos], dtype=np.float64)
            return _pulse.decide_common_peak(x, success, params, r2, rows, float(self.r2_threshold),
                                             float(self.dist_penalty_k), self._weights())

        def find_common_peaks(self, x_list, waveforms_list, qubit_labels):
            common_peaks_list, peak_confs_list = [], []
            fused = self._fused()
            x_idx = 0
            for group in waveforms_list:
                n = len(group)
                if n == 0:
                    # A qubit without curves has no axis of its own to read.
                    common_peaks_list.append([])
                    peak_confs_list.append([0.0])
                    continue
                qubit_x = np.asarray(x_list[x_idx])
                x_idx += n
                rows = _as_rows(group) if fused else None
                x64 = _float_axis(qubit_x) if rows is not None else None
                with qubit_clock():
                    if x64 is not None:
                        found, pos, conf = _pulse.common_peak(
                            x64, rows, float(self.sigma), _start_phase(self.cos_fitter), float(self.r2_threshold),
                            float(self.dist_penalty_k), self._weights())
                    else:
                        found, pos, conf = self._decide_group(qubit_x, group)
                common_peaks_list.append([float(pos)] if found else [])
                peak_confs_list.append([float(conf)] if found else [0.0])
            return common_peaks_list, peak_confs_list

    PeakDetector.__doc__ = PEAK_DETECTOR_DOC
    PeakDetector.__module__ = module_name
    return PeakDetector


def record_mapping(data):
    """The mapping of one record (unwrapped from its 0-d array); refuses
    anything that is not a mapping with "image"."""
    if isinstance(data, np.ndarray):
        data = data.item()
    if not isinstance(data, Mapping) or "image" not in data:
        raise ValueError(NO_IMAGE)
    return data


def collect_curves(data, entry_message, valley):
    """Validate one record and flatten it qubit by qubit.

    Returns (qubit_labels, x_list, rows per qubit, input waveform arrays).
    ``entry_message`` is the message for an entry that is not a
    (waveforms, x, ...) tuple, with ``{q_name}`` for the qubit's key. For a
    valley search the axis is divided by 1e6 and the curves are negated in
    float64.
    """
    image = record_mapping(data)["image"]
    qubit_labels = list(image.keys())
    x_list, flat_rows, counts, inputs = [], [], [], []
    for q_name in qubit_labels:
        entry = image[q_name]
        if not isinstance(entry, tuple) or len(entry) < 2:
            raise ValueError(entry_message.format(q_name=escaped(str(q_name))))
        waveforms, x = entry[0], entry[1]
        if not (
            isinstance(waveforms, np.ndarray)
            and waveforms.ndim == 2
            and isinstance(x, np.ndarray)
            and x.ndim == 1
            and waveforms.shape[1] == len(x)
        ):
            raise ValueError(f"量子比特 {escaped(str(q_name))} 的波形数据格式不正确")
        if valley:
            axis = x / 1_000_000
            curves = -waveforms.astype(np.float64)
        else:
            axis, curves = x, waveforms
        n = waveforms.shape[0]
        if waveforms.shape[1] == 0:
            # Curves without samples cannot be fitted, so the qubit gets the
            # answer of one without curves ([] and [0.0]) and is handed on as
            # one: a zero-width array claims its row count in its header alone
            # (2**27 rows in a few bytes), and its rows are never made one by one.
            n = 0
        flat_rows.extend(curves[i] for i in range(n))
        x_list.extend([axis] * n)
        counts.append(n)
        inputs.append(waveforms)
    grouped, start = [], 0
    for n in counts:
        grouped.append(flat_rows[start:start + n])
        start += n
    return qubit_labels, x_list, grouped, inputs


def init_pipeline(pipeline, detector_class, sigma, r2_threshold, dist_penalty_k, r2_weights, kwargs):
    """What both pipelines' constructors do: one detector, no results yet."""
    pipeline.detector = detector_class(
        sigma=sigma, r2_threshold=r2_threshold, dist_penalty_k=dist_penalty_k, r2_weights=r2_weights, **kwargs
    )
    pipeline.results = {}


def finish_run(pipeline, common_peaks_list, peak_confs_list):
    """Store the detector's answer and return the plain result."""
    pipeline.results["result"] = {"common_peaks_list": common_peaks_list, "peak_confs_list": peak_confs_list}
    return {
        "params": [[float(v) for v in p] for p in common_peaks_list],
        "confs": [[float(v) for v in c] for c in peak_confs_list],
    }

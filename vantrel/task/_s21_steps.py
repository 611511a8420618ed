"""Steps shared by the two S21 pipelines, which differ only in their detector.

The pipelines bind these functions as their methods, so each task package
loads this module and not the other task's.
"""
from typing import List

import numpy as np

from vantrel import _core
from vantrel.task._arrays import float_vector


def _prepared_phase(name, phi):
    phi = np.asarray(phi, dtype=np.float64)
    if phi.ndim != 1:
        raise ValueError(f"phase of qubit {name!r} must be one-dimensional, got shape {phi.shape}")
    return _core.s21.prepare_phase(phi)


def detect_peaks(
    self, x_list: List[List[float]], amp_list: List[List[float]], phi_list: List[List[float]]
):
    peaks_list, confs_list, freqs_list = [], [], []
    for i in range(len(x_list)):
        result = self.detect_single_peak(x_list[i], amp_list[i], phi_list[i])
        peaks_list.append(result.get("peaks"))
        confs_list.append(result.get("confs"))
        freqs_list.append(result.get("freqs"))
    return peaks_list, confs_list, freqs_list


def detect_single_peak(self, x: List[float], amp: List[float], phi: List[float]):
    detector = self._detector(x, amp, phi)
    peaks, confs, freqs = detector.detect_sharp_peaks()
    return {"peaks": np.array(peaks).tolist(), "confs": confs, "freqs": freqs}


_STEPS = ("preprocess", "detect_peaks", "detect_single_peak")


def _whole_record(self, data):
    """The record's results from one core call, or None where that would not match the step-by-step path.

    Only when no pipeline step is replaced (on the class or the instance) and
    the detector replaces none of the steps its core call stands for; any
    qubit the step-by-step path would reject sends the record back there, so
    its error stays exactly that.
    """
    cls = type(self)
    if any(getattr(cls, n, None) is not globals()[n] for n in _STEPS):
        return None
    if any(n in getattr(self, "__dict__", ()) for n in _STEPS):
        return None
    detector = self._detector
    # The class that names the call is the one whose steps it stands for.
    base = next((c for c in getattr(detector, "__mro__", ()) if "_record_call" in vars(c)), None)
    if base is None or any(getattr(detector, n) is not getattr(base, n) for n in base._record_steps):
        return None
    detect = getattr(_core.s21, base._record_call)
    try:
        if isinstance(data, np.ndarray):
            data = data.item()
        image = data["image"]
        # Sweeps that are float64 arrays already (as decoded uploads hold
        # them) are read in place, without a Python loop over the qubits.
        # Only the image call named beside the record call stands for it.
        image_call = vars(base).get("_image_call")
        found = None if image_call is None else getattr(_core.s21, image_call)(image, np.ndarray)
        if found is not None:
            peaks_list, confs_list, freqs_list = found
            return {"peaks": peaks_list, "confs": confs_list, "freqs_list": freqs_list}
        xs, amps, phis, axes = [], [], [], []
        for name in image:
            entry = image[name]
            x, amp = np.asarray(entry[0]), np.asarray(entry[1])
            phi = np.asarray(entry[2], dtype=np.float64)
            if phi.ndim != 1:
                return None
            axes.append(x)
            xs.append(float_vector(x))
            amps.append(float_vector(amp))
            phis.append(phi)
        found = detect(xs, amps, phis)
    except Exception:  # noqa: BLE001 - the step-by-step path raises it again, with its own message
        return None
    peaks_list, confs_list, freqs_list = [], [], []
    for x, (peaks, confs, freqs) in zip(axes, found):
        if freqs and x.dtype != np.float64:
            # Frequencies in the axis' own type, as the detector reports them.
            freqs = x[np.asarray(peaks, dtype=np.intp)].tolist()
        peaks_list.append(peaks)
        confs_list.append(confs)
        freqs_list.append(freqs)
    return {"peaks": peaks_list, "confs": confs_list, "freqs_list": freqs_list}


def run(self, data, single=False, *args, **kwargs):
    if not single:
        result = _whole_record(self, data)
        if result is not None:
            return result
    x_list, amp_list, phi_list = self.preprocess(data)
    if single:
        return self.detect_single_peak(x_list[0], amp_list[0], phi_list[0])
    peaks_list, confs_list, freqs_list = self.detect_peaks(x_list, amp_list, phi_list)
    return {"peaks": peaks_list, "confs": confs_list, "freqs_list": freqs_list}


def preprocess(self, data: np.ndarray):
    """Per-qubit (x, amp, prepared phase) lists of an S21 record, in record order."""
    if isinstance(data, np.ndarray):
        data = data.item()
    image = data["image"]
    x_list, amp_list, phi_list = [], [], []
    for name in image:
        entry = image[name]
        x = entry[0]
        amp = entry[1]
        phi = entry[2]
        x_list.append(x)
        amp_list.append(amp)
        phi_list.append(_prepared_phase(name, phi))
    return x_list, amp_list, phi_list

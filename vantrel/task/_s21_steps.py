"""Steps shared by the two S21 pipelines, which differ only in their detector.

The pipelines bind these functions as their methods, so each task package
loads this module and not the other task's.
"""
from typing import List

import numpy as np

from vantrel import _core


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


def run(self, data, single=False, *args, **kwargs):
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

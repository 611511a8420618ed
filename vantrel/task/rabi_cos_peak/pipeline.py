import numpy as np

from vantrel import _core
from vantrel.task import BaseAnalysis
from vantrel.task._common_peak import record_mapping
from vantrel._timebound import qubit_clock

from .peakdetector import PeakDetector

# A cosine has four parameters: a scan with fewer samples than that is not
# fitted but reported as having no peak.
_MIN_SAMPLES = 4


class FirstPeakDetectPipeline(BaseAnalysis):
    """The first maximum of every qubit's scan, from a fitted cosine, with a confidence."""

    def __init__(self, algorithm="cosfit", sigma=2, r2_threshold=0.5, cos_weight=0.6, **kwargs):
        self.detector = PeakDetector(
            algorithm=algorithm, sigma=sigma, r2_threshold=r2_threshold, cos_weight=cos_weight, **kwargs
        )
        self.results = {}

    def _trim_trailing_zeros(self, x, amp):
        x = np.asarray(x, dtype=np.float64)
        amp = np.asarray(amp, dtype=np.float64)
        if amp.ndim != 1 or x.ndim != 1:
            raise ValueError(f"a scan is a one-dimensional axis and amplitude, got shapes {x.shape} and {amp.shape}")
        keep = int(_core.pulse.trailing_keep(amp))
        return x[:max(keep, 1)], amp[:keep]

    def preprocess(self, data):
        image = record_mapping(data)["image"]
        x_list, amp_list = [], []
        for q_name in image.keys():
            image_q = image[q_name]
            x_trim, amp_trim = self._trim_trailing_zeros(np.asarray(image_q[0]), np.asarray(image_q[1]))
            x_list.append(x_trim.tolist())
            amp_list.append(amp_trim.tolist())
        return x_list, amp_list

    def detect_single_first_peak(self, x, amp):
        if len(x) < _MIN_SAMPLES or len(amp) < _MIN_SAMPLES:
            return {"peaks": [], "confs": [0.0]}
        peak_info = self.detector.detect_first_peak(x, amp, apply_filter=(self.detector.sigma > 0))
        if not peak_info["has_peak"]:
            return {"peaks": [], "confs": [0.0]}
        return {"peaks": [peak_info["position"]], "confs": [peak_info["confidence"]]}

    def detect_first_peak(self, x_list, amp_list):
        peaks_list, confs_list = [], []
        for x, amp in zip(x_list, amp_list):
            with qubit_clock():
                result = self.detect_single_first_peak(x, amp)
            peaks_list.append(result["peaks"])
            confs_list.append(result["confs"])
        return peaks_list, confs_list

    def run(self, data, single=False, *args, **kwargs):
        x_list, amp_list = self.preprocess(data)
        if single:
            with qubit_clock():
                result = self.detect_single_first_peak(x_list[0], amp_list[0])
            peaks_list, confs_list = [result["peaks"]], [result["confs"]]
        else:
            peaks_list, confs_list = self.detect_first_peak(x_list, amp_list)
        peaks_list = [[float(v) for v in p] for p in peaks_list]
        confs_list = [[float(v) for v in c] for c in confs_list]
        file_key = record_mapping(data).get("file_path", "result")
        self.results[file_key] = {"peaks": peaks_list, "confs": confs_list}
        return {"peaks": peaks_list, "confs": confs_list}

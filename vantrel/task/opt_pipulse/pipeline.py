import numpy as np

from vantrel.task import BaseAnalysis
from vantrel.task import _common_peak

from .peakdetector import PeakDetector


class CommonPeakDetectPipeline(BaseAnalysis):
    """The common maximum of every qubit's well-fitting curves, with a confidence."""

    def __init__(self, sigma=1.5, r2_threshold=0.5, dist_penalty_k=4.0, r2_weights=(2, 4, 4), **kwargs):
        super().__init__()
        _common_peak.init_pipeline(self, PeakDetector, sigma, r2_threshold, dist_penalty_k, r2_weights, kwargs)

    def preprocess(self, data):
        """(x_list, plot_waveforms_list, qubit_labels): one axis per curve, one 2-D array per qubit."""
        qubit_labels, x_list, waveforms_list, inputs = _common_peak.collect_curves(
            data, "量子比特 {q_name} 的数据格式不正确，需为 (waveforms, x, ...) 元组", valley=False
        )
        plot_waveforms_list = [
            np.array(rows) if rows else np.empty((0, w.shape[1]), dtype=w.dtype)
            for rows, w in zip(waveforms_list, inputs)
        ]
        return x_list, plot_waveforms_list, qubit_labels

    def run(self, data):
        x_list, plot_waveforms_list, qubit_labels = self.preprocess(data)
        peaks, confs = self.detector.find_common_peaks(x_list, plot_waveforms_list, qubit_labels)
        return _common_peak.finish_run(self, peaks, confs)

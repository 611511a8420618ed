import numpy as np

from vantrel.task import BaseAnalysis
from vantrel.task import _common_peak

from .peakdetector import PeakDetector


class CommonValleyDetectPipeline(BaseAnalysis):
    """The common minimum of every qubit's well-fitting curves, with a confidence.

    Positions are on the axis divided by 1e6.
    """

    def __init__(self, sigma=1.5, r2_threshold=0.5, dist_penalty_k=4.0, r2_weights=(2, 4, 4), **kwargs):
        super().__init__()
        _common_peak.init_pipeline(self, PeakDetector, sigma, r2_threshold, dist_penalty_k, r2_weights, kwargs)

    def preprocess(self, data):
        """(x_list, waveforms_list_neg, plot_waveforms_list, qubit_labels): the rescaled axis once per
        curve, each qubit's negated rows, a copy of each qubit's input curves."""
        qubit_labels, x_list, waveforms_list_neg, inputs = _common_peak.collect_curves(
            data, "量子比特 {q_name} 的数据格式不正确", valley=True
        )
        plot_waveforms_list = [np.array(w) for w in inputs]
        return x_list, waveforms_list_neg, plot_waveforms_list, qubit_labels

    def run(self, data):
        x_list, waveforms_list_neg, _, qubit_labels = self.preprocess(data)
        peaks, confs = self.detector.find_common_peaks(x_list, waveforms_list_neg, qubit_labels)
        return _common_peak.finish_run(self, peaks, confs)

import numpy as np

from vantrel.task import BaseAnalysis
from vantrel._smoothing import gaussian_filter
from vantrel._timebound import qubit_clock

from .peakdetector import PeakDetector


def _image(data):
    if isinstance(data, np.ndarray) and data.size == 1:
        data = data.item()
    return data["image"]


class SpectrumPeakPipeline(BaseAnalysis):
    """Peaks of a one-dimensional spectroscopy sweep per qubit, with confidences."""

    def __init__(self, algorithm="scipy", sigma=2, **alg_kwargs):
        self.detector = PeakDetector(algorithm=algorithm, sigma=sigma, **alg_kwargs)

    def preprocess(self, data):
        image = _image(data)
        q_name_list, x_list, amp_list, smoothed_amp_list = [], [], [], []
        for name in list(image.keys()):
            image_q = image[name]
            x, amp = image_q[0], image_q[1]
            if self.detector.sigma > 0:
                smoothed_amp = gaussian_filter(amp, sigma=self.detector.sigma)
            else:
                smoothed_amp = np.array(amp, copy=True)
            q_name_list.append(name)
            x_list.append(x)
            amp_list.append(amp)
            smoothed_amp_list.append(smoothed_amp)
        return q_name_list, x_list, amp_list, smoothed_amp_list

    def run(self, data):
        image = _image(data)
        peaks, confidences, widths = [], [], []
        for name in list(image.keys()):
            image_q = image[name]
            x, amp = image_q[0], image_q[1]
            with qubit_clock():
                p, c, w = self.detector.detect(x, amp)
            peaks.append(p)
            confidences.append(c)
            widths.append(w)
        return {"peaks_list": peaks, "confidences_list": confidences, "mean_cut_widths_list": widths}

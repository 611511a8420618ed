from vantrel.task import BaseAnalysis
from vantrel.task import _s21_steps

from .peakdetect import SharpPeakDetector


class MultiSharpPeakDetectPipeline(BaseAnalysis):
    """Every accepted sharp resonance dip per qubit of an S21 record."""

    _detector = SharpPeakDetector

    def __init__(self):
        super().__init__()

    detect_peaks = _s21_steps.detect_peaks
    detect_single_peak = _s21_steps.detect_single_peak
    run = _s21_steps.run
    preprocess = _s21_steps.preprocess

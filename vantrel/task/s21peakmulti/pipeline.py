from vantrel.task import BaseAnalysis
from vantrel.task.s21peak.pipeline import SharpPeakDetectPipeline

from .peakdetect import SharpPeakDetector


class MultiSharpPeakDetectPipeline(BaseAnalysis):
    """Every accepted sharp resonance dip per qubit of an S21 record."""

    # Same steps as the single-dip pipeline; only the detector differs.
    _detector = SharpPeakDetector

    def __init__(self):
        super().__init__()

    detect_peaks = SharpPeakDetectPipeline.detect_peaks
    detect_single_peak = SharpPeakDetectPipeline.detect_single_peak
    run = SharpPeakDetectPipeline.run
    preprocess = SharpPeakDetectPipeline.preprocess

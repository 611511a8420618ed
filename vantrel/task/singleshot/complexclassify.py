"""Separation of the two single-shot readout clouds of one qubit."""
from vantrel import _core
from vantrel._iq import iq_parts


class ComplexSignalClassify:
    def __init__(self, s0, s1):
        self.s0 = s0
        self.s1 = s1

    def calculate_separation(self, s0, s1):
        re0, im0 = iq_parts(s0)
        re1, im1 = iq_parts(s1)
        return _core.spectroscopy.separation_score(re0, im0, re1, im1)

    def classify_complex_signals(self, bins=50):
        return self.calculate_separation(self.s0, self.s1)

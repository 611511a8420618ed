"""Pipelines whose models are replaced call them through their objects; with
models that change nothing they print and find exactly what the fused
search does."""
import numpy as np

from tests.fixtures.flux import flux_map, record, spectrum_map
from vantrel.task.s21vflux import CurveClassifyPipeline
from vantrel.task.s21vflux.cos_curve_loop_model import CosinRegressionLoop as FluxLoop
from vantrel.task.s21vflux.peakdetect import SharpPeakDetector
from vantrel.task.s21vflux.polynomial_curve_model import PolynomialRegressionBasedOnPoly as FluxLine
from vantrel.task.spectrum_2d import Spectrum2DPipeline
from vantrel.task.spectrum_2d.cos_curve_loop_model import CosinRegressionLoop as SpecLoop


class SameLoop(FluxLoop):
    pass


class SameDips(SharpPeakDetector):
    pass


class NoDips(SharpPeakDetector):
    def detect_sharp_peaks(self, min_sharpness=0.001, min_slope=1.0):
        return [], []


class CountingLine(FluxLine):
    fits = 0

    def fit(self, polypoint):
        CountingLine.fits += 1
        return super().fit(polypoint)


def test_flux_models_called_back_in_the_same_order(capsys):
    freq_hz, bias, s, _ = flux_map(n_bias=40, n_freq=120)
    rec = record({"Q1": [freq_hz, bias, s]})
    fused = CurveClassifyPipeline().run(rec)
    fused_out = capsys.readouterr().out

    class Stepwise(CurveClassifyPipeline):
        _cos_model = SameLoop
        _line_model = CountingLine
        _dip_finder = SameDips

    assert Stepwise().run(rec) == fused
    assert capsys.readouterr().out == fused_out
    assert CountingLine.fits == fused_out.count("===============min")

    class Blind(CurveClassifyPipeline):
        _dip_finder = NoDips

    assert Blind().run(rec) == {k: [[]] for k in fused}


def test_spectrum_models_called_back(capsys):
    s, volt, freq_hz, _ = spectrum_map(n_volt=50, n_freq=120)
    rec = record({"Q1": [s, volt, freq_hz]})
    fused = Spectrum2DPipeline().run(rec)
    fused_out = capsys.readouterr().out

    class SameSpecLoop(SpecLoop):
        pass

    class Stepwise(Spectrum2DPipeline):
        _cos_model = SameSpecLoop

    assert Stepwise().run(rec) == fused
    assert capsys.readouterr().out == fused_out
    assert fused["params"][0] and np.isfinite(fused["confs"][0][0])

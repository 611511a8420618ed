"""2-D spectrum classification: per qubit, at most one curve, a straight line or a sine arc.

A qubit entry of "image" is read by position: element 0 is the measured map
(complex or real, one row per frequency, one column per voltage), element 1
the voltage axis, element 2 the frequency axis in Hz.
"""
import numpy as np

from vantrel import _core
from vantrel._timebound import qubit_clock
from vantrel.task import BaseAnalysis
from vantrel.task import _flux_steps

from .cos_curve_loop_model import CosinRegressionLoop
from .cos_curve_model import CosinRegressionBasedOnPoly
from .polynomial_curve_model import PolynomialRegressionBasedOnPoly

_OWN = _flux_steps.snapshot(CosinRegressionLoop, CosinRegressionBasedOnPoly, PolynomialRegressionBasedOnPoly)


class Spectrum2DPipeline(BaseAnalysis):
    # The models each search builds. With the task's own, unmodified ones
    # the whole search is one call into the core; any other class (or a
    # replaced method) is called back through its objects.
    _cos_model = CosinRegressionLoop
    _line_model = PolynomialRegressionBasedOnPoly

    def __init__(self):
        pass

    def _model_callbacks(self):
        if _flux_steps.unchanged((self._cos_model, self._line_model, CosinRegressionBasedOnPoly), _OWN):
            return {}
        sine, line = _flux_steps.model_callbacks(
            self._cos_model(init_freq_list=_flux_steps.SEARCH_EDGES, loss="huber"), self._line_model(degree=1))
        return {"sine": sine, "line": line}

    def classify_curves(self, volt_list, freq_list, s_list):
        coslines_list, cosconfs_list, coscompress_list, lines_list, lineconfs_list = [], [], [], [], []
        for i in range(len(volt_list)):
            with qubit_clock():
                coslines, cosconfs, coscompress, lines, lineconfs = self.classify_single_curves(
                    volt_list[i], freq_list[i], s_list[i])
            coslines_list.append(coslines)
            cosconfs_list.append(cosconfs)
            coscompress_list.append(coscompress)
            lines_list.append(lines)
            lineconfs_list.append(lineconfs)
        return coslines_list, cosconfs_list, coscompress_list, lines_list, lineconfs_list

    def classify_single_curves(self, volt, freq, s):
        volt = _flux_steps.axis(volt, "voltage")
        freq = _flux_steps.axis(freq, "frequency")
        smap, (smooth1,) = _flux_steps.map_and_smoothed(s, (1,))
        kind, curve, conf, compress = _core.flux.spectrum_2d_search(
            volt, freq, smap, smooth1, **self._model_callbacks())
        coslines, cosconfs, coscompress, lines, lineconfs = [], [], [], [], []
        if kind != "none":
            points = [[x, y] for x, y in zip(volt.tolist(), curve.tolist())]
            if kind == "line":
                lines.append(points)
                lineconfs.append(float(conf))
            else:
                coslines.append(points)
                cosconfs.append(float(conf))
                coscompress.append(float(compress))
        return coslines, cosconfs, coscompress, lines, lineconfs

    def run(self, data, single=False, *args, **kwargs):
        volt_list, freq_list, s_list = self.preprocess(data)
        if single:
            # One qubit's analysis: the first one of the record.
            with qubit_clock():
                return self.classify_single_curves(volt_list[0], freq_list[0], s_list[0])
        coslines_list, cosconfs_list, coscompress_list, lines_list, lineconfs_list = self.classify_curves(
            volt_list, freq_list, s_list)
        return {
            "params": coslines_list,
            "confs": cosconfs_list,
            "coscompress_list": coscompress_list,
            "lines_list": lines_list,
            "lineconfs_list": lineconfs_list,
        }

    def preprocess(self, data):
        image = _flux_steps.record_image(data)
        volt_list, freq_list, s_list = [], [], []
        for name in image:
            entry = image[name]
            volt_list.append(entry[1])
            freq_list.append(entry[2])
            s_list.append(np.abs(entry[0]))
        return volt_list, freq_list, s_list

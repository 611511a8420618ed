"""Flux-sweep classification: per qubit, the sine arc of the resonance and its constant lines.

A qubit entry of "image" is read by position: element 0 is the column axis
of the map (the frequency axis, in Hz), element 1 its row axis (the bias),
element 2 the map, one row per bias value. The names ``volt`` and ``freq``
below are those of the first two elements.
"""
from vantrel import _core
from vantrel._timebound import qubit_clock
from vantrel.task import BaseAnalysis
from vantrel.task import _flux_steps

from .cos_curve_loop_model import CosinRegressionLoop
from .cos_curve_model import CosinRegressionBasedOnPoly
from .peakdetect import SharpPeakDetector
from .polynomial_curve_model import PolynomialRegressionBasedOnPoly

_OWN = _flux_steps.snapshot(CosinRegressionLoop, CosinRegressionBasedOnPoly, PolynomialRegressionBasedOnPoly,
                            SharpPeakDetector)


class CurveClassifyPipeline(BaseAnalysis):
    # The models each search builds. With the task's own, unmodified ones
    # the whole search is one call into the core; any other class (or a
    # replaced method) is called back through its objects.
    _cos_model = CosinRegressionLoop
    _line_model = PolynomialRegressionBasedOnPoly
    _dip_finder = SharpPeakDetector

    def __init__(self):
        pass

    def _model_callbacks(self):
        if _flux_steps.unchanged((self._cos_model, self._line_model, self._dip_finder, CosinRegressionBasedOnPoly),
                                 _OWN):
            return {}
        sine, line = _flux_steps.model_callbacks(
            self._cos_model(init_freq_list=_flux_steps.SEARCH_EDGES, loss="huber"), self._line_model(degree=1))

        def dips(x, amp):
            return self._dip_finder(x, amp).detect_sharp_peaks()

        return {"sine": sine, "line": line, "dips": dips}

    def classify_curves(self, volt_list, freq_list, s_list):
        coscurves_list, cosconfs_list, lines_list, lineconfs_list = [], [], [], []
        for i in range(len(volt_list)):
            with qubit_clock():
                result = self.classify_single_curves(volt_list[i], freq_list[i], s_list[i])
            coscurves_list.append(result["coscurves"])
            cosconfs_list.append(result["cosconfs"])
            lines_list.append(result["lines"])
            lineconfs_list.append(result["lineconfs"])
        return coscurves_list, cosconfs_list, lines_list, lineconfs_list

    def classify_single_curves(self, volt, freq, s):
        volt = _flux_steps.axis(volt, "first (column)")
        freq = _flux_steps.axis(freq, "second (row)")
        smap, (smooth1, smooth2) = _flux_steps.map_and_smoothed(s, (1, 2))
        arc, arc_conf, line_cols, line_confs = _core.flux.flux_sweep_search(
            volt, freq, smap, smooth1, smooth2, **self._model_callbacks())
        # Curve coordinates in the axes' own types (integer axes stay integer).
        xs = freq.tolist()
        coscurves, cosconfs, lines, lineconfs = [], [], [], []
        if arc is not None:
            coscurves.append([[x, y] for x, y in zip(xs, arc.tolist())])
            cosconfs.append(float(arc_conf))
        for col, conf in zip(line_cols, line_confs):
            level = volt[col].item()
            lines.append([[x, level] for x in xs])
            lineconfs.append(float(conf))
        return {"coscurves": coscurves, "cosconfs": cosconfs, "lines": lines, "lineconfs": lineconfs}

    def run(self, data, single=False, *args, **kwargs):
        volt_list, freq_list, s_list = self.preprocess(data)
        if single:
            # One qubit's analysis: the first one of the record.
            with qubit_clock():
                return self.classify_single_curves(volt_list[0], freq_list[0], s_list[0])
        coscurves_list, cosconfs_list, lines_list, lineconfs_list = self.classify_curves(
            volt_list, freq_list, s_list)
        return {
            "coscurves_list": coscurves_list,
            "cosconfs_list": cosconfs_list,
            "lines_list": lines_list,
            "lineconfs_list": lineconfs_list,
        }

    def preprocess(self, data):
        image = _flux_steps.record_image(data)
        volt_list, freq_list, s_list = [], [], []
        for q_name in image:
            image_q = image[q_name]
            volt_list.append(image_q[0])
            freq_list.append(image_q[1])
            s_list.append(image_q[2])
        return volt_list, freq_list, s_list

import numpy as np

from vantrel.task import BaseAnalysis

from .complexclassify import ComplexSignalClassify
from waveforms.math.fit import get_threshold_info


def _nested(item):
    """Nested lists of plain numbers; an array scalar or 0-d array becomes the number."""
    return np.asarray(item).tolist()


def _plain(value):
    if isinstance(value, (np.generic, np.ndarray)) and np.ndim(value) == 0:
        return value.item()
    return value


class ComplexSignalClassifyPipeline(BaseAnalysis):
    """Separation score and readout threshold of the single-shot clouds of each qubit."""

    def __init__(self):
        super().__init__()

    def classify_signals(self, s0_list, s1_list):
        keys = ("sep_score", "threshold", "phi", "signal", "idle", "center", "params", "std", "cdf")
        lists = {k: [] for k in keys}
        for i in range(len(s0_list)):
            result = self.classify_single_signals(s0_list[i], s1_list[i])
            for k in keys:
                lists[k].append(result.get(k))
        return tuple(lists[k] for k in keys)

    def classify_single_signals(self, s0, s1):
        sep_score = ComplexSignalClassify(s0, s1).classify_complex_signals()
        info = get_threshold_info(s0, s1)
        threshold = info["threshold"]
        phi = info["phi"]
        signal = [_nested(item) for item in info["signal"]]
        idle = [_nested(item) for item in info["idle"]]
        center = [_plain(item) for item in info["center"]]
        params = [_nested(item) for item in info["params"]]
        std = []
        for item in info["std"]:
            if isinstance(item, (float, np.floating)):
                std.append(float(item))
            elif isinstance(item, np.ndarray):
                std.append(_nested(item))
            else:
                std.append(_plain(item))
        threshold = _plain(threshold)
        phi = _plain(phi)
        cdf = [_nested(item) for item in info["cdf"]]
        return {
            "sep_score": float(sep_score),
            "threshold": threshold,
            "phi": phi,
            "signal": signal,
            "idle": idle,
            "center": center,
            "params": params,
            "std": std,
            "cdf": cdf,
        }

    def run(self, data, single=False, *args, **kwargs):
        s0_list, s1_list = self.preprocess(data)
        if single:
            if len(s0_list) != 1:
                raise ValueError(
                    f"single mode analyses a record of one qubit; this record holds {len(s0_list)}")
            return self.classify_single_signals(s0_list[0], s1_list[0])
        (sep_score_list, threshold_list, phi_list, signal_list, idle_list, center_list,
         params_list, std_list, cdf_list) = self.classify_signals(s0_list, s1_list)
        return {
            "sep_score_list": sep_score_list,
            "threshold_list": threshold_list,
            "phi_list": phi_list,
            "signal_list": signal_list,
            "idle_list": idle_list,
            "params_list": params_list,
            "std_list": std_list,
            "cdf_list": cdf_list,
        }

    def preprocess(self, data):
        data = data.item()
        image = data["image"]
        s0_list, s1_list = [], []
        for name in image:
            entry = image[name]
            s0_list.append(entry[0])
            s1_list.append(entry[1])
        return s0_list, s1_list

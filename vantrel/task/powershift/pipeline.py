import numpy as np

from vantrel.task import BaseAnalysis

from .shiftdetect import ShiftDetector


class LineProcessingPipeline(BaseAnalysis):
    """Resonance line of each qubit's power sweep: class, key points, confidence."""

    def __init__(self, *args, **kwargs):
        # The route passes the image detector's settings; the row tracker has none.
        super().__init__()

    def preprocess(self, data: np.ndarray):
        if isinstance(data, np.ndarray):
            data = data.item()
        image = data["image"]
        q_list = image.keys()
        freq_list, amp_list, iq_avg_amp_list, iq_avg_phy_list = [], [], [], []
        for name in q_list:
            entry = image[name]
            freq = entry[0]
            amp = entry[1]
            iq_avg = np.asarray(entry[2]).T
            freq_list.append(freq)
            amp_list.append(amp)
            iq_avg_amp_list.append(np.abs(iq_avg))
            iq_avg_phy_list.append(np.angle(iq_avg))
        return freq_list, amp_list, iq_avg_amp_list, iq_avg_phy_list, q_list

    def detect_shifts(self, freq_list, amp_list, iq_avg_amp_list, iq_avg_phy_list, q_list):
        class_num_list, keypoints_list, confs = [], [], []
        q_list = list(q_list)
        for i in range(len(freq_list)):
            result = self.detect_single_shift(
                freq_list[i], amp_list[i], iq_avg_amp_list[i], iq_avg_phy_list[i], q_list[i])
            class_num_list.append(result.get("class_num"))
            keypoints_list.append(result.get("keypoints"))
            confs.append(result.get("conf"))
        return class_num_list, keypoints_list, confs, q_list

    def detect_single_shift(self, freq, amp, iq_avg_amp, iq_avg_phy, q):
        detector = ShiftDetector(freq, amp, iq_avg_amp, iq_avg_phy, q)
        class_num, keypoints, conf = detector.detect_shift()
        return {"class_num": class_num, "keypoints": keypoints, "conf": conf}

    def run(self, data, single=False, *args, **kwargs):
        freq_list, amp_list, iq_avg_amp_list, iq_avg_phy_list, q_list = self.preprocess(data)
        if single:
            return self._run_single(freq_list, amp_list, iq_avg_amp_list, iq_avg_phy_list, q_list)
        class_num_list, keypoints_list, confs, q_list = self.detect_shifts(
            freq_list, amp_list, iq_avg_amp_list, iq_avg_phy_list, q_list)
        return {"q_list": q_list, "confs": confs, "class_num_list": class_num_list,
                "keypoints_list": keypoints_list}

    def _run_single(self, freq_list, amp_list, iq_avg_amp_list, iq_avg_phy_list, q_list):
        # One qubit's mapping: that of the record's first qubit, or the
        # no-line answer for a record without qubits.
        names = list(q_list)
        if not names:
            return {"class_num": 5, "keypoints": [], "conf": -1}
        return self.detect_single_shift(
            freq_list[0], amp_list[0], iq_avg_amp_list[0], iq_avg_phy_list[0], names[0])

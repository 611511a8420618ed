# Row-by-row resonance tracker of a power sweep (the module carries no
# documentation text of its own).
#
# Every power row yields at most one accepted dip, a ``Point`` (power row x,
# frequency column y); the points are traced into vertical runs and the line
# they form is classified. The numbers are computed in ``vantrel._core``; this
# module keeps the point objects: the tracing functions hand back the caller's
# own points (and change their columns in place where a run is merged), as
# callers holding the same points expect.
from typing import List, Optional, Tuple

import numpy as np

from vantrel import _core
from vantrel.task._arrays import float_vector

_ps = _core.powershift
_signal = _core.signal


_f64 = float_vector


class Point:
    """点类，包含行号(x)和列号(y)"""

    __slots__ = ("x", "y")

    def __init__(self, x, y):
        self.x = x
        self.y = y

    def __eq__(self, other):
        if not isinstance(other, Point):
            return False
        return self.x == other.x and self.y == other.y

    def __ne__(self, other):
        return not self.__eq__(other)

    __hash__ = None

    def __repr__(self):
        return f"Point(x={self.x}, y={self.y})"


def _coords(points):
    n = len(points)
    xs = np.fromiter((p.x for p in points), dtype=np.int64, count=n)
    ys = np.fromiter((p.y for p in points), dtype=np.int64, count=n)
    return xs, ys


def _materialize(refs, pool):
    # A reference names one of the caller's points, or (source -1) a new one.
    return [pool[s] if s >= 0 else Point(x, y) for s, x, y in refs]


def _write_columns(points, before, after):
    for i in np.flatnonzero(np.asarray(after, dtype=np.int64) != before):
        points[i].y = int(after[i])


def filter_points(points: List[Point]) -> List[Point]:
    """第一步：去掉行号是0或者1的点"""
    return [p for p in points if p.x > 1]


def process_downward(points: List[Point]) -> Tuple[List[Point], Optional[str], int]:
    """第二步：从最低行号开始向下处理
    返回：(vpoints_down, 转折方向, 转折点的索引)"""
    xs, ys = _coords(points)
    refs, direction, turn_idx, cols = _ps.process_downward(xs, ys)
    _write_columns(points, ys, cols)
    return _materialize(refs, points), direction, turn_idx


def process_upward(points: List[Point], direction: str, down_last_y: float) -> List[Point]:
    """第三步：从最高行号开始向上处理"""
    xs, ys = _coords(points)
    return _materialize(_ps.process_upward(xs, ys), points)


def connect_segments(vpoints_down: List[Point], vpoints_top: List[Point], direction: str,
                     all_points: List[Point], turn_idx, amp, freq) -> Tuple[List[Point], int, List[Point]]:
    down_x, down_y = _coords(vpoints_down)
    top_x, top_y = _coords(vpoints_top)
    turn = all_points[turn_idx]
    path, class_num, keypoints = _ps.connect_segments(
        down_x, down_y, top_x, top_y, direction == "left", int(turn.x), int(turn.y), len(amp), len(freq))
    pool = list(vpoints_down) + list(vpoints_top)
    return _materialize(path, pool), class_num, _materialize(keypoints, pool)


def clusterpeak(original_points, amp, freq, iq_amp_ori, q):
    original_points.sort(key=lambda p: p.x)
    if (process_downward, process_upward, connect_segments) == _OWN_STEPS:
        xs, ys = _coords(original_points)
        class_num, keypoints, cols = _ps.cluster_points(xs, ys, len(amp), len(freq))
        _write_columns(original_points, ys, cols)
        return class_num, _materialize(keypoints, original_points)
    # A replaced step is called as it stands in the module.
    vpoints_down, direction, turn_idx = process_downward(original_points)
    vpoints_top = []
    if direction and turn_idx != -1:
        down_last_y = vpoints_down[-1].y if vpoints_down else 0
        vpoints_top = process_upward(original_points, direction, down_last_y)
    if vpoints_down and not vpoints_top:
        return 1, [vpoints_down[-1], vpoints_down[0]]
    if vpoints_down and vpoints_top:
        _, class_num, keypoints = connect_segments(
            vpoints_down, vpoints_top, direction, original_points, turn_idx, amp, freq)
        return class_num, keypoints
    return 5, []


_OWN_STEPS = (process_downward, process_upward, connect_segments)


def _power_rows(matrix, powers, what):
    """Power rows (P x F, contiguous) of an F x P map; column j is power j."""
    m = np.asarray(matrix, dtype=np.float64)
    if m.ndim != 2:
        raise ValueError(f"the {what} map must be two-dimensional, got shape {m.shape}")
    if m.shape[1] < powers:
        raise IndexError(f"index {m.shape[1]} is out of bounds for axis 1 with size {m.shape[1]}")
    return np.ascontiguousarray(m[:, :powers].T)


class ShiftDetector:
    # The per-row steps; when a subclass replaces none of them the whole
    # search over the rows is one call into the core.
    _row_steps = ("remove_continuous_edges_xyz_vectorized", "smooth_data", "normalize_data")

    def __init__(self, freq, amp, iq_avg_amp, iq_avg_phy, q):
        self.freq = freq
        self.amp = amp
        self.iq_avg_amp = iq_avg_amp
        self.iq_avg_phy = iq_avg_phy
        self.q = q

    def smooth_data(self, y: np.ndarray, smooth_window: int = 3) -> np.ndarray:
        return _ps.smooth(_f64(y))

    def remove_continuous_edges_xyz_vectorized(self, x, y, z, threshold_ratio=0):
        if not len(x) == len(y) == len(z):
            raise ValueError(f"x, y and z must have the same length, got {len(x)}, {len(y)} and {len(z)}")
        if len(x) <= 1:
            return 0, x, y, z
        start, stop = _ps.trim_edges(_f64(y), threshold_ratio)
        return int(start), x[start:stop], y[start:stop], z[start:stop]

    def normalize_data(self, y):
        return _signal.minmax_normalize(_f64(y))

    def detect_shift(self):
        powers = len(self.amp)
        rows, cols, peak_conf = [], [], []
        if powers:
            amp_rows = _power_rows(self.iq_avg_amp, powers, "magnitude")
            phase_rows = _power_rows(self.iq_avg_phy, powers, "phase")
            cls = type(self)
            if all(getattr(cls, n) is getattr(ShiftDetector, n) for n in self._row_steps):
                rows, cols, peak_conf = _ps.detect_dips(_f64(self.freq), amp_rows, phase_rows)
            else:
                rows, cols, peak_conf = self._detect_stepwise(amp_rows, _ps.prepare_phase(phase_rows))
        points = [Point(r, c) for r, c in zip(rows, cols)]
        class_num, keypoints = clusterpeak(points, self.amp, self.freq, self.iq_avg_amp, self.q)
        keypoints_ori = [[float(self.freq[kp.y]), float(self.amp[kp.x])] for kp in keypoints]
        conf = _signal.mean(np.asarray(peak_conf, dtype=np.float64)) if peak_conf else -1
        return class_num, keypoints_ori, conf

    def _detect_stepwise(self, amp_rows, phase_rows):
        rows, cols, confs = [], [], []
        for j in range(len(amp_rows)):
            offset, freqs, amps, phases = self.remove_continuous_edges_xyz_vectorized(
                self.freq, amp_rows[j], phase_rows[j])
            s21_amp = self.smooth_data(amps)
            s21_phy = phases
            if len(s21_amp) < 3:
                continue
            idx = _ps.dip_candidate(_f64(s21_amp))
            if idx < 0:
                continue
            phi_cut = self.normalize_data(s21_phy[idx - 1:idx + 2])
            if len(phi_cut) < 2:
                continue
            x_cut = self.normalize_data(freqs[idx - 1:idx + 2])
            conf = _ps.score_dip(_f64(s21_amp), _f64(s21_phy), idx, _f64(phi_cut), _f64(x_cut))
            if conf is not None:
                rows.append(j)
                cols.append(idx + offset)
                confs.append(conf)
        return rows, cols, confs

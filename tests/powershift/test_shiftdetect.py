"""Row preparation, dip scoring, run tracing and line classification of the
power-shift tracker."""
import inspect

import numpy as np
import pytest
from scipy import signal

from tests.fixtures.powershift import BEND, JUMP, VERTICAL, power_sweep
from vantrel import _core
from vantrel.task.powershift import shiftdetect as sd
from vantrel.task.powershift.shiftdetect import Point, ShiftDetector

from . import reference as ref

PS = _core.powershift


def detector():
    return ShiftDetector(None, None, None, None, "Q")


def pts(columns, rows=None):
    rows = range(len(columns)) if rows is None else rows
    return [Point(r, c) for r, c in zip(rows, columns)]


def xy(points):
    return [(p.x, p.y) for p in points]


def test_point_equality_text_and_no_hash():
    assert Point(3, 17) == Point(3, 17) and not (Point(3, 17) != Point(3, 17))
    assert Point(3, 17) != Point(3, 18)
    assert Point(3, 17) != (3, 17) and not (Point(3, 17) == [3, 17])
    assert repr(Point(3, 17)) == str(Point(3, 17)) == "Point(x=3, y=17)"
    with pytest.raises(TypeError):
        hash(Point(0, 0))


def test_documentation_texts():
    assert sd.__doc__ is None
    docs = {sd.Point: "点类，包含行号(x)和列号(y)", sd.filter_points: "第一步：去掉行号是0或者1的点",
            sd.process_downward: "第二步：从最低行号开始向下处理\n返回：(vpoints_down, 转折方向, 转折点的索引)",
            sd.process_upward: "第三步：从最高行号开始向上处理", sd.connect_segments: None, sd.clusterpeak: None,
            ShiftDetector: None, ShiftDetector.detect_shift: None}
    assert {k: inspect.getdoc(k) for k in docs} == docs


@pytest.mark.parametrize("y, ratio, offset, kept", [
    ([5, 5, 5, 3, 2, 7, 7], 0, 3, [3, 2]),
    ([1, 2, 3], 0, 0, [1, 2, 3]),
    ([4, 4, 4, 4], 0, 3, [4]),
    ([9], 0, 0, [9]),
    ([], 0, 0, []),
    ([1, 1, 1, 1, 2, 3, 4, 5, 6, 7], 0.5, 0, [1, 1, 1, 1, 2, 3, 4, 5, 6, 7]),  # run of 4 stays
    ([1, 1, 1, 1, 1, 1, 2, 3, 4, 5], 0.5, 6, [2, 3, 4, 5]),  # run of 6 goes
    ([1, np.nan, np.nan, 2], 0, 0, [1, np.nan, np.nan, 2]),  # NaN never makes a run
    ([np.inf, np.inf, 1, 2, -np.inf, -np.inf], 0, 0, [np.inf, np.inf, 1, 2, -np.inf, -np.inf]),  # nor do infinities
])
def test_trim_cuts_flat_end_runs(y, ratio, offset, kept):
    y = np.array(y, dtype=float)
    x, z = np.arange(len(y)) * 10.0, -y
    got = detector().remove_continuous_edges_xyz_vectorized(x, y, z, ratio)
    assert got[0] == offset
    np.testing.assert_array_equal(got[2], kept)
    np.testing.assert_array_equal(got[1], x[offset:offset + len(kept)])
    np.testing.assert_array_equal(got[3], -np.array(kept))
    with np.errstate(invalid="ignore"):
        want = ref.trim(x, y, z, ratio)
    assert want[0] == offset and np.array_equal(want[2], got[2], equal_nan=True)


def test_trim_rejects_rows_of_different_lengths_and_a_ratio_that_is_no_number():
    with pytest.raises(ValueError, match="same length"):
        detector().remove_continuous_edges_xyz_vectorized(np.arange(3), np.arange(4), np.arange(3))
    with pytest.raises(ValueError, match="NaN"):
        detector().remove_continuous_edges_xyz_vectorized(np.arange(3), np.arange(3), np.arange(3), np.nan)


@pytest.mark.parametrize("n", [1, 2, 15, 16, 17, 121])
def test_smoothing_matches_scipy_and_keeps_the_length(n):
    y = np.random.default_rng(n).normal(size=n)
    got = detector().smooth_data(y)
    assert got.shape == (n,)
    np.testing.assert_allclose(got, ref.smooth(y), rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(detector().smooth_data(np.full(n, 2.5)), 2.5, rtol=1e-12)
    with pytest.raises(IndexError):
        detector().smooth_data(np.array([]))


def test_normalisation():
    np.testing.assert_array_equal(detector().normalize_data(np.array([2, 4, 6])), [0, 0.5, 1])
    with np.errstate(invalid="ignore"):
        assert np.isnan(detector().normalize_data(np.array([3.0, 3.0]))).all()
    with pytest.raises(ValueError):
        detector().normalize_data(np.array([]))


@pytest.mark.parametrize("amp, phase, want", [
    # Monotone phase through the dip: the whole step counts, angle -45 degrees.
    ([30, 0, 30], [1, 0, -1], 0.9990889 ** 2 * np.exp(-(45.0**2) / 5000)),
    # An amplitude range of exactly 10 is not enough.
    ([10, 0, 10], [1, 0, -1], None),
    # Three equal phases in the window: the runs beyond it carry the height and
    # the undefined slope scores as a flat one.
    ([30, 20, 0, 20, 30], [2, 0, 0, 0, 2], 0.9990889 ** 2 * np.exp(-(90.0**2) / 5000)),
    # A phase step under half of the row's range refuses the dip.
    ([30, 0, 30, 30, 30], [0.2, 0, 0.1, 0.05, 5], None),
])
def test_dip_score(amp, phase, want):
    amp, phase = np.array(amp, float), np.array(phase, float)
    idx = int(np.argmin(amp))
    phi_cut = sd._signal.minmax_normalize(phase[idx - 1:idx + 2])
    x_cut = np.array([0, 0.5, 1.0])
    with np.errstate(invalid="ignore"):
        got = PS.score_dip(amp, phase, idx, phi_cut, x_cut)
    if want is None:
        assert got is None
    else:
        assert got == pytest.approx(want, rel=1e-6)


@pytest.mark.parametrize("columns, run, changed, direction, turn", [
    ([], [], {}, None, -1),
    ([7], [7], {}, None, -1),
    ([10, 10, 10, 12, 10, 10], [10] * 6, {}, None, -1),
    ([10] * 5 + [12] * 5, [10] * 10, {i: 10 for i in range(5, 10)}, None, -1),
    ([10, 10, 12, 12, 12], [12] * 5, {0: 12, 1: 12}, None, -1),
    ([10] * 5 + [12, 12, 14, 14, 14], [10] * 5, {}, "right", 5),
    ([10] * 5 + [12, 12, 8, 8, 8], [10] * 5, {}, "left", 5),
    ([10] * 5 + [12, 12, 11, 11], [10] * 5, {}, "right", 5),
    ([10] * 5 + [8, 8, 12, 12], [10] * 5, {}, "right", 5),
])
def test_process_downward(columns, run, changed, direction, turn):
    points = pts(columns)
    down, got_direction, got_turn = sd.process_downward(points)
    assert [p.y for p in down] == run and [p.x for p in down] == list(range(len(run)))
    assert (got_direction, got_turn) == (direction, turn)
    assert [p.y for p in points] == [changed.get(i, c) for i, c in enumerate(columns)]


def test_repaired_excursion_gets_a_new_point_and_the_input_keeps_its_column():
    points = pts([10, 10, 10, 12, 10, 10])
    down, _, _ = sd.process_downward(points)
    assert down[3] == Point(3, 10) and down[3] is not points[3] and points[3].y == 12
    assert all(down[i] is points[i] for i in (0, 1, 2, 4, 5))


@pytest.mark.parametrize("columns, want", [
    ([], []),
    ([7], [(0, 7)]),
    ([10] * 5 + [12, 12, 14, 14, 14], [(9, 14), (8, 14), (7, 14)]),
    ([10, 10, 12, 14, 12, 12], [(5, 12), (4, 12), (3, 12), (2, 12)]),
])
def test_process_upward(columns, want):
    points = pts(columns)
    top = sd.process_upward(points, "right", 10)
    assert xy(top) == want
    assert [p.y for p in points] == columns


F30 = np.zeros(30)


@pytest.mark.parametrize("points, powers, freqs, cls, keys", [
    ([], 10, 30, 5, []),
    ([(0, 7)], 1, 30, 1, [(0, 7), (0, 7)]),
    ([(r, 10) for r in range(4)], 4, 30, 1, [(3, 10), (0, 10)]),
    (list(enumerate([10] * 5 + [12, 12, 14, 14, 14])), 10, 30, 2, [(9, 14), (7, 14), (4, 10), (0, 10)]),
    (list(enumerate([10] * 5 + [12, 12, 8, 8, 8])), 10, 30, 2, [(9, 8), (7, 8), (4, 10), (0, 10)]),
    (list(enumerate([10] * 5 + [12, 12, 13, 13, 9])), 10, 30, 3, [(9, 20), (4, 10), (0, 10)]),
    (list(enumerate([10] * 5 + [12, 12, 13, 13, 9])), 10, 15, 3, [(6, 14), (4, 10), (0, 10)]),
    (list(enumerate([10] * 5 + [12, 12, 13, 13, 9])), 14, 30, 3, [(13, 28), (4, 10), (0, 10)]),
    (list(enumerate([10] * 5 + [12, 12, 14, 14, 10, 10, 10, 10])), 13, 30, 3, [(12, 26), (4, 10), (0, 10)]),
    ([(r, 10) for r in range(5)] + [(6, 11), (7, 11), (8, 13), (9, 13), (10, 9)], 14, 30, 3,
     [(13, 14), (4, 10), (0, 10)]),  # rounding half to even along slope 0.5
    (list(enumerate([10] * 5 + [13, 13, 14, 14, 9])), 10, 13, 3, [(4, 10), (4, 10), (0, 10)]),
])
def test_clusterpeak_classes(points, powers, freqs, cls, keys):
    plist = [Point(x, y) for x, y in points]
    got_cls, got_keys = sd.clusterpeak(plist, np.zeros(powers), np.zeros(freqs), None, "Q")
    assert (got_cls, xy(got_keys)) == (cls, keys)


def test_clusterpeak_sorts_and_merges_the_callers_points_in_place():
    plist = [Point(2, 5), Point(0, 7), Point(1, 7), Point(0, 9)]
    keep = list(plist)
    cls, keys = sd.clusterpeak(plist, np.zeros(3), F30, None, "Q")
    assert xy(plist) == [(0, 7), (0, 9), (1, 7), (2, 7)]
    assert cls == 1 and xy(keys) == [(2, 7), (0, 7)]
    assert keys[0] is keep[0] and keys[1] is keep[1]


def test_class_two_extension_and_key_points_share_the_callers_points():
    plist = pts([10] * 5 + [12, 12, 14, 14, 14])
    path, cls, keys = sd.connect_segments(plist[:5], plist[7:][::-1], "right", plist, 5, F30[:10], F30)
    assert cls == 2 and xy(path) == xy(plist[:5] + plist[7:])
    assert [k is p for k, p in zip(keys, (plist[9], plist[7], plist[4], plist[0]))] == [True] * 4


def test_replaced_tracing_step_is_used(monkeypatch):
    seen = []
    own = sd.process_upward

    def traced(points, direction, down_last_y):
        seen.append(direction)
        return own(points, direction, down_last_y)

    monkeypatch.setattr(sd, "process_upward", traced)
    plist = pts([10] * 5 + [12, 12, 14, 14, 14])
    cls, keys = sd.clusterpeak(plist, F30[:10], F30, None, "Q")
    assert seen == ["right"] and cls == 2 and xy(keys) == [(9, 14), (7, 14), (4, 10), (0, 10)]
    assert sd.filter_points(pts([1, 2, 3, 4], rows=[0, 1, 2, 5])) == [Point(2, 3), Point(5, 4)]


def sweeps():
    nan_phase = power_sweep(JUMP, seed=3)
    nan_phase.iq[5, 40] = np.nan
    noisy = power_sweep(VERTICAL, noise=0.005, seed=4)
    # Infinite samples at the top end of some rows: they are no flat run, so
    # those rows smooth to NaN and give no dip.
    inf_edge = power_sweep(JUMP, seed=5)
    inf_edge.iq[::3, -2:] = np.inf
    return [power_sweep(VERTICAL), power_sweep(JUMP, seed=1), power_sweep(BEND, seed=2), nan_phase, noisy,
            inf_edge]


@pytest.mark.parametrize("k", range(6))
def test_dip_search_matches_the_numpy_scipy_transcription(k):
    s = sweeps()[k]
    m = s.iq.T
    with np.errstate(invalid="ignore"):
        rows, cols, confs = ref.detect_dips(s.freq, s.amp, np.abs(m), np.angle(m))
    got = PS.detect_dips(s.freq, np.ascontiguousarray(np.abs(s.iq)), np.ascontiguousarray(np.angle(s.iq)))
    assert len(rows) >= 15
    assert (got[0], got[1]) == (rows, cols)
    np.testing.assert_allclose(got[2], confs, rtol=1e-9)


class Stepwise(ShiftDetector):
    def smooth_data(self, y, smooth_window=3):
        return super().smooth_data(y, smooth_window)


def test_subclass_steps_are_called_and_give_the_same_result():
    for s in sweeps():
        m = s.iq.T
        args = (s.freq, s.amp, np.abs(m), np.angle(m), "Q")
        assert Stepwise(*args).detect_shift() == ShiftDetector(*args).detect_shift()

    class Flat(ShiftDetector):
        def smooth_data(self, y, smooth_window=3):
            return np.full(len(y), 1.0)  # no dip survives a flat row

    assert Flat(*args).detect_shift() == (5, [], -1)


def test_detect_shift_edges():
    s = power_sweep(VERTICAL)
    m = s.iq.T
    # No power values: nothing is read from the maps.
    assert ShiftDetector(s.freq, [], None, None, "Q").detect_shift() == (5, [], -1)
    with pytest.raises(IndexError, match="index 3 is out of bounds for axis 1 with size 3"):
        ShiftDetector(s.freq, s.amp, np.abs(m)[:, :3], np.angle(m), "Q").detect_shift()
    with pytest.raises(ValueError, match="frequencies"):
        ShiftDetector(s.freq[:-1], s.amp, np.abs(m), np.angle(m), "Q").detect_shift()
    with pytest.raises(IndexError):
        ShiftDetector(np.array([]), s.amp, np.zeros((0, 24)), np.zeros((0, 24)), "Q").detect_shift()
    cls, keys, conf = ShiftDetector(s.freq, s.amp, np.abs(m), np.angle(m), "Q").detect_shift()
    assert type(conf) is float and 0.15 < conf < 1
    assert keys == [[float(s.freq[60]), float(s.amp[-1])], [float(s.freq[60]), float(s.amp[0])]]

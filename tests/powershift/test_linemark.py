"""The image-based line detector: filter, point search, line extraction
(OpenCV's Python module as oracle), classification, key points, confidence."""
import numpy as np
import pytest

from tests.fixtures.linemaps import SHAPES, X, Y, line_map
from vantrel.task.powershift.linemark import LineDetector

from . import line_reference as ref

D = LineDetector()


def test_gaussian_kernel():
    k4 = D.gaussian_kernel(4, 1.0)
    w = np.exp(-np.array([-2, -2 / 3, 2 / 3, 2]) ** 2 / 2)
    np.testing.assert_allclose(k4, w / w.sum(), rtol=1e-15)
    np.testing.assert_allclose(D.gaussian_kernel(7, 1.5), ref.gaussian_kernel(7, 1.5), rtol=1e-15)
    assert list(D.gaussian_kernel(1, 2.0)) == [1.0] and len(D.gaussian_kernel(0, 1.0)) == 0
    with np.errstate(invalid="ignore", divide="ignore"):
        assert np.isnan(D.gaussian_kernel(3, 0.0)).all()


@pytest.mark.parametrize("shape, size, sigma, dtype", [
    ((5, 12), 7, 1.5, np.float32),
    ((3, 9), 4, 1.0, np.float64),  # an even size is raised to the next odd one
    ((4, 3), 7, 1.5, np.float32),  # fewer columns than the kernel: cut on both sides
    ((2, 1), 3, 1.0, np.float64),
    ((3, 40), 11, 2.0, np.float32),  # a kernel long enough for blocked summation
])
def test_row_filter_matches_the_loop_transcription(shape, size, sigma, dtype):
    data = np.random.default_rng(size).normal(size=shape).astype(dtype)
    got = D.apply_horizontal_gaussian_filter(data, size, sigma)
    assert got.dtype == dtype and got.shape == shape
    np.testing.assert_array_equal(got, ref.row_filter(data, size, sigma))


def test_row_filter_edges_types_and_errors():
    d = np.arange(12, dtype=float)[None, :] ** 2
    k = ref.gaussian_kernel(7, 1.5)
    got = D.apply_horizontal_gaussian_filter(d, 7, 1.5)
    assert got[0, 0] == pytest.approx(np.dot(d[0, [0, 1, 2, 3, 3, 3, 3]], k), rel=1e-15)
    assert got[0, -1] == pytest.approx(np.dot(d[0, [8, 8, 8, 8, 9, 10, 11]], k), rel=1e-15)
    np.testing.assert_array_equal(D.apply_horizontal_gaussian_filter(np.full((2, 6), 4.0)), 4.0)
    np.testing.assert_array_equal(D.apply_horizontal_gaussian_filter(d, 4, 1.0),
                                  D.apply_horizontal_gaussian_filter(d, 5, 1.0))
    ints = D.apply_horizontal_gaussian_filter(np.array([[0, 10, 0, 10, 0]]), 3, 1.0)
    assert ints.dtype == np.array([1]).dtype
    np.testing.assert_array_equal(ints, ref.row_filter(np.array([[0, 10, 0, 10, 0]]), 3, 1.0))
    with pytest.raises(ValueError):
        D.apply_horizontal_gaussian_filter(np.zeros((2, 2, 2)))


@pytest.mark.parametrize("target, cands, whites, attempts, want", [
    (5.0, [(4.0, 0), (6.0, 0)], [(6.0, 1)], 10, 6.0),       # tie: 4 tried first, has no white
    (5.0, [(4.0, 0), (6.0, 0)], [(9.0, 1), (1.0, 1)], 10, 9.0),  # none white: nearest white, first on ties
    (5.0, [(5.0, 0)], [(5.0000005, 1), (5.2, 0)], 10, 5.0),  # within 1e-6: the candidate's own value
    (5.0, [(5.0, 0)], [(5.0, 1), (7.0, 0)], 0, 5.0),         # no attempt: the nearest white
    (5.0, [(4.9, 0), (5.0, 0)], [(4.9, 1)], -1, 4.8999999999999995 + 1e-16),  # drop the last of the order
    (5.0, [], [(1.0, 1)], 10, None),
    (5.0, [(1.0, 1)], [], 10, None),
])
def test_find_closest_valid_x(target, cands, whites, attempts, want):
    got = D.find_closest_valid_x(target, cands, whites, attempts)
    assert got == (want if want is None else pytest.approx(want, abs=1e-12))
    if cands and whites:
        assert got == pytest.approx(ref.closest_valid_x(target, cands, whites, attempts), abs=1e-12)


def maps():
    yield from (line_map(f, seed=i) for i, f in enumerate(SHAPES.values()))
    yield np.random.default_rng(9).normal(size=(40, 50))  # many small candidates
    yield line_map(SHAPES["class3"], noise=0.1, seed=3)


@pytest.mark.parametrize("k", range(7))
def test_line_search_matches_numpy_and_opencv(k):
    value = list(maps())[k]
    x, y = X[:value.shape[1]], Y[:value.shape[0]]
    got = D.detect_lines(x, y, value, "Q")
    want = ref.detect_lines(x, y, value)
    np.testing.assert_array_equal(got[1], want[1])
    np.testing.assert_array_equal(got[2], want[2])
    assert got[4] == want[4] and got[0] == want[0]
    if want[3] is None:
        assert got[3] is None
    else:
        assert list(got[3]) == list(want[3])
        for key in want[3]:
            if isinstance(want[3][key], float):
                assert got[3][key] == pytest.approx(want[3][key], rel=1e-12), key
            elif key != "x":
                assert got[3][key] == want[3][key], key
        assert got[3]["x"] is x


def test_line_search_edges():
    flat = D.detect_lines(X, Y, np.full((60, 100), 3.0), "Q")
    assert flat[0] == [] and flat[3] is None and flat[4] == []
    assert flat[2].dtype == np.float32 and not flat[2].any() and not flat[1].any()
    # A line that stands still in one column outlines a rectangle: no
    # candidate, though its pixels are marked.
    still = D.detect_lines(X, Y, line_map(SHAPES["class1"], wobble=0, noise=0), "Q")
    assert still[0] == [] and still[3] is None and len(still[4]) > 0
    # Columns beyond the x axis take part in the image but give no points.
    value = line_map(SHAPES["class1"])
    short = D.detect_lines(X[:60], Y, value, "Q")
    assert all(p[0] <= X[59] for p in short[4])
    with pytest.raises(ValueError):
        D.detect_lines(X, Y, np.zeros((0, 5)), "Q")
    with pytest.raises(ValueError):
        D.detect_lines(X, Y, np.zeros(5), "Q")


class Nearest(LineDetector):
    calls = 0

    def find_closest_valid_x(self, target_x, candidate_points, white_regions, max_attempts=10):
        Nearest.calls += 1
        return super().find_closest_valid_x(target_x, candidate_points, white_regions, max_attempts)


def test_a_redefined_end_search_is_called():
    value = line_map(SHAPES["class2"])
    got = Nearest().detect_lines(X, Y, value, "Q")
    assert Nearest.calls >= 1
    assert got[3] == D.detect_lines(X, Y, value, "Q")[3]


@pytest.mark.parametrize("name, cls", [(n, n) for n in SHAPES])
def test_each_shape_class_end_to_end(name, cls):
    lines, _, _, record, _ = D.detect_lines(X, Y, line_map(SHAPES[name]), "Q")
    got_cls, message = D.classify_image(X, record)
    assert got_cls == cls, message
    keys = D.select_special_points(got_cls, record, lines)
    assert len(keys) == {"class1": 2, "class2": 4, "class3": 3, "class4": 2, "class5": 0}[cls]
    conf = D.calculate_confidence(keys, lines)
    assert (conf > 0.9) if keys else conf == 0.0


def rec(lo, hi, lo_y, hi_y, **extra):
    r = {"y_min": 0, "y_max": 100, "adjusted_x_minavg": lo, "adjusted_x_maxavg": hi,
         "x_minavg_white_points": [(lo, v) for v in lo_y], "x_maxavg_white_points": [(hi, v) for v in hi_y]}
    r.update(extra)
    return r


X10 = np.linspace(0, 10, 11)


@pytest.mark.parametrize("record, want", [
    (None, ("class5", "无有效x均值结果，默认分类为class5")),
    ({}, ("class5", "无有效x均值结果，默认分类为class5")),
    (rec(4.0, None, [], []), ("class5", "x_minavg或x_maxavg无法调整到白色区域内")),
    ({"adjusted_x_maxavg": 4.0}, ("class5", "x_minavg或x_maxavg无法调整到白色区域内")),
    (rec(2.0, 2.5, [0], [0]),
     ("class5", "x_minavg不在中间20%区域（3.00-7.00）或x_maxavg比x_minavg靠右很多: 0.50 > 1.50")),
    (rec(5.0, 5.4, [0], [0]), ("class1", "x_minavg（5.00）与x_maxavg（5.40）相差较小: 0.40 < 0.50，判定为垂直于x轴")),
    (rec(4.0, 5.0, [0, 30], [60, 100]),
     ("class2", "底部垂直占比30%和顶部垂直占比40% 均超过30%，判定为两端都有垂直部分")),
    (rec(4.0, 5.0, [0, 30], [60, 80]), ("class3", "仅底部垂直占比30%超过30%，判定为底部垂直倾斜向上")),
    (rec(4.0, 5.0, [0, 20], [60, 100]), ("class4", "底部垂直占比20% < 30%，判定为整体倾斜向上")),
    (rec(4.0, 5.0, [0, 30], [60, 100], y_max=0), ("class4", "底部垂直占比0% < 30%，判定为整体倾斜向上")),
])
def test_classify_image(record, want):
    assert D.classify_image(X10, record) == want


@pytest.mark.parametrize("lo, hi, cls", [
    (3.0, 4.0, "class4"), (7.0, 7.5, "class4"), (5.0, 6.5, "class4"),  # band ends and 1.5 are inside
    (5.0, 5.5, "class4"), (5.5, 5.0, "class4"),  # a difference of exactly 0.5 is not vertical
    (5.0, 3.0, "class4"), (2.99, 3.5, "class5"), (5.0, 6.51, "class5"),
])
def test_classify_image_bounds(lo, hi, cls):
    assert D.classify_image(X10, rec(lo, hi, [0], [0]))[0] == cls


def test_classify_image_without_the_line_extent():
    r = rec(4.0, 5.0, [10], [60])
    del r["y_min"], r["y_max"]
    # Extent from the two white points together (50); one point per end has length 0.
    assert D.classify_image(X10, r)[0] == "class4"
    r = rec(4.0, 5.0, [10, 40], [60])
    del r["y_max"]
    assert D.classify_image(X10, r) == ("class3", "仅底部垂直占比60%超过30%，判定为底部垂直倾斜向上")
    with pytest.raises(KeyError):
        D.classify_image(X10, {"adjusted_x_minavg": 4.0, "adjusted_x_maxavg": 5.0})


LINE = [[(4.0, 0), (4.0, 20), (4.0, 35), (5.0, 70), (5.0, 90), (5.0, 100)]]


@pytest.mark.parametrize("name, record, lines, want", [
    ("class1", {"adjusted_x_minavg": 4.0, "y_max": 100}, LINE, [[4.0, 0], [4.0, 100]]),
    ("class1", {"adjusted_x_minavg": 4.0}, LINE, [[4.0, 0]]),
    ("class2", {"adjusted_x_minavg": 4.0, "adjusted_x_maxavg": 5.0, "y_max": 100}, LINE,
     [[4.0, 0], [4.0, 35], [5.0, 100], [5.0, 70]]),
    ("class2", {"adjusted_x_minavg": 6.0, "adjusted_x_maxavg": 2.0, "y_max": 100}, LINE, [[2.0, 100], [6.0, 0]]),
    ("class2", {"adjusted_x_minavg": 4.0, "adjusted_x_maxavg": 9.0, "y_max": 100}, [[(4.0, 0)]],
     [[4.0, 0], [9.0, 100]]),
    ("class3", {"adjusted_x_minavg": 4.0, "adjusted_x_maxavg": 5.0, "y_max": 100}, LINE,
     [[4.0, 0], [4.0, 35], [5.0, 100]]),
    ("class4", {"adjusted_x_minavg": 4.0, "adjusted_x_maxavg": 5.0, "y_max": 100}, LINE, [[4.0, 0], [5.0, 100]]),
    ("class3", {"adjusted_x_minavg": 4.0, "adjusted_x_maxavg": None}, LINE, []),
    ("class5", {"adjusted_x_minavg": 4.0, "adjusted_x_maxavg": 5.0}, LINE, []),
    ("class1", {"adjusted_x_minavg": 4.0}, [], []),
    ("class1", None, LINE, []),
])
def test_select_special_points(name, record, lines, want):
    assert D.select_special_points(name, record, lines) == want


@pytest.mark.parametrize("keys, points, want", [
    ([[0, 0]], [(0, 0), (0, 10)], 0.0),
    ([[0, 0], [0, 10]], [], 0.0),
    ([[0, 0], [0, 10]], [(0, 0), (0, 10), (10, 0)], 0.7643),
    # Each point is measured to its nearest segment of the polyline.
    ([[0, 0], [0, 5], [0, 10]], [(0, 0), (0, 10)], 1.0),
    ([[0, 0], [0, 5], [0, 10]], [(3, 2), (0, 10)], round(1 - 1.5 / np.hypot(3, 8), 4)),
    ([[0, 0], [10, 0]], [(0, 0), (10, 10)], 0.6464),
    ([[0, 0], [0, 10], [0, 10]], [(0, 0), (0, 10), (10, 0)], 0.7643),
    ([[3, 3], [3, 3]], [(0, 0), (0, 10)], 1.0),
    ([[0, 0], [5, 5]], [(2, 2), (2, 2)], 1.0),
    ([[100, 0], [100, 10]], [(0, 0), (0, 10)], 0.0),
])
def test_calculate_confidence(keys, points, want):
    got = D.calculate_confidence(keys, [points] if points else [])
    assert got == want and type(got) is float

"""Unwrap, detrend, gradient, peaks, moving average and reductions against
their NumPy/SciPy counterparts on generated inputs."""
import numpy as np
import pytest
from scipy import signal

from vantrel._core import signal as sig

LENGTHS = [0, 1, 2, 3, 4, 7, 8, 15, 16, 17, 100, 129, 1001]


def generated(n, seed):
    """Random walks, plateaus (rounded values) and wide jumps, in turn."""
    rng = np.random.default_rng(seed)
    kind = seed % 3
    if kind == 0:
        return rng.normal(size=n).cumsum()
    if kind == 1:
        return np.round(rng.normal(size=n) * 2.0) / 2.0
    return rng.uniform(-12.0, 12.0, size=n)


CASES = [(n, s) for n in LENGTHS for s in range(6)]


@pytest.mark.parametrize("n,seed", CASES)
def test_unwrap_matches_numpy(n, seed):
    p = generated(n, seed)
    np.testing.assert_allclose(sig.unwrap(p), np.unwrap(p), rtol=1e-12, atol=1e-12)


def test_unwrap_boundary_and_nan():
    # Steps of exactly +-pi, and a sample that is not finite.
    p = np.array([0.0, np.pi, 0.0, -np.pi, 2.5, -2.5, 3 * np.pi, 0.1])
    np.testing.assert_array_equal(sig.unwrap(p), np.unwrap(p))
    q = np.array([0.0, 3.0, np.nan, 1.0, -2.0])
    np.testing.assert_array_equal(sig.unwrap(q), np.unwrap(q))


@pytest.mark.parametrize("p", [[0.0, np.inf, 1.0, np.nan, 1.0], [-np.inf, -np.inf, -0.0, np.nan, -0.0],
                               [1.0, np.nan, np.inf, np.nan, 2.0, np.nan]])
def test_unwrap_nan_bits_after_a_correction_gone_nan(p):
    # An infinite step leaves the running correction NaN (negative, as x86
    # makes it); a NaN sample after it keeps its own NaN, as NumPy adds them.
    p = np.array(p)
    with np.errstate(invalid="ignore"):
        want = np.unwrap(p)
    assert sig.unwrap(p).view(np.uint64).tolist() == want.view(np.uint64).tolist()


@pytest.mark.parametrize("n,seed", CASES)
def test_detrend_matches_scipy(n, seed):
    x = generated(n, seed) + 1e3 * np.arange(n) - 5e4
    scale = max(1.0, np.max(np.abs(x))) if n else 1.0
    for kind in ("linear", "constant"):
        if n == 0:
            assert sig.detrend(x, kind).size == 0
            continue
        np.testing.assert_allclose(sig.detrend(x, kind), signal.detrend(x, type=kind), rtol=0,
                                   atol=1e-10 * scale)


def test_detrend_non_finite_gives_nan():
    x = np.arange(10.0)
    x[3] = np.inf
    assert np.isnan(sig.detrend(x)).all()


@pytest.mark.parametrize("n,seed", [c for c in CASES if c[0] >= 2])
def test_gradient_and_curvature_match_numpy(n, seed):
    v = generated(n, seed)
    np.testing.assert_array_equal(sig.gradient(v), np.gradient(v))
    dy = np.gradient(v)
    want = np.abs(np.gradient(dy)) / (1 + dy**2) ** 1.5
    np.testing.assert_allclose(sig.curvature(v), want, rtol=1e-12, atol=0)


@pytest.mark.parametrize("n", [0, 1])
def test_gradient_needs_two_samples(n):
    with pytest.raises(ValueError, match="at least \\(edge_order \\+ 1\\)"):
        sig.gradient(np.zeros(n))


@pytest.mark.parametrize("n,seed", CASES)
def test_find_peaks_matches_scipy(n, seed):
    x = generated(n, seed)
    if seed % 2 and n > 3:
        x[n // 3] = np.nan  # NaN never compares, on either side
    np.testing.assert_array_equal(sig.local_maxima(x), signal.find_peaks(x)[0])
    peaks = signal.find_peaks(x)[0]
    if peaks.size:
        np.testing.assert_array_equal(sig.peak_prominences(x, peaks), signal.peak_prominences(x, peaks)[0])
    threshold = np.nanstd(x) / 10 if n else 0.0
    for prom in (threshold, 0.0, 1.0, np.nan):
        np.testing.assert_array_equal(
            sig.find_peaks(x, prom), signal.find_peaks(x, prominence=prom)[0] if prom == prom else [])


def tie_and_plateau_signals():
    """Equal heights, flat tops and flat ends, infinities, signed zeros and a
    NaN, then random runs of a few levels (many ties) and rounded walks."""
    fixed = [
        [0, 2, 2, 0, 2, 2, 0],  # equal flat tops
        [3, 3, 1, 2, 1, 3, 3],  # flat ends above the peak
        [1, 3, 1, 3, 1, 3, 1],  # equal heights: each walk passes its twins
        [0, 1, 0, 2, 0, 1, 0, 2, 0],
        [0, 2, 0, 2, 2, 0, 1, 0],  # a twin of equal height with a flat top
        [np.inf, 0, 1, 0, np.inf],
        [0, np.inf, 0, 5, -np.inf, 5, 0],
        [-0.0, 1, 0.0, 1, -0.0],
        [0, 2, 1, np.nan, 1, 3, 0, 2, 0],
        [5, 4, 3, 4, 5],  # no peak
        [1, 2, 3, 3, 3],  # a rise into a flat end is no peak
    ]
    rng = np.random.default_rng(11)
    out = [np.array(v, dtype=float) for v in fixed]
    for k in range(40):
        n = int(rng.integers(3, 300))
        out.append(rng.integers(0, 2 + k % 4, size=n).astype(float))
        out.append(np.round(rng.normal(size=n).cumsum()))
    return out


@pytest.mark.parametrize("x", tie_and_plateau_signals())
def test_find_peaks_keeps_what_scipy_keeps_at_each_exact_prominence(x):
    # Each prominence SciPy finds, used as the threshold, keeps or drops that
    # peak by equality: a prominence one ulp off on our side shows here.
    peaks = signal.find_peaks(x)[0]
    proms = signal.peak_prominences(x, peaks)[0] if peaks.size else []
    for threshold in [*np.unique(proms), 0.0, np.inf]:
        np.testing.assert_array_equal(sig.find_peaks(x, float(threshold)),
                                      signal.find_peaks(x, prominence=threshold)[0])


@pytest.mark.parametrize(
    "x,want",
    [
        ([3, 1, 2], [1]),  # a single dip
        ([2, 1, 2, 1, 2], [1, 3]),
        ([3, 1, 2, 0, 5], [1, 3]),
        ([3, 1, 1, 3], []),  # a flat bottom is not strict
        ([3, 1, 1, 2], []),
        ([1, 2], []),
        ([], []),
        ([0, 1, 2, 3], []),  # monotonic
        ([1, 0, np.nan, 0, 1], []),  # NaN compares false
    ],
)
def test_strict_local_minima(x, want):
    assert sig.strict_local_minima(np.asarray(x, dtype=float)) == want


@pytest.mark.parametrize("window", [1, 2, 3, 4, 5, 6])
@pytest.mark.parametrize("n", [1, 2, 3, 10, 101])
def test_moving_average_matches_pad_and_convolve(window, n):
    x = generated(n, n + window)
    want = x
    for _ in range(3):
        want = np.convolve(np.pad(want, window // 2, mode="reflect"), np.ones(window) / window, "valid")
    np.testing.assert_allclose(sig.moving_average_reflect(x, window, 3), want, rtol=1e-12, atol=1e-12)


def test_moving_average_three_passes_by_hand():
    np.testing.assert_allclose(sig.moving_average_reflect(np.array([0.0, 3.0, 0.0]), 3, 1), [2, 1, 2])
    np.testing.assert_allclose(sig.moving_average_reflect(np.array([0.0, 3.0, 0.0]), 3, 2), [4 / 3, 5 / 3, 4 / 3])
    np.testing.assert_allclose(sig.moving_average_reflect(np.array([0.0, 3.0, 0.0]), 3, 3),
                               [14 / 9, 13 / 9, 14 / 9])
    with pytest.raises(ValueError):
        sig.moving_average_reflect(np.array([]), 3, 1)


@pytest.mark.parametrize("n,seed", [c for c in CASES if c[0] >= 1])
def test_reductions_match_numpy(n, seed):
    x = generated(n, seed) * 1e3 + 7.0
    assert sig.population_std(x) == pytest.approx(np.std(x), rel=1e-12, abs=1e-12)
    with np.errstate(all="ignore"):
        np.testing.assert_allclose(sig.minmax_normalize(x), (x - x.min()) / (x.max() - x.min()), rtol=1e-12,
                                   equal_nan=True)
    if n >= 2:
        t = np.sort(np.random.default_rng(seed).uniform(0, 1, n))
        if np.ptp(t) > 0:
            assert sig.line_slope(t, x) == pytest.approx(np.polyfit(t, x, 1)[0], rel=1e-9, abs=1e-9)


def test_reduction_edge_cases():
    with pytest.raises(ValueError, match="zero-size array to reduction operation minimum"):
        sig.minmax_normalize(np.array([]))
    assert np.isnan(sig.minmax_normalize(np.array([2.0, 2.0]))).all()
    assert np.isnan(sig.minmax_normalize(np.array([1.0, np.nan, 3.0]))).all()
    # Of equal extremes the first is the one used, zeros of either sign too,
    # wherever in a long array they sit.
    for x, lo, hi in (([0.5, -0.0, 0.0, 1.0], -0.0, 1.0), ([0.5, 0.0, -0.0, 1.0], 0.0, 1.0),
                      ([1.0] * 13 + [0.0, -0.0] + [2.0] * 5, 0.0, 2.0),
                      ([1.0] * 9 + [-0.0] + [0.0] * 9 + [2.0], -0.0, 2.0)):
        x = np.array(x)
        assert sig.minmax_normalize(x).tobytes() == ((x - lo) / (hi - lo)).tobytes(), x
    # A line through non-finite values or over a single abscissa has no slope.
    assert np.isnan(sig.line_slope(np.array([0.0, 1.0, 2.0]), np.array([0.0, np.nan, 1.0])))
    assert np.isnan(sig.line_slope(np.array([1.0, 1.0]), np.array([0.0, 1.0])))
    assert np.isnan(sig.line_slope(np.array([1.0]), np.array([0.0])))

"""The spectrum searches and scoring against SciPy, NumPy and plain transcriptions."""
import numpy as np
import pytest
from scipy.signal import find_peaks

from vantrel import _core
from vantrel.task.spectrum.peakdetector import PeakDetector, _bounds

from . import reference


def _inputs():
    rng = np.random.default_rng(7)
    cases = [np.array([]), np.array([1.0]), np.array([1.0, 2.0]), np.array([0.0, 1, 0]),
             np.array([0.0, 1, 1, 0]), np.array([0.0, 1, 1, 1, 0, 2, 2, 0]), np.arange(9.0),
             np.array([0.0, 2, np.nan, 2, 0, 3, 0, 1, 0]), np.array([0.0, np.inf, 0, 1, -np.inf, 2, 2, 0, np.nan, 1, 0])]
    for n in (5, 17, 64, 301):
        cases.append(rng.standard_normal(n))
        cases.append(np.round(rng.standard_normal(n), 1))  # plateaus and ties
        cases.append(np.convolve(rng.standard_normal(n + 8), np.ones(9) / 9, mode="valid"))
    return cases


INPUTS = _inputs()


@pytest.mark.parametrize("prominence,width,rel_height", [
    (0.1, (0.1, None), 0.5), (None, None, 0.5), (0.5, None, 0.5), ((0.2, 1.0), (1.0, 4.0), 0.8),
    (None, 2.0, 1.0), (0.0, (0.1, None), 0.0), (None, 0.0, float("nan")),
    (np.array([0.2, 1.0]), None, 0.5)])
@pytest.mark.filterwarnings("ignore:some peaks have")  # the oracle's note on zero-width peaks
def test_find_peaks_matches_scipy(prominence, width, rel_height):
    for x in INPUTS:
        expected = find_peaks(x, prominence=prominence, width=width, rel_height=rel_height)[0]
        got = _core.signal.find_peaks(x, _bounds(prominence), _bounds(width), rel_height)
        np.testing.assert_array_equal(got, expected, err_msg=str(x))


def test_ampd_and_threshold_finder_match_transcriptions():
    det = PeakDetector("ampd")
    options = [dict(), dict(edge="falling"), dict(edge="both"), dict(edge=None), dict(edge="BOTH", mph=0.1),
               dict(mpd=3), dict(mpd=4, kpsh=True), dict(threshold=0.05), dict(valley=True, mph=-0.2),
               dict(edge="sideways"), dict(edge=""), dict(edge=False)]
    for x in INPUTS:
        np.testing.assert_array_equal(det._ampd(x), reference.ampd(x), err_msg=str(x))
        for opt in options:
            np.testing.assert_array_equal(det._teffin_holvik(x, **opt), reference.threshold_peaks(x, **opt),
                                          err_msg=f"{opt} {x}")


def test_percentile_matches_numpy():
    rng = np.random.default_rng(3)
    for n in (1, 2, 3, 10, 101):
        x = rng.standard_normal(n)
        for q in (0, 25, 50, 75, 95, 100):
            assert _core.signal.percentile(x, q) == np.percentile(x, q)


@pytest.mark.parametrize("peaks,x_descending", [
    ([], False), ([10], False), ([10, 40], False), ([10, 40], True), ([5, 20, 21, 60], False),
    ([3, 30, 50, 70, 90, 95], True), ([1, 2, 3], False)])
def test_width_confidence_matches_transcription(peaks, x_descending):
    rng = np.random.default_rng(len(peaks))
    amp = 0.05 * rng.standard_normal(100)
    for i, p in enumerate(peaks):
        amp += (1 + i) / (1 + ((np.arange(100) - p) / 2.0) ** 2)
    x = np.linspace(4, 6, 100)
    if x_descending:
        x = x[::-1].copy()
    conf, cuts = PeakDetector()._calculate_width_based_confidence(x, amp, np.array(peaks, dtype=int))
    ref_conf, ref_cuts = reference.width_confidence(x, amp, peaks)
    np.testing.assert_allclose(conf, ref_conf, rtol=1e-12, atol=1e-15)
    np.testing.assert_allclose(cuts, ref_cuts, rtol=1e-12)
    assert all(0 <= c <= 1 for c in conf) and all(w >= 0 for w in cuts)

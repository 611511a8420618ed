"""Spectrum peaks end to end on synthetic Lorentzian sweeps."""
import json

import numpy as np
import pytest
from scipy.ndimage import gaussian_filter

from tests.fixtures.spectroscopy import lorentz_spectrum, wrap
from vantrel.task.spectrum import SpectrumPeakPipeline
from vantrel.task.spectrum.peakdetector import PeakDetector

ROUTE = dict(algorithm="ampd", sigma=1, mph=0.05, mpd=2, threshold=0.01, edge="both")


@pytest.mark.parametrize("algorithm,options", [
    ("ampd", dict(sigma=1)), ("scipy", dict(sigma=2)), ("teffin", dict(sigma=2, mph=0.3, mpd=20))])
@pytest.mark.parametrize("descending", [False, True])
def test_finds_lorentzian_peaks_in_both_sweep_directions(algorithm, options, descending):
    peaks = ((4.9, 1.0, 0.01), (5.1, 0.8, 0.015))
    x, amp = lorentz_spectrum(peaks, descending=descending, seed=4)
    found, confs, widths = PeakDetector(algorithm, **options).detect(x, amp)
    strong = [p for p, c in zip(found, confs) if c > 0.3]
    assert sorted(round(p, 2) for p in strong) == [4.9, 5.1], (found, confs)
    assert all(0.1 <= c <= 1 for c in confs)
    for p, w in zip(found, widths):
        if p in strong:
            assert 0.01 < w < 0.2  # the flanks meet the noise mean a few widths out
    assert found == sorted(found, reverse=descending)


def test_descending_axis_gives_the_same_confidences():
    x, amp = lorentz_spectrum(((4.95, 1.0, 0.01), (5.05, 0.5, 0.02)), seed=2)
    det = PeakDetector(**ROUTE)
    up = det.detect(x, amp)
    down = det.detect(x[::-1].copy(), amp[::-1].copy())
    assert down[0] == up[0][::-1]
    np.testing.assert_allclose(down[1], up[1][::-1], rtol=1e-12)
    np.testing.assert_allclose(down[2], up[2][::-1], rtol=1e-12)


@pytest.mark.parametrize("algorithm", ["ampd", "scipy"])
def test_a_missing_sample_away_from_the_peaks_leaves_the_scores(algorithm):
    x, amp = lorentz_spectrum(((4.9, 1.0, 0.01), (5.1, 0.6, 0.01)), seed=3)
    det = PeakDetector(algorithm, sigma=1)
    clean = det.detect(x, amp)
    amp[495] = np.nan  # smoothing spreads it over nine samples, all in the noise
    found, confs, widths = det.detect(x, amp)
    assert found == clean[0] and len(found) == 2
    np.testing.assert_allclose(confs, clean[1], rtol=1e-2)
    np.testing.assert_allclose(widths, clean[2], rtol=1e-2)


def test_route_settings_results_and_record_forms():
    x1, a1 = lorentz_spectrum(((5.0, 1.0, 0.01),), seed=1)
    x2, a2 = np.linspace(0, 1, 200), np.zeros(200)  # nothing to find
    image = {"q2": [x1, a1], "q1": np.vstack([x2, a2])}
    pipe = SpectrumPeakPipeline(**ROUTE)
    result = pipe.run(wrap(image))
    assert list(result) == ["peaks_list", "confidences_list", "mean_cut_widths_list"]
    (p, q), (c, d), (w, v) = result.values()
    assert [round(v, 2) for v in p] == [5.0] and c[0] > 0.8 and w[0] > 0
    assert q == d == v == []
    json.dumps(result, allow_nan=False)
    # The same record bare, wrapped in one-element arrays, with a third element, and through forward.
    one = np.empty(1, dtype=object)
    one[0] = {"image": image}
    extra = {"image": {"q2": [x1, a1, "note"], "q1": [x2, a2]}}
    for record in ({"image": image}, one, extra):
        assert pipe.run(record) == result
    assert pipe.forward(wrap(image)) == result
    # Options the AMPD path does not read change nothing.
    assert SpectrumPeakPipeline(algorithm="ampd", sigma=1, mph=9, mpd=50, edge="none").run(wrap(image)) == result
    assert SpectrumPeakPipeline(**ROUTE).run(wrap({})) == {
        "peaks_list": [], "confidences_list": [], "mean_cut_widths_list": []}


def test_preprocess_returns_the_curves_that_were_searched():
    x, amp = lorentz_spectrum(seed=3)
    names, xs, amps, smoothed = SpectrumPeakPipeline(sigma=1.5).preprocess(wrap({"Q": [x, amp]}))
    assert names == ["Q"] and xs[0] is x and amps[0] is amp
    np.testing.assert_allclose(smoothed[0], gaussian_filter(amp, sigma=1.5), rtol=1e-13)
    _, _, amps, smoothed = SpectrumPeakPipeline(sigma=0).preprocess(wrap({"Q": [x, amp]}))
    assert smoothed[0] is not amps[0] and np.array_equal(smoothed[0], amps[0])


def test_filter_keeps_confidences_from_one_tenth():
    class Fixed(PeakDetector):
        def _ampd(self, data):
            return np.array([2, 5, 8])

        def _calculate_width_based_confidence(self, x, amp, peak_indices):
            return [0.1, 0.0999, float("nan")], [1.0, 2.0, 3.0]

    assert Fixed("ampd", sigma=0).detect(np.arange(10.0), np.zeros(10)) == ([2.0], [0.1], [1.0])


@pytest.mark.parametrize("call,error,message", [
    (lambda: PeakDetector("AMPD"), ValueError, "不支持的算法: AMPD，支持的算法为['scipy', 'ampd', 'teffin']"),
    (lambda: SpectrumPeakPipeline().run(wrap({"Q": [np.arange(5.0), np.ones(5)]}), single=True), TypeError, "single"),
    (lambda: SpectrumPeakPipeline().run({"picture": {}}), KeyError, "image"),
    (lambda: SpectrumPeakPipeline().run(wrap({"Q": [np.arange(5.0)]})), IndexError, ""),
    (lambda: PeakDetector("ampd", sigma=0).detect(np.arange(3.0), np.array([0, 1, 0, 3, 0.0])), IndexError, ""),
])
def test_errors(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert message in str(info.value)


def test_short_sweeps_and_no_smoothing():
    for n in (1, 2):
        for algorithm in ("ampd", "teffin"):
            assert PeakDetector(algorithm).detect(np.arange(n), np.ones(n)) == ([], [], [])
    x = np.arange(7.0)
    amp = np.array([0, 0, 0, 1, 0, 0, 0.0])
    # Without smoothing the single-sample spike is found at its own position.
    assert PeakDetector("ampd", sigma=-1).detect(x, amp)[0] == [3.0]

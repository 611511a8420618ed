"""The flux-row dip finder: edge rule, scores, printed line, and the
library rendition on random rows."""
import numpy as np
import pytest

from vantrel.task.s21vflux.peakdetect import SharpPeakDetector

from . import reference


def test_v_shaped_dip_scores_and_prints(capsys):
    j = np.arange(21)
    det = SharpPeakDetector(j, np.abs(j - 10))
    # Integer samples are kept as copies in double precision.
    assert det.x.dtype == det.amp.dtype == np.float64 and det.x is not j
    idx, confs = det.detect_sharp_peaks()
    assert idx == [10] and confs == [pytest.approx(0.9523188300705936, rel=1e-14)]
    assert capsys.readouterr().out == (
        "0.9999999943972036 1.0 1.0 0.8807970779778823 0.9523188300705936 1.0\n")
    # The thresholds are accepted and change nothing; a second call repeats itself.
    assert det.detect_sharp_peaks(0.5, 100.0) == (idx, confs)
    assert capsys.readouterr().out.count("\n") == 1


@pytest.mark.parametrize("dip, reported", [(4, False), (5, True), (14, True), (15, False)])
def test_edge_rule(dip, reported, capsys):
    amp = np.ones(20)
    amp[dip] = 0.0
    idx, _ = SharpPeakDetector(np.arange(20.0), amp).detect_sharp_peaks()
    assert idx == ([dip] if reported else [])


@pytest.mark.parametrize("amp", [
    np.ones(30), np.r_[np.ones(10), np.nan, np.ones(10)], np.r_[np.ones(12), -np.inf, np.ones(12)],
    np.abs(np.arange(9) - 4.0)])
def test_rows_without_reportable_dips(amp, capsys):
    assert SharpPeakDetector(np.arange(amp.size), amp).detect_sharp_peaks() == ([], [])
    assert capsys.readouterr().out == ""


def test_flat_bottomed_dips(capsys):
    def row(width):
        amp = np.r_[np.linspace(5, 1, 10), np.zeros(width), np.linspace(1, 5, 10)]
        return SharpPeakDetector(np.arange(amp.size), amp).detect_sharp_peaks()

    # 9 samples wide: the right window is level, the ratio infinite, its score 1.
    [i], [conf] = row(9)
    assert i == 14 and 0.6 < conf <= 1
    # 12 wide: both windows level; an undefined ratio grades the dip 0, never NaN.
    [i], [conf] = row(12)
    assert i == 15 and conf == 0.0
    assert "nan" in capsys.readouterr().out.splitlines()[-1]


def test_too_short_row_fails():
    with pytest.raises(ValueError):
        SharpPeakDetector([1.0], [1.0]).detect_sharp_peaks()


def test_matches_the_library_rendition(capsys):
    rng = np.random.default_rng(11)
    for _ in range(40):
        n = int(rng.integers(12, 120))
        x = np.sort(rng.uniform(4.8e9, 5.2e9, n))
        amp = np.cumsum(rng.normal(0, 1, n)) + rng.normal(0, 0.3, n)
        idx, confs = SharpPeakDetector(x, amp).detect_sharp_peaks()
        ref_idx, ref_confs = reference.row_dips(x, amp)
        assert idx == ref_idx
        np.testing.assert_allclose(confs, ref_confs, rtol=1e-12)

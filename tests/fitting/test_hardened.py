"""Start estimates of the hardened (and clip-only) variants, including their
fallbacks on degenerate traces."""

import numpy as np
import pytest
from scipy import signal

from vantrel._fitlib import clip_only, hardened, main


def ref_hardened_guess_t1(x, y, limit=100000.0):
    y_max = np.max(y)
    yn = y / y_max
    yo = yn - np.min(yn) + 1e-10
    b, a = signal.butter(3, 0.25)
    ylog = np.log(np.clip(signal.filtfilt(b, a, yo), 1e-10, np.inf))
    c = np.polyfit(x, ylog, 1)
    return [np.exp(c[1]), np.minimum(np.abs(1 / c[0]), 0.99 * limit), np.min(y) / y_max]


def test_hardened_exp_matches_its_recipe():
    x = np.linspace(0, 50000, 80)
    y = 0.7 * np.exp(-x / 15000) + 0.2
    yn = (y - y.min() + 1e-10) / (y - y.min() + 1e-10).max()
    m = yn > 0.05
    c = np.polyfit(x[m], np.log(yn[m]), 1)
    np.testing.assert_allclose(hardened.Exp_Fit().guessExp(x, y), [np.exp(c[1]), y.min(), -c[0]], rtol=1e-9)


@pytest.mark.parametrize(
    "funcname,y,want",
    [
        (None, np.full(20, 3.0), [1.0, 3.0, 0.0]),
        ("gauss", np.full(20, 3.0), [1.0, 3.0, 0.0, 0.0]),
        (None, np.r_[np.nan, np.ones(19)], [0.5, np.nan, 0.001]),
        ("gauss", np.r_[np.nan, np.ones(19)], [0.5, np.nan, 0.001, 0.001]),
        (None, np.zeros(20), [1.0, 0.0, 0.0]),
    ],
)
def test_hardened_exp_degenerate_traces(funcname, y, want):
    got = hardened.Exp_Fit(funcname).guessExp(np.arange(20.0), y)
    np.testing.assert_allclose(got, want, atol=1e-12)


def test_hardened_exp_selection_widening_and_mismatch():
    x = np.arange(10.0)
    three = np.array([1.0, 0.5, 0.2, 0.04, 0.03, 0.02, 0.0, 0.0, 0.0, 0.0])  # 3 above 5 %: kept
    two = np.array([1.0, 0.5, 0.04, 0.03, 0.02, 0.0, 0.0, 0.0, 0.0, 0.0])  # 2 above 5 %: 1 % used
    for y, n in ((three, 3), (two, 5)):
        yn = (y - y.min() + 1e-10) / (y.max() - y.min() + 1e-10)
        m = (yn > 0.05) if n == 3 else (yn > 0.01)
        assert m.sum() == n
        c = np.polyfit(x[m], np.log(yn[m]), 1)
        assert hardened.Exp_Fit().guessExp(x, y)[2] == pytest.approx(-c[0])
    assert hardened.Exp_Fit().guessExp(np.arange(5.0), np.exp(-np.arange(9.0))) == [0.5, pytest.approx(np.exp(-8)), 0.001]
    assert hardened.Exp_Fit().guessExp(list(range(9)), np.exp(-np.arange(9.0)))[0] == 0.5
    with pytest.raises(AttributeError):
        hardened.Exp_Fit().guessExp(np.arange(3.0), [1.0, 2.0, 3.0])


def test_hardened_t1_estimate_and_fallback():
    x = np.linspace(0, 80000, 60)
    y = 0.9 * np.exp(-x / 20000) + 0.05
    np.testing.assert_allclose(hardened.T1_Fit().guessT1(x, y), ref_hardened_guess_t1(x, y), rtol=1e-8)
    assert hardened.T1_Fit().guessT1(x, np.full(60, 0.7))[1] == pytest.approx(99000.0)
    assert hardened.T1_Fit(T1_limt=10.0).guessT1(x, y)[1] == pytest.approx(9.9)
    # A delay axis shorter than the trace: the line fit fails, half-level fallback.
    y = np.array([1.0, 0.9, 0.7, 0.52, 0.4, 0.3, 0.2, 0.15, 0.1, 0.08, 0.06, 0.05, 0.04, 0.03])
    assert hardened.T1_Fit().guessT1(np.arange(10.0) * 2, y) == [1.0, 6.0, 0.0]
    assert hardened.T1_Fit().guessT1(np.arange(3.0) * 2, y) == [1.0, pytest.approx(0.4), 0.0]
    with pytest.raises(ValueError):  # too short for the smoothing filter: not guarded
        hardened.T1_Fit().guessT1(np.arange(12.0), np.ones(12))


def test_main_and_clip_only_t1_estimates():
    x = np.linspace(0, 80000, 60)
    y = 2.0 * np.exp(-x / 20000)
    for lib in (main, clip_only):
        A, T1, B = lib.T1_Fit().guessT1(x, y)
        assert A == 2.0 and 5000 < T1 < 60000
        assert lib.T1_Fit().guessT1(x, np.full(60, 0.7)) == [0.7, 99000.0, pytest.approx(1.0)]
        with pytest.raises(ValueError):
            lib.T1_Fit().guessT1(np.arange(12.0), np.ones(12))
    assert main.T1_Fit().guessT1(np.arange(13.0), np.linspace(1, 0.1, 13))[0] == 1.0


def test_hardened_fit_survives_a_flat_envelope():
    # An all-zero trace has a flat Hilbert envelope: the main exponential
    # estimate raises on its empty selection, the hardened one still fits.
    x = np.linspace(0, 1000, 60)
    y = np.zeros(60)
    with pytest.raises(TypeError):
        main.Rabi_Fit(envelopemethod="hilbert").fitRabi(x, y)
    res = hardened.Rabi_Fit(envelopemethod="hilbert").fitRabi(x, y)[0]
    assert np.isfinite(res.fun) and res.fun < 1e-6

"""Butterworth design, lfilter, lfilter_zi and filtfilt against SciPy."""
import numpy as np
import pytest
from scipy import signal

from vantrel._core import signal as sig


def rel_err(got, want):
    want = np.asarray(want)
    return np.max(np.abs(np.asarray(got) - want)) / np.max(np.abs(want))


# Transfer-function coefficients of low cutoffs and high orders are badly
# conditioned; the steady-state solve then differs between any two linear
# solvers by more than rounding, so the tight comparison keeps to designs
# where the problem itself is well posed.
WELL_POSED = (
    [(o, wn) for o in range(1, 8) for wn in (0.1, 0.25, 0.5)]
    + [(8, 0.25), (8, 0.5)]
    + [(o, 0.9) for o in range(1, 7)]
    + [(o, wn) for o in range(1, 4) for wn in (0.02, 0.05)]
    + [(4, 0.05)]
)
# At the edge of that range SciPy releases themselves differ by ~1e-10.
BORDERLINE = [(8, 0.1), (4, 0.02)]


@pytest.mark.parametrize("btype", ["low", "high"])
@pytest.mark.parametrize("order,wn", [(o, wn) for o in range(1, 11) for wn in (0.02, 0.1, 0.33, 0.9)])
def test_butter_matches_scipy(order, wn, btype):
    b, a = sig.butter(order, wn, btype)
    b_ref, a_ref = signal.butter(order, wn, btype=btype, analog=False)
    assert len(b) == len(a) == order + 1
    np.testing.assert_allclose(b, b_ref, rtol=1e-10, atol=0)
    np.testing.assert_allclose(a, a_ref, rtol=1e-10, atol=1e-15)


@pytest.mark.parametrize("order,wn", [(0, 0.5), (4, 0.0), (4, 1.0), (4, -0.1), (4, float("nan"))])
def test_butter_rejects_bad_design(order, wn):
    with pytest.raises(ValueError):
        sig.butter(order, wn)


@pytest.mark.parametrize(
    "order,wn,tol", [(o, wn, 1e-10) for o, wn in WELL_POSED] + [(o, wn, 1e-9) for o, wn in BORDERLINE]
)
def test_lfilter_zi_and_filtfilt_match_scipy(order, wn, tol):
    b, a = signal.butter(order, wn)
    np.testing.assert_allclose(sig.lfilter_zi(b, a), signal.lfilter_zi(b, a), rtol=tol)
    rng = np.random.default_rng(order * 100 + int(wn * 100))
    padlen = 3 * (order + 1)
    for n in (padlen + 1, padlen + 2, 50, 1001):
        x = rng.normal(size=n).cumsum() + 3.0
        assert rel_err(sig.filtfilt(b, a, x), signal.filtfilt(b, a, x)) < tol


def test_lfilter_with_state_and_unnormalised_denominator():
    rng = np.random.default_rng(7)
    b = rng.normal(size=4)
    a = np.array([2.0, -0.5, 0.1])  # shorter than b and a[0] != 1
    x = rng.normal(size=200)
    zi = rng.normal(size=3)
    y, zf = sig.lfilter(b, a, x, zi)
    y_ref, zf_ref = signal.lfilter(b, a, x, zi=zi)
    np.testing.assert_allclose(y, y_ref, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(zf, zf_ref, rtol=1e-12, atol=1e-12)
    y0, _ = sig.lfilter(b, a, x)
    np.testing.assert_allclose(y0, signal.lfilter(b, a, x), rtol=1e-12, atol=1e-12)
    with pytest.raises(ValueError):
        sig.lfilter(b, a, x, np.zeros(2))


def test_filtfilt_explicit_padlen_and_too_short_input():
    b, a = signal.butter(4, 0.2)
    x = np.sin(np.linspace(0, 6, 40))
    for padlen in (0, 5, 39):
        assert rel_err(sig.filtfilt(b, a, x, padlen), signal.filtfilt(b, a, x, padlen=padlen)) < 1e-10
    with pytest.raises(ValueError, match="greater than padlen, which is 15"):
        sig.filtfilt(b, a, np.ones(15))


def test_filtfilt_keeps_a_constant_and_propagates_nan():
    b, a = signal.butter(4, 0.05)
    np.testing.assert_allclose(sig.filtfilt(b, a, np.full(30, 2.5)), 2.5, rtol=1e-9)
    x = np.ones(30)
    x[10] = np.nan
    assert np.isnan(sig.filtfilt(b, a, x)).all()


def test_lfilter_zi_rejects_all_zero_denominator():
    with pytest.raises(ValueError, match="nonzero `a`"):
        sig.lfilter_zi(np.array([1.0, 2.0]), np.zeros(3))

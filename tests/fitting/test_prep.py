"""RowToRipe's signal preparation against the same steps written with
NumPy/SciPy."""

import numpy as np
import pytest
from scipy import interpolate as sinterp
from scipy import signal

from vantrel._fitlib import hardened, main

RNG = np.random.default_rng(7)
R = main.RowToRipe()


def ref_fourier(x, y, axis=-1, detrend=True, zeroPadding=0, cycleExtension=1, window="boxcar"):
    y = signal.detrend(y, axis=axis, type="constant") if detrend else y
    N = y.shape[axis]
    shape = list(y.shape)
    shape[axis] = zeroPadding
    w = signal.get_window(window, N)
    if len(shape) != 1:
        w = np.repeat(np.expand_dims(w, axis - 1), shape[axis - 1], axis - 1)
    sample = (max(x) - min(x)) / (len(x) - 1) if np.iterable(x) else x
    y0 = np.concatenate([y * w] * cycleExtension, axis=axis)
    ynew = np.concatenate([y0, np.zeros(shape)], axis=axis)
    yt = np.fft.rfftfreq(ynew.shape[axis], sample)
    amp = np.fft.rfft(ynew, axis=axis)
    return np.abs(yt[np.argmax(np.abs(amp), axis=axis)]), yt, amp


def ref_space(y):
    ymean, ymax, ymin = np.mean(y), np.max(y), np.min(y)
    d = y[np.abs(y - ymean) > 0.05 * (ymax - ymin)]
    return len(d) + int(0.1 * len(y)) if len(y) * 0.9 > len(d) else len(y)


@pytest.mark.parametrize(
    "y,want",
    [
        (np.r_[np.zeros(1), np.ones(9)], 10),  # 9 deviate from the mean 0.9
        (np.r_[np.zeros(2), np.ones(4), -np.ones(4)], 9),  # 8 deviate
        (np.full(10, 2.0), 1),
        (np.zeros(35), 3),
        (np.r_[np.nan, np.arange(9.0)], 1),
    ],
)
def test_space_cases(y, want):
    assert R.space(y) == want == ref_space(y)


def test_space_random_and_errors():
    for n in (1, 5, 50, 333):
        y = RNG.normal(size=n) ** 3
        assert R.space(y) == ref_space(y)
    with pytest.raises(ValueError):
        R.space(np.array([]))


def test_smooth_matches_butter_filtfilt():
    for n, f0 in ((13, 0.1), (50, 0.25), (400, 0.6)):
        y = RNG.normal(size=n).cumsum()
        b, a = signal.butter(3, f0)
        np.testing.assert_allclose(R.smooth(y, f0), signal.filtfilt(b, a, y), rtol=1e-9, atol=1e-9)
    y2 = RNG.normal(size=(3, 40))
    b, a = signal.butter(3, 0.1)
    np.testing.assert_allclose(R.smooth(y2, axis=0 + 1), signal.filtfilt(b, a, y2, axis=1), atol=1e-10)
    np.testing.assert_allclose(R.smooth(y2.T, axis=0), signal.filtfilt(b, a, y2.T, axis=0), atol=1e-10)
    for bad in ((np.ones(12), 0.1), (np.ones(50), 1.0), (np.ones(50), 0.0)):
        with pytest.raises(ValueError):
            R.smooth(*bad)
    with_nan = np.ones(30)
    with_nan[4] = np.nan
    assert np.isnan(R.smooth(with_nan)).all()


@pytest.mark.parametrize(
    "kwargs",
    [
        {},
        {"cycleExtension": 2},
        {"zeroPadding": 100},
        {"window": "hann", "detrend": False},
        {"window": ("kaiser", 5.0), "zeroPadding": 7, "cycleExtension": 3},
    ],
)
def test_fourier_matches_reference_1d(kwargs):
    x = np.arange(100.0)
    for y in (np.cos(2 * np.pi * 0.05 * x), RNG.normal(size=100), np.full(100, 4.0)):
        got = R.fourier(x, y, **kwargs)
        want = ref_fourier(x, y, **kwargs)
        assert got[0] == pytest.approx(want[0], abs=1e-12)
        np.testing.assert_allclose(got[1], want[1], rtol=1e-12)
        np.testing.assert_allclose(got[2], want[2], atol=1e-9 * max(1, np.abs(want[2]).max()))


def test_fourier_documented_values():
    x = np.arange(100)
    y = np.cos(2 * np.pi * 0.05 * x)
    f, yt, _ = R.fourier(x, y)
    assert f == pytest.approx(0.05) and len(yt) == 51 and yt[1] == pytest.approx(0.01)
    f, yt, _ = R.fourier(x, y, cycleExtension=2)
    assert f == pytest.approx(0.05) and len(yt) == 101
    assert R.fourier(x, np.full(100, 3.0))[0] == 0.0
    y_nan = y.copy()
    y_nan[10] = np.nan
    assert R.fourier(x, y_nan)[0] == 0.0
    assert R.fourier(0.5, y)[1][1] == pytest.approx(1 / (100 * 0.5))
    assert np.isnan(R.fourier([3.0], np.ones(1))[1]).all()


def test_fourier_2d_both_axes():
    x = np.arange(64)
    y = np.array([np.cos(2 * np.pi * f * x) for f in (1 / 16, 1 / 8, 1 / 4)])
    for axis, data in ((-1, y), (1, y), (0, y.T)):
        got = R.fourier(x, data, axis=axis)
        want = ref_fourier(x, data, axis=axis)
        np.testing.assert_allclose(got[0], want[0])
        np.testing.assert_allclose(got[2], want[2], atol=1e-9)
    np.testing.assert_allclose(R.fourier(x, y)[0], [1 / 16, 1 / 8, 1 / 4])
    with pytest.raises(np.exceptions.AxisError):
        R.fourier(x, y, axis=-2)


def test_fourier_errors_and_printinfo(capsys):
    x, y = np.arange(10), np.ones(10)
    for kwargs, exc in (
        ({"cycleExtension": 0}, ValueError),
        ({"zeroPadding": -1}, ValueError),
        ({"zeroPadding": 1.5}, TypeError),
        ({"window": "nosuch"}, ValueError),
    ):
        with pytest.raises(exc):
            R.fourier(x, y, **kwargs)
    with pytest.raises(ValueError):
        R.fourier([], y)
    plain = R.fourier(x, y)
    shown = R.fourier(x, y, printinfo=True)
    lines = capsys.readouterr().out.splitlines()
    assert len(lines) == 3 and lines[0] == "Computation resolution:0.1"
    assert shown[0] == plain[0]


def test_envelope_follower():
    assert R.envelope(np.full(4, -2.0)) == pytest.approx([2, 200 / 101, 2, 200 / 101])
    assert R.envelope(np.array([1.0, 0.5, 0.2, 0.1]), responsetime=0) == [1.0, 0.0, 0.2, 0.0]
    out = R.envelope(np.array([np.nan, 1.0, 2.0]))
    assert np.isnan(out).all()
    assert isinstance(R.envelope(np.ones(3)), list)
    with pytest.raises(IndexError):
        R.envelope(np.array([]))
    with pytest.raises(ValueError):
        R.envelope(np.ones((3, 2)))


def test_envelope_hilbert_matches_scipy():
    for n in (16, 101, 400):
        y = 0.3 + RNG.normal(size=n)
        want = np.abs(signal.hilbert(signal.detrend(y, type="constant"))) + y.mean()
        np.testing.assert_allclose(R.envelope_Hilbert(y), want, atol=1e-12)
    y2 = RNG.normal(size=(30, 3)) + 2.0
    want = np.abs(signal.hilbert(signal.detrend(y2, axis=0, type="constant"), axis=0)) + y2.mean()
    np.testing.assert_allclose(R.envelope_Hilbert(y2), want, atol=1e-12)
    x = np.arange(200)
    np.testing.assert_allclose(R.envelope_Hilbert(1.0 + 2.0 * np.cos(2 * np.pi * 0.05 * x)), 3.0, atol=1e-9)
    np.testing.assert_allclose(R.envelope_Hilbert(np.full(20, 7)), 7.0)
    with pytest.raises(AttributeError):
        R.envelope_Hilbert([1.0, 2.0, 3.0])


def test_poly_and_interpolate():
    x = np.linspace(0, 3, 12)
    z, f = R.poly(x, 2.0 * x - 1.0)
    np.testing.assert_allclose(z, [2.0, -1.0], atol=1e-12)
    assert f(2.0) == pytest.approx(3.0)
    with pytest.raises(TypeError):
        R.poly([], [])
    with pytest.raises(ValueError):
        R.poly(x, np.ones((12, 2)))

    xi, yi = R.interpolate(np.arange(4.0), np.array([0.0, 1.0, 0.0, 2.0]))
    assert len(xi) == 400 and xi[0] == 0.0 and xi[-1] == 3.0
    xs = RNG.permutation(np.linspace(-2, 5, 50))
    ys = np.sin(xs)
    xi, yi = R.interpolate(xs, ys, num_points=2)
    np.testing.assert_array_equal(xi, np.linspace(xs.min(), xs.max(), 100))
    np.testing.assert_allclose(yi, sinterp.interp1d(xs, ys, kind="cubic")(xi), atol=1e-12)
    y2 = np.vstack([ys, 2 * ys])
    np.testing.assert_allclose(R.interpolate(xs, y2, 2)[1][1], 2 * yi, atol=1e-12)
    for bad_x, bad_y, exc in (
        ([0.0, 1.0, 2.0, 3.0], [0, 1, 2, 3], AttributeError),
        (np.arange(3.0), np.arange(3.0), ValueError),
        (np.array([0.0, 1.0, 1.0, 2.0]), np.arange(4.0), ValueError),
    ):
        with pytest.raises(exc):
            R.interpolate(bad_x, bad_y)


def test_safe_log_data_by_variant():
    data = np.array([0.0, -1.0, 1e-10, 1.0])
    np.testing.assert_allclose(hardened.RowToRipe().safe_log_data(data), [np.log(1e-10)] * 3 + [0.0])
    np.testing.assert_allclose(hardened.RowToRipe().safe_log_data(data, 0.001), [np.log(0.001)] * 3 + [0.0])
    from vantrel._fitlib import clip_only

    np.testing.assert_array_equal(clip_only.RowToRipe().safe_log_data(np.array([0, -1, 2.5])), [1e-10, 1e-10, 2.5])
    assert not hasattr(main.RowToRipe, "safe_log_data")

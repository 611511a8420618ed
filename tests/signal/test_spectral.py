"""Spectral, window, interpolation and polynomial kernels against the
NumPy/SciPy routines they mirror, on generated inputs."""

import numpy as np
import pytest
from scipy import interpolate as sinterp
from scipy import signal

from vantrel import _core

sig = _core.signal
lin = _core.linalg
RNG = np.random.default_rng(20261217)


def close(got, want, rtol=1e-10):
    got, want = np.asarray(got), np.asarray(want)
    assert got.shape == want.shape
    scale = max(np.max(np.abs(want)), 1e-300) if want.size else 1.0
    np.testing.assert_allclose(got, want, rtol=rtol, atol=rtol * scale)


@pytest.mark.parametrize("n", [1, 2, 3, 7, 16, 50, 97, 100, 199, 256, 360, 401, 1009, 1024])
def test_rfft_and_hilbert_match_numpy_scipy(n):
    y = RNG.normal(size=n) * 10 ** RNG.uniform(-3, 3)
    close(sig.rfft(y), np.fft.rfft(y))
    close(sig.hilbert(y), signal.hilbert(y))
    z = y + 1j * RNG.normal(size=n)
    close(sig.fft(z), np.fft.fft(z))
    close(sig.ifft(z), np.fft.ifft(z))
    close(sig.rfftfreq(n, 0.37), np.fft.rfftfreq(n, 0.37))


WINDOWS = [
    ("boxcar", []), ("hann", []), ("hamming", []), ("blackman", []), ("blackmanharris", []), ("nuttall", []),
    ("flattop", []), ("bartlett", []), ("triang", []), ("cosine", []), ("kaiser", [8.6]), ("gaussian", [3.0]),
    ("general_gaussian", [1.5, 4.0]), ("tukey", [0.3]), ("tukey", [1.0]),
]


@pytest.mark.parametrize("name,params", WINDOWS)
@pytest.mark.parametrize("periodic", [True, False])
def test_windows_match_get_window(name, params, periodic):
    window = (name, *params) if params else name
    for n in (1, 2, 5, 16, 31):
        close(sig.get_window(name, params, n, periodic), signal.get_window(window, n, fftbins=periodic), 1e-13)


def test_unknown_window_or_empty_length_is_value_error():
    with pytest.raises(ValueError):
        sig.get_window("nope", [], 8)
    with pytest.raises(ValueError):
        sig.get_window("hann", [], 0)


@pytest.mark.parametrize("n", [4, 5, 9, 50, 333])
def test_cubic_interpolation_matches_interp1d(n):
    for _ in range(3):
        x = np.sort(RNG.uniform(-5, 20, n))
        x = RNG.permutation(x)  # interp1d does not need sorted positions
        y = RNG.normal(size=n)
        xnew = np.linspace(x.min(), x.max(), 7 * n)
        close(sig.cubic_interp(x, y, xnew), sinterp.interp1d(x, y, kind="cubic")(xnew), 1e-9)


def test_cubic_interpolation_rejects_what_interp1d_rejects():
    for x in ([0.0, 1.0, 2.0], [0.0, 1.0, 1.0, 3.0]):
        with pytest.raises(ValueError):
            sinterp.interp1d(x, np.arange(len(x), dtype=float), kind="cubic")
        with pytest.raises(ValueError):
            sig.cubic_interp(np.array(x), np.arange(len(x), dtype=float), np.array([0.5]))


@pytest.mark.parametrize("deg", [0, 1, 2, 3])
def test_polyfit_matches_numpy(deg):
    for n in (deg + 1, 10, 200):
        x = RNG.uniform(-3, 40, n)
        y = RNG.normal(size=n) + 0.3 * x
        coef, rank = lin.polyfit(x, y, deg)
        close(coef, np.polyfit(x, y, deg), 1e-8)
        assert rank == deg + 1


def test_polyfit_errors_follow_numpy():
    with pytest.raises(TypeError):
        lin.polyfit(np.array([]), np.array([]), 1)
    with pytest.raises(TypeError):
        lin.polyfit(np.arange(3.0), np.arange(4.0), 1)

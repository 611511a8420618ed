"""Gaussian smoothing against SciPy's ndimage.gaussian_filter."""
import numpy as np
import pytest
from scipy import ndimage

from vantrel._smoothing import gaussian_filter


def curve(n, seed):
    rng = np.random.default_rng(seed)
    return np.cos(np.linspace(0, 6, n)) + rng.normal(0, 0.1, n)


@pytest.mark.parametrize("n", [1, 2, 3, 5, 8, 16, 17, 101])
@pytest.mark.parametrize("sigma", [0, -1.0, 0.3, 1, 1.5, 2, 7.5])
def test_curves_match_scipy(n, sigma):
    # Lengths below the kernel radius exercise the repeated reflection.
    y = curve(n, n)
    np.testing.assert_allclose(gaussian_filter(y, sigma), ndimage.gaussian_filter(y, sigma=sigma),
                               rtol=1e-12, atol=1e-14)


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int32, np.int64, np.uint16])
@pytest.mark.parametrize("shape", [(40, 30), (3, 50), (1, 7)])
def test_maps_keep_their_element_type(dtype, shape):
    rng = np.random.default_rng(1)
    m = (rng.normal(0, 50, shape) + 100).astype(dtype)
    for sigma in (1, 2):
        got, want = gaussian_filter(m, sigma), ndimage.gaussian_filter(m, sigma=sigma)
        assert got.dtype == want.dtype
        if np.dtype(dtype).kind == "f":
            np.testing.assert_allclose(got, want, rtol=1e-6 if dtype == np.float32 else 1e-12)
        else:
            # Each pass truncates; a sum that lands within rounding of an
            # integer may fall on the other side, never further.
            assert np.abs(got.astype(np.int64) - want.astype(np.int64)).max() <= 1
            assert np.mean(got == want) > 0.99


def test_nan_spreads_over_the_kernel_and_input_is_untouched():
    y = curve(30, 3)
    y[10] = np.nan
    keep = y.copy()
    got = gaussian_filter(y, 1.0)
    np.testing.assert_array_equal(np.isnan(got), np.isnan(ndimage.gaussian_filter(y, 1.0)))
    np.testing.assert_array_equal(y, keep)


def test_complex_and_bad_types():
    z = curve(20, 4) + 1j * curve(20, 5)
    np.testing.assert_allclose(gaussian_filter(z, 1.5), ndimage.gaussian_filter(z, 1.5), rtol=1e-12)
    with pytest.raises(TypeError):
        gaussian_filter(np.array(["a", "b"]), 1.0)

"""The model evaluation runs exp and cos through vector kernels of our own:
every value must stay within one ulp of the C library's (Python's math
module), NaN, infinities, overflow and underflow included, and nearly every
value must equal it.

The models are set up so that the kernel's result comes out untouched:
exp model with (A, B, k) = (1, 0, -1) gives 1 * exp(x) + 0, and the cosine
model with W = 1 / (2 pi) (whose product with 2 pi is exactly 1) gives
1 * cos(1 * x + 0) + 0."""

import math

import numpy as np
import pytest

from vantrel import _core

k = _core.fitting
UNIT_W = 1 / (2 * np.pi)


def exp_kernel(x):
    return k.evaluate("exp", np.array([1.0, 0.0, -1.0]), x)


def cos_kernel(x):
    return k.evaluate("cos", np.array([1.0, 0.0, UNIT_W, 0.0]), x)


def ulps(a, b):
    """Distance in representable doubles; NaN only matches NaN."""
    a, b = np.asarray(a, dtype=np.float64), np.asarray(b, dtype=np.float64)
    nan = np.isnan(a) | np.isnan(b)
    ia, ib = a.view(np.int64), b.view(np.int64)
    ia = np.where(ia < 0, np.iinfo(np.int64).min - ia, ia)
    ib = np.where(ib < 0, np.iinfo(np.int64).min - ib, ib)
    d = np.abs(ia - ib)
    return np.where(nan, np.where(np.isnan(a) & np.isnan(b), 0, np.iinfo(np.int64).max), d)


def libm(fn, x):
    def safe(v):
        try:
            return fn(v)
        except OverflowError:
            return math.inf
        except ValueError:
            return math.nan

    return np.array([safe(v) for v in x])


def test_unit_frequency_is_exact():
    assert (2 * np.pi) * UNIT_W == 1.0


@pytest.mark.parametrize(
    "lo,hi,max_differ",
    [(-1, 1, 0.005), (-50, 5, 0.005), (-700, 700, 0.005), (-760, -690, 0.005), (690, 720, 0.005)],
)
def test_exp_against_libm(lo, hi, max_differ):
    x = np.random.default_rng(int(hi - lo)).uniform(lo, hi, 50000)
    d = ulps(exp_kernel(x), libm(math.exp, x))
    assert d.max() <= 1
    assert np.mean(d == 1) < max_differ


@pytest.mark.parametrize("lo,hi", [(-np.pi / 4, np.pi / 4), (-100, 100), (-5e5, 5e5), (5e5, 1e8)])
def test_cos_against_libm(lo, hi):
    x = np.random.default_rng(7).uniform(lo, hi, 50000)
    d = ulps(cos_kernel(x), libm(math.cos, x))
    assert d.max() <= 1
    assert np.mean(d == 1) < 0.05


def test_special_values_as_libm():
    x = np.array([0.0, -0.0, np.nan, np.inf, -np.inf, 709.78, 709.79, 746.5, -745.13, -745.14, -746.5,
                  -1e300, 1e300, 5e-324, -5e-324, np.finfo(float).max, 2.0**19, 1e22])
    e = exp_kernel(x)
    want = libm(math.exp, x)
    # Overflow, underflow and subnormal results are bit for bit the C library's.
    tiny = np.isinf(want) | (want < np.finfo(float).tiny)
    np.testing.assert_array_equal(e[tiny], want[tiny])
    assert ulps(e, want).max() <= 1
    assert ulps(cos_kernel(x), libm(math.cos, x)).max() <= 1


def test_cos_near_its_zeros():
    z = np.arange(-2001, 2002, 2) * (np.pi / 2)
    x = np.concatenate([z, np.nextafter(z, np.inf), np.nextafter(z, -np.inf)])
    assert ulps(cos_kernel(x), libm(math.cos, x)).max() <= 1


def test_models_stay_close_to_numpy_formulas():
    # The models on realistic parameters agree with the same formula in NumPy
    # (C library exp and cos) far below any fitting tolerance.
    x = np.linspace(0, 3000, 202)
    cases = [
        ("t2", [0.45, 0.5, 70000.0, 1500.0, 0.004, 0.3],
         lambda p: p[0] * np.exp(-((x / p[3]) ** 2) - x / p[2] / 2) * np.cos(2 * np.pi * p[4] * x + p[5]) + p[1]),
        ("rabi", [0.45, 0.5, 3000.0, 0.005, np.pi],
         lambda p: p[0] * np.exp(-x / p[2]) * np.cos(2 * np.pi * p[3] * x + p[4]) + p[1]),
        ("exp_gauss", [0.8, 0.1, 1e-5, 1e-7], lambda p: p[0] * np.exp(-p[3] * x**2 - x * p[2]) + p[1]),
    ]
    for name, p, ref in cases:
        np.testing.assert_allclose(k.evaluate(name, np.array(p), x), ref(p), rtol=1e-15, atol=1e-16)

"""Gaussian smoothing shared by the tasks that smooth curves and maps."""

import numpy as np

from vantrel._core import signal as _signal


def gaussian_filter(data, sigma, truncate=4.0):
    """``data`` smoothed along every axis by a Gaussian of ``sigma`` samples.

    The result keeps the element type of ``data``, and each axis's pass is
    stored in that type before the next one reads it, so integer and
    single-precision maps come out as they would from SciPy's ndimage filter.
    Boundaries mirror the data about the half-sample edge. A sigma of 0 or
    less returns a copy.
    """
    a = np.asarray(data)
    if a.dtype.kind == "c":
        out = np.empty_like(a)
        out.real = gaussian_filter(a.real, sigma, truncate)
        out.imag = gaussian_filter(a.imag, sigma, truncate)
        return out
    if a.dtype.kind not in "biuf":
        raise TypeError(f"cannot smooth an array of type {a.dtype}")
    if a.dtype == np.float32:
        store = "float32"
    elif a.dtype.kind in "biu":
        store = "integer"
    else:
        store = "float64"
    values = np.ascontiguousarray(a, dtype=np.float64)
    smoothed = _signal.gaussian_filter(values, float(sigma), store, float(truncate))
    return smoothed.astype(a.dtype, copy=False)

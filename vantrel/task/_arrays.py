"""Argument conversion shared by the task detectors."""
import numpy as np

_ndarray = np.ndarray
_float64 = np.dtype(np.float64)


def float_vector(a):
    """``a`` as a float64 array, which must be one-dimensional."""
    # What asarray would hand back as it is, checked first: detectors pass
    # their own float64 arrays several times per call.
    if type(a) is _ndarray and a.dtype is _float64 and a.ndim == 1:
        return a
    arr = np.asarray(a, dtype=np.float64)
    # The core takes sweeps only; say so rather than let the binding list its signature.
    if arr.ndim != 1:
        raise ValueError(f"expected a one-dimensional sequence of numbers, got shape {arr.shape}")
    return arr

"""Argument conversion shared by the task detectors."""
import numpy as np


def float_vector(a):
    """``a`` as a float64 array, which must be one-dimensional."""
    arr = np.asarray(a, dtype=np.float64)
    # The core takes sweeps only; say so rather than let the binding list its signature.
    if arr.ndim != 1:
        raise ValueError(f"expected a one-dimensional sequence of numbers, got shape {arr.shape}")
    return arr

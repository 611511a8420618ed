"""Single-shot clouds as the core takes them."""
import numpy as np


def iq_parts(cloud, name="a cloud of shots"):
    """Real and imaginary parts of a cloud of complex shots, as float64 vectors.

    A list holding exactly one cloud stands for that cloud; anything else
    that is not one-dimensional is refused with a clear message.
    """
    c = np.asarray(cloud)
    if c.ndim == 2 and c.shape[0] == 1:
        c = c[0]
    if c.ndim != 1:
        raise ValueError(f"{name} must be one-dimensional, got shape {c.shape}")
    if c.dtype.kind not in "biufc":
        raise TypeError(f"{name} must hold numbers, got {c.dtype}")
    c = c.astype(np.complex128, copy=False)
    return np.ascontiguousarray(c.real), np.ascontiguousarray(c.imag)

"""Record unwrapping and map conversion shared by the flux-sweep and 2-D spectrum pipelines."""
import numpy as np

from vantrel._smoothing import gaussian_filter


def axis(values, what):
    arr = np.asarray(values)
    if arr.ndim != 1:
        raise ValueError(f"the {what} axis must be one-dimensional, got shape {arr.shape}")
    return arr


def float_vector(values):
    arr = np.asarray(values, dtype=np.float64)
    if arr.ndim != 1:
        raise ValueError(f"expected a one-dimensional sequence of numbers, got shape {arr.shape}")
    return arr


def map_and_smoothed(s, sigmas):
    """The map as float64 and its Gaussian-smoothed copies (in the map's own
    element type, as the smoothing defines them, then as float64)."""
    arr = np.asarray(s)
    if arr.ndim != 2:
        raise ValueError(f"the map must be two-dimensional, got shape {arr.shape}")
    if arr.dtype.kind not in "biuf":
        raise TypeError(f"the map must hold real numbers, got {arr.dtype}")
    smoothed = [np.asarray(gaussian_filter(arr, sigma), dtype=np.float64) for sigma in sigmas]
    return np.asarray(arr, dtype=np.float64), smoothed


def record_image(data):
    """The "image" mapping of a record: the single element of the decoded array."""
    record = data.item()
    return record["image"]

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


SEARCH_EDGES = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 100, 200]

_CHECKED = ("__init__", "fit", "forward", "sin_fit", "poly_fit", "detect_sharp_peaks")


def snapshot(*classes):
    """The methods of the given classes as they are now, to tell later
    whether a search may run on the core's own models."""
    return {cls: {name: getattr(cls, name, None) for name in _CHECKED} for cls in classes}


def unchanged(chosen, originals):
    """True when every chosen class is its original and none of their
    methods has been replaced since the snapshot."""
    return all(cls in originals and all(getattr(cls, n, None) is f for n, f in originals[cls].items())
               for cls in chosen)


def model_callbacks(model_cos, model_line):
    """The search's sine and line fits through the given model objects: each
    refits on the points and predicts at xs, as the search asks."""
    def points(px, py):
        return [[a, b] for a, b in zip(px.tolist(), py.tolist())]

    def sine(px, py, xs):
        loss = model_cos.fit(points(px, py))
        return float(loss), np.asarray(model_cos(xs), dtype=np.float64).reshape(-1).tolist()

    def line(px, py, xs):
        loss = model_line.fit(points(px, py))
        pred = np.asarray(model_line(xs), dtype=np.float64).reshape(-1).tolist() if len(xs) else []
        return float(loss), pred

    return sine, line

"""Start estimates of the T1 and randomized-benchmarking fits written with
NumPy and SciPy: the oracles of the tests and the SciPy side of the bench."""
import numpy as np
from scipy import signal


def guess_t1(x, y, limit=100000.0):
    """[A, T1, B]: line through the log of the smoothed, normalised,
    baseline-subtracted trace floored at 1e-10."""
    A = np.max(y)
    b, a = signal.butter(3, 0.25)
    ys = signal.filtfilt(b, a, y / A)
    B = np.min(ys)
    slope = np.polyfit(x, np.log(np.clip(ys - ys.min(), 1e-10, None)), 1)[0]
    T1 = abs(1 / slope) if abs(1 / slope) < limit else 0.99 * limit
    return [A, T1, B]


def guess_rb(x, y, B=None):
    """(A, B, p): line through the log of the shifted trace."""
    b = B if B is not None else np.min(y)
    ys = np.clip(y - b, 1e-10, None)
    mask = ys > 0.05 * np.max(ys)
    if np.sum(mask) < 5:
        mask = np.ones_like(y, dtype=bool)
    try:
        p = np.clip(np.exp(np.polyfit(x[mask], np.log(ys[mask]), 1)[0]), 1e-6, 1.05)
    except Exception:
        p = 0.99
    return np.max(ys) / p ** np.min(x), b, p

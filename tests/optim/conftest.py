import numpy as np
import pytest


def rosen(x):
    x = np.asarray(x)
    return float(np.sum(100.0 * (x[1:] - x[:-1] ** 2) ** 2 + (1 - x[:-1]) ** 2))


def quadratic(x):
    x = np.asarray(x)
    w = np.arange(1, x.size + 1)
    return float(np.sum(w * (x - 0.5 * w) ** 2))


def decay_sse(p, t, y):
    """Sum of squares of an exponential decay A*exp(-t/T)+B, a T1-like fit."""
    return float(np.sum((p[0] * np.exp(-t / p[1]) + p[2] - y) ** 2))


def rastrigin(x):
    x = np.asarray(x)
    return float(10 * x.size + np.sum(x**2 - 10 * np.cos(2 * np.pi * x)))


class Box:
    """A closed-box accept test that reads only the candidate, as fits use it."""

    def __init__(self, xmin, xmax):
        self.xmin = np.array(xmin, dtype=float)
        self.xmax = np.array(xmax, dtype=float)

    def __call__(self, **kwargs):
        x = kwargs["x_new"]
        return bool(np.all(x <= self.xmax) and np.all(x >= self.xmin))


@pytest.fixture(scope="session")
def decay_trace():
    """A T1 trace in ns: 30 us decay, noisy, 41 points."""
    t = np.linspace(0, 120000, 41)
    rs = np.random.RandomState(11)
    y = 0.9 * np.exp(-t / 30000.0) + 0.05 + rs.normal(0, 0.01, t.size)
    return t, y

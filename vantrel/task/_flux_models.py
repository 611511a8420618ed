"""Bodies of the curve models that the flux-sweep and 2-D spectrum packages share.

Each package defines its own classes (so each loop model builds on its own
package's sine model) and binds these functions as their methods; the class
attribute ``_variant`` picks the package's flavour in the core: "s21vflux"
prints diagnostics and drops the largest squared residuals from its losses,
"spectrum_2d" takes the plain mean and prints only fit failures.
"""
import math

import numpy as np

from vantrel import _core

_flux = _core.flux


def _points(point_list):
    """x and y (elements 0 and 1 of every point) as float64 arrays."""
    xs = [p[0] for p in point_list]
    ys = [p[1] for p in point_list]
    return np.asarray(xs, dtype=np.float64), np.asarray(ys, dtype=np.float64)


def _as_vector(x):
    arr = np.asarray(x, dtype=np.float64)
    return arr.reshape(-1), arr.shape


# ---------------------------------------------------------------- sine model

def sine_attributes(self, freq, min_freq, max_freq, loss):
    self.A = 200
    self.freq = freq
    self.phi = 0
    self.offset = 256
    self.coeffs = [self.A, self.freq, self.phi, self.offset]
    self.lower_bounds = [0.0, min_freq, -math.pi, -2000]
    self.upper_bounds = [2048, max_freq, math.pi, 2000]
    self.loss = loss


def sin_fit(x, A, freq, phi, offset):
    flat, shape = _as_vector(x)
    out = _flux.sine(flat, float(A), float(freq), float(phi), float(offset))
    if shape == ():
        return float(out[0])
    return out.reshape(shape)


def sine_fit_points(self, poly_point):
    x, y = _points(poly_point)
    coeffs, fitted, loss = _flux.sine_model_fit(
        x, y, float(self.freq), [float(c) for c in self.coeffs], self._variant)
    if fitted:
        self.coeffs = np.array(coeffs)
    return loss


def sine_fit_map(self, prob_map):
    height, width = prob_map.shape
    arr = np.asarray(prob_map.numpy(), dtype=np.float64)
    coeffs, fitted, loss = _flux.sine_map_fit(
        arr, [float(c) for c in self.coeffs], [float(b) for b in self.lower_bounds],
        [float(b) for b in self.upper_bounds], str(self.loss))
    if fitted:
        self.coeffs = np.array(coeffs)
    return loss


def sine_forward(self, x):
    return self.sin_fit(x, *self.coeffs)


# -------------------------------------------------------- multi-start model

DEFAULT_EDGES = [0.0001, 0.001, 0.01, 0.03, 0.05, 0.07, 0.1, 1]


def loop_build(self, sub_model_class, init_freq_list, loss):
    self.init_freq_list = init_freq_list
    self.model_list = []
    for i in range(len(init_freq_list) - 1):
        self.model_list.append(sub_model_class(
            init_freq_list[i] + 1e-15, min_freq=init_freq_list[i], max_freq=init_freq_list[i + 1], loss=loss))
    self.coeffs = self.model_list[0].coeffs


def loop_fit(self, poly_point):
    best_loss = float("inf")
    self.best_model = self.model_list[0]
    report = self._variant == "s21vflux"
    for model in self.model_list:
        loss = model.fit(poly_point)
        if report:
            print("-----")
            print("model.coeffs:", [float(c) for c in model.coeffs])
            print("loss:", float(loss))
        if loss < best_loss:
            self.best_model = model
            best_loss = loss
            self.coeffs = model.coeffs
    return best_loss


def loop_forward(self, x):
    return self.best_model(x)


# -------------------------------------------------------------- line model

def line_attributes(self, degree):
    self.A = -1
    self.B = -1
    self.coeffs = [self.A, self.B]
    self.poly_func = None
    self.degree = degree


def poly_fit(self, x, A, B):
    return A * x + B


def line_fit(self, polypoint):
    x, y = _points(polypoint)
    if self.degree != 1:
        # Only a straight line can be evaluated; keep the fitted polynomial
        # for inspection and say why it is refused.
        self.coeffs, _ = _core.linalg.polyfit(x, y, int(self.degree))
        raise TypeError(f"the line model evaluates degree 1 only, not degree {self.degree}")
    slope, intercept, loss = _flux.line_model_fit(x, y, self._variant)
    self.coeffs = np.array([slope, intercept])
    return loss


def line_forward(self, x):
    return self.poly_fit(np.asarray(x) if isinstance(x, (list, tuple)) else x, *self.coeffs)

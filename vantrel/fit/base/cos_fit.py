import numpy as np
import logging

from vantrel.base import CallClass
from vantrel import _core

logger = logging.getLogger(__name__)


class CosinRegressionGrid(CallClass):
    """Fits y = A sin(w x + phi) + offset with w searched over an even grid."""

    def __init__(
        self,
        freq_min=0.001,
        freq_max=1.0,
        n_grid=100,
        lambda_=0.5,
        method="linear_scan",
        n_jobs=None,
    ):
        super().__init__()
        self.freq_min = freq_min
        self.freq_max = freq_max
        self.n_grid = n_grid
        self.lambda_ = lambda_
        self.method = method
        self.n_jobs = n_jobs
        self.coeffs = None
        self.freq_grid = None

    def fit(self, x_data=None, y_data=None, prob_map=None):
        if prob_map is not None and x_data is None and y_data is None:
            if hasattr(prob_map, "numpy"):
                prob_map = prob_map.numpy()
            points = np.argwhere(prob_map)
            if len(points) == 0:
                self.coeffs = [0, 0, 0, 0]
                return np.inf
            x = points[:, 1].astype(float)
            y = points[:, 0].astype(float)
        elif x_data is not None and y_data is not None:
            if len(x_data) != len(y_data):
                raise ValueError("x_data and y_data must have the same length.")
            if len(x_data) == 0:
                self.coeffs = [0, 0, 0, 0]
                return np.inf
            x = x_data
            y = y_data
        else:
            raise ValueError("Invalid input data, using prob_map or x_data and y_data.")

        self.freq_grid = np.linspace(self.freq_min, self.freq_max, self.n_grid)
        n = len(x)
        M = self.n_grid
        if self.method == "group_lasso":
            return self._fit_group_lasso(x, y, n, M)
        elif self.method == "linear_scan":
            return self._fit_linear_scan(x, y, n, M)
        raise ValueError(f"Unknown method: {self.method}")

    def _fit_group_lasso(self, x, y, n, M):
        sol = _core.fit.group_lasso(
            np.asarray(x, dtype=float), np.asarray(y, dtype=float),
            np.asarray(self.freq_grid, dtype=float), float(self.lambda_),
        )
        if sol["status"] not in ("optimal", "optimal_inaccurate"):
            self.coeffs = [0, 0, 0, 0]
            return np.inf
        p, q = sol["beta_cos"], sol["beta_sin"]
        amplitudes = np.sqrt(p**2 + q**2)
        best = int(np.argmax(amplitudes))
        A = amplitudes[best]
        w = self.freq_grid[best]
        phi = np.arctan2(p[best], q[best])
        offset = np.float64(sol["offset"])
        self.coeffs = [A, w, phi, offset]
        y_pred = self.sin_fit(x, A, w, phi, offset)
        return np.mean((y - y_pred) ** 2)

    def _fit_linear_scan(self, x, y, n, M):
        x = np.asarray(x, dtype=float)
        grid = np.asarray(self.freq_grid, dtype=float)
        if grid.size and not np.all(np.isfinite(x)):
            # A design matrix with non-finite entries has no SVD.
            raise np.linalg.LinAlgError("SVD did not converge in Linear Least Squares")
        best = _core.fit.linear_scan(x, np.asarray(y, dtype=float), grid)
        if best is None:
            self.coeffs = [0, 0, 0, 0]
            return np.inf
        rss, a, b, c, w = (np.float64(v) for v in best)
        A = np.sqrt(a**2 + b**2)
        phi = np.arctan2(a, b)
        self.coeffs = [A, w, phi, c]
        return rss / n

    def sin_fit(self, x, A, freq, phi, offset):
        return A * np.sin(freq * x + phi) + offset

    def forward(self, x):
        if self.coeffs is None:
            raise ValueError("Model not fitted yet.")
        return self.sin_fit(x, *self.coeffs)


def get_freq_range_from_cycles(x, min_cycles, max_cycles):
    L = x.max() - x.min()
    freq_min = 2 * np.pi * min_cycles / L
    freq_max = 2 * np.pi * max_cycles / L
    return freq_min, freq_max


if __name__ == "__main__":
    import matplotlib.pyplot as plt

    rng = np.random.default_rng()
    x = np.linspace(0, 10, 100)
    y = np.sin(10 * x) + rng.normal(0, 0.1, x.shape)
    fmin, fmax = get_freq_range_from_cycles(x, 0.1, 10)
    fmin, fmax = fmin / 2, fmax * 2
    print(f"frequency range: {fmin} .. {fmax}")
    model = CosinRegressionGrid(freq_min=fmin, freq_max=fmax, n_grid=100000, lambda_=0.05,
                                method="linear_scan")
    loss = model.fit(x, y)
    print(f"loss: {loss}")
    print(f"coeffs: {model.coeffs}")
    plt.plot(x, y, ".", label="data")
    plt.plot(x, model(x), label="fit")
    plt.legend()
    plt.savefig("cosin_regression.png")

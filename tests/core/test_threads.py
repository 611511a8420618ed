"""Kernels release the interpreter lock; fits running side by side in two
threads must give exactly what they give one after the other."""
import threading

import numpy as np

from vantrel import _core
from vantrel.fit import CosinRegressionGrid


def _jobs():
    rng = np.random.default_rng(3)
    x = np.linspace(0, 12, 300)
    y = 1.7 * np.sin(1.4 * x + 0.3) + 0.1 + 0.2 * rng.normal(size=x.size)
    t = np.linspace(0, 40, 200)
    decay = 0.8 * np.exp(-t / 9.0) + 0.1 + 0.01 * rng.normal(size=t.size)

    def lasso():
        model = CosinRegressionGrid(freq_min=0.5, freq_max=2.5, n_grid=41, lambda_=0.05, method="group_lasso")
        return model.fit(x, y), model.coeffs

    def scan():
        model = CosinRegressionGrid(freq_min=0.1, freq_max=5.0, n_grid=20000)
        return model.fit(x, y), model.coeffs

    def exp_fit():
        r = _core.fitting.fit_exp(t, decay, False, "main", seed=11)
        return r["fun"], list(r["x"])

    return [lasso, scan, exp_fit]


def test_two_threads_match_sequential_results():
    jobs = _jobs()
    sequential = [job() for job in jobs]
    for i, job in enumerate(jobs):
        # The same job in both threads and a different job against it.
        for other in (job, jobs[(i + 1) % len(jobs)]):
            start = threading.Barrier(2)
            out = [None, None]

            def run(slot, fn):
                start.wait()
                out[slot] = fn()

            threads = [threading.Thread(target=run, args=(0, job)), threading.Thread(target=run, args=(1, other))]
            for th in threads:
                th.start()
            for th in threads:
                th.join()
            assert out[0] == sequential[i]
            assert out[1] == sequential[jobs.index(other)]

"""Timing shared by the benchmarks."""
import time

import numpy as np


def best_of(fns, repeat, rounds=3):
    """Best single-call time of each function, timeit style: each is run in
    a warm block of `repeat` calls; the blocks alternate over a few rounds so
    a passing load on a shared machine hits both sides."""
    best = [np.inf] * len(fns)
    for _ in range(rounds):
        for k, fn in enumerate(fns):
            for _ in range(repeat):
                t0 = time.perf_counter()
                fn()
                best[k] = min(best[k], time.perf_counter() - t0)
    return best

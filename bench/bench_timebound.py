"""What the time bound's checks cost: the kernels whose loops check it, run
on the traces the tasks see, each once without a bound (as library callers
run them) and once with one far away (as the service runs every analysis),
in one process, seeded so both give the same answer.

Run by hand: python bench/bench_timebound.py [rounds]. Prints the best time of
each and the ratio unbounded / bounded (1.00: the checks cost nothing).
The cost of the checks when no bound is set is measured by running the other
benchmarks (bench_fits, bench_coherence, bench_flux, bench_spectrum,
bench_pulse, bench_optim) on builds with and without them.
"""
import contextlib
import io
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from bench._timing import best_of  # noqa: E402
from tests.fixtures import coherence  # noqa: E402
from tests.fixtures.flux import flux_map  # noqa: E402
from vantrel import _core  # noqa: E402

_clock = _core.timebound


def cases():
    t, y, _ = coherence.damped_cosine(n=101, noise=0.01)
    t1x, t1y, _ = coherence.t1_scan(n=101, noise=0.01)
    rng = np.random.default_rng(3)
    x = np.linspace(0.0, 1.0, 101)
    curves = np.array([a * np.cos(2 * np.pi * 1.1 * (x - 0.3)) + 0.5 + 0.03 * rng.standard_normal(101)
                       for a in (1.0, 0.7, 0.5)])
    spectrum = 0.1 + 0.01 * rng.standard_normal(1001) + 1 / (1 + ((np.linspace(4.8, 5.2, 1001) - 5.0) / 0.02) ** 2)
    noise = rng.standard_normal(20_000)
    freq_hz, bias, s, _ = flux_map(n_bias=120, n_freq=240)
    return [
        ("rabi fit, 101 points (hops)", 5, lambda: _core.fitting.fit_rabi(t, y, None, 0.0, False, True, "hardened", 1)),
        ("exp fit, 101 points (500 hops)", 5, lambda: _core.fitting.fit_exp(t1x, t1y, False, "hardened", 1)["x"]),
        ("cos fit + least squares, 101 points", 5, lambda: _core.fitting.fit_cos(t, y, None, 1)[0]),
        ("t1 fit, 101 points", 5, lambda: _core.fitting.fit_t1(t1x, t1y, 1e6, 0.1, "hardened", 1)["x"]),
        ("common peak, 3 x 101 points", 5,
         lambda: _core.pulse.common_peak(x, curves, 1.5, None, 0.5, 4.0, None, 1)),
        ("multiscale peaks, 1001 points", 200, lambda: _core.signal.ampd_peaks(spectrum)),
        ("multiscale peaks, 20000 points", 3, lambda: _core.signal.ampd_peaks(noise)),
        ("flux search, 120 x 240 (bands, LM)", 3,
         lambda: _core.flux.flux_sweep_search(freq_hz, bias, s, s, s)),
    ]


def same(a, b):
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(p, q) for p, q in zip(a, b))
    a, b = np.asarray(a), np.asarray(b)
    if a.dtype.kind != "f":
        return np.array_equal(a, b)
    return np.array_equal(a, b, equal_nan=True)


def bounded(fn):
    def run():
        _clock.start(1e6)
        try:
            return fn()
        finally:
            _clock.stop()
    return run


def main(rounds=5):
    print(f"{'kernel':<40}{'unbounded ms':>14}{'bounded ms':>12}{'ratio':>8}  same answer")
    for name, repeat, fn in cases():
        quiet = io.StringIO()
        with contextlib.redirect_stdout(quiet):
            free, armed = best_of([fn, bounded(fn)], repeat, rounds)
            agree = same(fn(), bounded(fn)())
        print(f"{name:<40}{free * 1e3:>14.3f}{armed * 1e3:>12.3f}{free / armed:>8.2f}  {agree}")


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 5)

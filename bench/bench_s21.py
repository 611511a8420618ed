"""S21 dip detection: the C++ detector (construction and scoring) against the
same signal chain done with NumPy/SciPy (unwrap, detrend, butter, filtfilt,
find_peaks), in one process, on sweeps of 10^3, 10^4 and 10^5 samples. Prints
the cost per sample of each side (flat for the detector: scoring finds run
boundaries and minima once per sweep) and their ratio.

Run by hand: python bench/bench_s21.py [repeats at 10^3 samples]
"""
import sys
from pathlib import Path

import numpy as np
from scipy import signal

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from tests.fixtures.s21 import Dip, resonator_sweep  # noqa: E402
from vantrel import _core  # noqa: E402
from vantrel.task.s21peak.peakdetect import SharpPeakDetector  # noqa: E402
from bench._timing import best_of  # noqa: E402


def scipy_chain(x, amp, phi):
    """Phase preparation and the single-dip detector's smoothing and
    candidate search, with the library routines."""
    phi = np.asarray(phi, dtype=float).copy()
    phi[~np.isfinite(phi)] = 0.0
    phi = signal.detrend(np.unwrap(phi))

    def norm(v):
        return (v - np.min(v)) / (np.max(v) - np.min(v))

    def sharp_dips(v):
        dy = np.gradient(v)
        k = np.abs(np.gradient(dy)) / (1 + dy**2) ** 1.5
        peaks, _ = find_peaks(-v, prominence=np.std(-v) / 10)
        return int(np.sum(k[peaks] > 0.0001))

    def lowpass(v, c):
        b, a = signal.butter(4, c, btype="low", analog=False)
        return signal.filtfilt(b, a, v)

    def average(v):
        for _ in range(3):
            v = np.convolve(np.pad(v, 1, mode="reflect"), np.ones(3) / 3, mode="valid")
        return v

    def smooth(v, v_norm, top, slope):
        n = len(v)
        s1 = 1 / (1 + np.exp(35 * ((1 - sharp_dips(v_norm) / n) - 0.75)))
        first = average(lowpass(v, top - slope * s1))
        s2 = 1 / (1 + np.exp(-1 * (sharp_dips(first) - 13)))
        return average(lowpass(v, top - slope * s2))

    amp_norm, phi_norm, x_norm = norm(amp), norm(phi), norm(x)
    amp_smooth = smooth(amp, amp_norm, 0.1, 0.08)
    phi_smooth = smooth(phi, phi_norm, 0.2, 0.18000000000000002)
    candidates, _ = find_peaks(-amp_norm, prominence=np.std(-amp_norm) / 10)
    return candidates, amp_smooth, phi_smooth, x_norm


find_peaks = signal.find_peaks


def ours(x, amp, phi):
    prepared = _core.s21.prepare_phase(np.asarray(phi, dtype=float))
    return SharpPeakDetector(x, amp, prepared).detect_sharp_peaks()


def main():
    repeat = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    print(f"{'samples':>8} {'scipy chain':>16} {'C++ detector':>16} {'ratio':>8}")
    for n in (1_000, 10_000, 100_000):
        sw = resonator_sweep(dips=(Dip(6.006e9), Dip(6.013e9, kappa=0.5e6)), n=n, seed=0)
        reps = max(3, repeat * 1000 // n)
        t_scipy, t_ours = best_of(
            [lambda: scipy_chain(sw.x, sw.amp, sw.phi), lambda: ours(sw.x, sw.amp, sw.phi)], reps)
        print(f"{n:>8} {t_scipy / n * 1e9:>11.1f} ns/s {t_ours / n * 1e9:>11.1f} ns/s {t_scipy / t_ours:>7.1f}x")


if __name__ == "__main__":
    main()

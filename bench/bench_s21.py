"""S21 dip detection: the C++ detectors against their construction written
with NumPy/SciPy (unwrap, detrend, butter, filtfilt, find_peaks, pad and
convolve), in one process, on sweeps of 10^3, 10^4 and 10^5 samples.

Both sides do the same work: phase preparation, edge trim, normalisation and
the adaptive smoothing of amplitude and phase, plus the candidate dips
(single) or nothing more (multi). Their outputs are compared before timing.
The last column times the whole C++ detector (construction and scoring) against
the same SciPy construction, so scoring is extra work on our side only: the
scoring written as plain Python loops over candidates (tests/s21peak/reference.py)
takes 0.5 s at 10^4 samples and about a minute at 10^5, so it is checked for
equal results at 10^3 and 10^4 but not timed.

A last row runs the single detector's construction round-robin over a set
of unlike sweeps (noise, dips and widths differ): the table's rows repeat one
sweep, which lets the construction's guess at its second smoothing (taken
from the sweeps before) come true every time, while here it seldom holds.

The image rows time the whole-record call (the service's: every qubit of a
record's image in one core call) on 1000 unlike sweeps of 10^3 samples and
100 of 10^4, against the same call made once per qubit (one sweep each), in
ns per sample per sweep; the results of the two are compared first.

Run by hand: python bench/bench_s21.py [repeats at 10^3 samples]
"""
import sys
from pathlib import Path

import numpy as np
from scipy import signal

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from tests.fixtures.s21 import Dip, resonator_sweep  # noqa: E402
from tests.s21peak import reference  # noqa: E402
from vantrel import _core  # noqa: E402
from vantrel.task.s21peak.peakdetect import SharpPeakDetector  # noqa: E402
from vantrel.task.s21peakmulti.peakdetect import SharpPeakDetector as MultiDetector  # noqa: E402
from bench._timing import best_of  # noqa: E402

find_peaks = signal.find_peaks


# The plain NumPy/SciPy steps of the oracle serve as the user's code; only its
# sharp-dip count loops over peaks in Python, so it is written vectorised here.
prepare_phase, trim, norm, lowpass, average = (
    reference.prepare_phase, reference.trim, reference.norm, reference.lowpass, reference.mavg)


def sharp_count(v, maxima):
    dy = np.gradient(v)
    k = np.abs(np.gradient(dy)) / (1 + dy**2) ** 1.5
    t = v if maxima else -v
    peaks, _ = find_peaks(t, prominence=np.std(t) / 10)
    return int(np.sum(k[peaks] > 0.0001))


def scipy_single(x, amp, phi):
    """The single-dip detector's construction and its candidate dips."""
    phi = prepare_phase(phi)
    offset, x, amp, phi = trim(x, amp, phi, 0.1)
    amp_norm, phi_norm, x_norm = norm(amp), norm(phi), norm(x)
    n = len(amp)

    def smooth(v, v_norm, top, slope):
        law = (lambda s: 0.4 - 0.38 * s) if n < 50 else (lambda s: top - slope * s)
        s1 = 1 / (1 + np.exp(35 * ((1 - sharp_count(v_norm, False) / n) - 0.75)))
        first = average(lowpass(v, law(s1)))
        s2 = 1 / (1 + np.exp(-1 * (sharp_count(first, False) - 13)))
        return average(lowpass(v, law(s2)))

    amp_smooth = smooth(amp, amp_norm, 0.1, 0.08)
    phi_smooth = smooth(phi, phi_norm, 0.2, 0.18000000000000002)
    amp_smooth_norm = (amp_smooth - np.min(amp)) / (np.max(amp) - np.min(amp))
    phi_smooth_norm = (phi_smooth - np.min(phi)) / (np.max(phi) - np.min(phi))
    candidates, _ = find_peaks(-amp_norm, prominence=np.std(-amp_norm) / 10)
    return offset, x_norm, amp_norm, phi_norm, amp_smooth, phi_smooth, amp_smooth_norm, phi_smooth_norm, candidates


def ours_single(x, amp, phi):
    phi = _core.s21.prepare_phase(np.asarray(phi, dtype=float))
    return _core.s21.single_prepare(x, amp, phi, with_minima=True)


def scipy_multi(x, amp, phi):
    """The multi-dip detector's construction."""
    phi = prepare_phase(phi)
    offset, x, amp, phi = trim(x, amp, phi, 0.01)
    x_norm, amp_norm, phi_norm = norm(x), norm(amp), norm(phi)
    n = len(x)

    def smooth(v, v_norm):
        s = 1 / (1 + np.exp(60 * ((1 - sharp_count(v_norm, True) / n) - 0.8)))
        return lowpass(v, 0.4 - 0.38 * s)

    amp_smooth, phi_smooth = smooth(amp, amp_norm), smooth(phi, phi_norm)
    return offset, x_norm, amp_norm, phi_norm, amp_smooth, phi_smooth, norm(amp_smooth), norm(phi_smooth)


def ours_multi(x, amp, phi):
    phi = _core.s21.prepare_phase(np.asarray(phi, dtype=float))
    return _core.s21.multi_prepare(x, amp, phi)


def detector(cls):
    def run(x, amp, phi):
        return cls(x, amp, _core.s21.prepare_phase(np.asarray(phi, dtype=float))).detect_sharp_peaks()
    return run


def check_construction(name, want, got, atol=1e-12):
    """(start, stop, arrays..., [minima]) from the core against the SciPy tuple."""
    offset, arrays = want[0], want[1:]
    assert got[0] == offset, (name, "offset", got[0], offset)
    for k, (w, g) in enumerate(zip(arrays, got[2:])):
        if w.dtype.kind == "f":
            np.testing.assert_allclose(g, w, rtol=1e-9, atol=atol, err_msg=f"{name} array {k}")
        else:
            np.testing.assert_array_equal(g, w, err_msg=f"{name} array {k}")


def check_detection(name, sw, ours, ref_cls):
    want = ref_cls(sw.x, sw.amp, reference.prepare_phase(sw.phi)).detect()
    got = ours(sw.x, sw.amp, sw.phi)
    assert list(got[0]) == list(want[0]), (name, got[0][:10], want[0][:10])
    np.testing.assert_allclose(got[1], want[1], rtol=1e-9, err_msg=name)


def main():
    repeat = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    rows = (("s21peak", scipy_single, ours_single, detector(SharpPeakDetector), reference.Single),
            ("s21peakmulti", scipy_multi, ours_multi, detector(MultiDetector), reference.Multi))
    print("ns per sample; construction: the same work on both sides; detector: ours adds scoring")
    print(f"{'detector':>12} {'samples':>8} {'scipy':>9} {'C++ build':>10} {'ratio':>7} "
          f"{'C++ detector':>13} {'ratio':>7}")
    for name, theirs, ours, whole, ref_cls in rows:
        for n in (1_000, 10_000, 100_000):
            sw = resonator_sweep(dips=(Dip(6.006e9), Dip(6.013e9, kappa=0.5e6)), n=n, seed=0)
            check_construction(name, theirs(sw.x, sw.amp, sw.phi), ours(sw.x, sw.amp, sw.phi))
            if n <= 10_000:
                check_detection(name, sw, whole, ref_cls)
            reps = max(3, repeat * 1000 // n)
            t_scipy, t_build, t_whole = best_of(
                [lambda: theirs(sw.x, sw.amp, sw.phi), lambda: ours(sw.x, sw.amp, sw.phi),
                 lambda: whole(sw.x, sw.amp, sw.phi)], reps)
            print(f"{name:>12} {n:>8} {t_scipy / n * 1e9:>9.1f} {t_build / n * 1e9:>10.1f} "
                  f"{t_scipy / t_build:>6.1f}x {t_whole / n * 1e9:>13.1f} {t_scipy / t_whole:>6.1f}x")
    varied_row(repeat)
    image_rows()


def varied_sweeps(n, count=12):
    rng = np.random.default_rng(1)
    sweeps = []
    for q in range(count):
        noise = (0.002, 0.005, 0.02, 0.05)[q % 4]
        f0 = 6.002e9 + rng.uniform(0, 0.016e9)
        dips = ((Dip(f0, kappa=rng.uniform(0.3e6, 2e6)),) if q % 2
                else (Dip(f0), Dip(min(f0 + 3e6, 6.019e9), kappa=0.5e6)))
        sweeps.append(resonator_sweep(dips=dips, n=n, amp_noise=noise, phase_noise=noise, seed=q))
    return sweeps


def varied_row(repeat):
    n = 10_000
    sweeps = varied_sweeps(n)
    # On the noisier of these the two phase preparations (unwrap, then the
    # least-squares line) round apart by about 1e-12 rad, which near a zero
    # of the detrended phase the table's absolute floor would flag.
    for sw in sweeps:
        check_construction("s21peak varied", scipy_single(sw.x, sw.amp, sw.phi), ours_single(sw.x, sw.amp, sw.phi),
                           atol=1e-10)

    def each(fn):
        # Each result is dropped before the next sweep, as in the rows above
        # (kept, they would hold on to the buffers the next call reuses).
        def run():
            for sw in sweeps:
                fn(sw.x, sw.amp, sw.phi)
        return run

    t_scipy, t_build = best_of([each(scipy_single), each(ours_single)], max(3, repeat * 1000 // n // len(sweeps)))
    per = len(sweeps) * n
    print(f"{'s21peak':>12} {'varied':>8} {t_scipy / per * 1e9:>9.1f} {t_build / per * 1e9:>10.1f} "
          f"{t_scipy / t_build:>6.1f}x   ({len(sweeps)} unlike sweeps of {n}, round-robin)")


def image_rows():
    print(f"{'detector':>12} {'image':>12} {'per qubit':>10} {'one call':>9} {'ratio':>7}   (ns per sample per sweep)")
    for count, n in ((1000, 1_000), (100, 10_000)):
        image = {f"Q{q}": sw.entry() for q, sw in enumerate(varied_sweeps(n, count))}
        for name in ("single", "multi"):
            call = getattr(_core.s21, f"{name}_detect_image")
            whole = call(image, np.ndarray)
            alone = [call({k: v}, np.ndarray) for k, v in image.items()]
            assert repr(whole) == repr(tuple([one[j][0] for one in alone] for j in range(3))), name
            t_alone, t_whole = best_of(
                [lambda: [call({k: v}, np.ndarray) for k, v in image.items()], lambda: call(image, np.ndarray)],
                max(3, 20_000_000 // (count * n * 100)))
            per = count * n
            print(f"{name:>12} {f'{count} x {n}':>12} {t_alone / per * 1e9:>10.1f} {t_whole / per * 1e9:>9.1f} "
                  f"{t_alone / t_whole:>6.2f}x")


if __name__ == "__main__":
    main()

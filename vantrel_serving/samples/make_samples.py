"""Writes the sample record of every upload route into this folder, one file
per route named after its path, replacing what is there:

    python -m vantrel_serving.samples.make_samples

Each sample is a seeded synthetic measurement of two qubits, Q1 and Q2, with
noise, in the units the instruments report (Hz, ns, probabilities), of a few
to a few tens of KB. ``samples()`` also gives where the physics put the
features each route should find: the route tests check the answers against
it, and check that the files are what this script writes.
"""
from typing import NamedTuple

import numpy as np

from vantrel_serving.samples import SAMPLES
from vantrel_serving.samples.physics import (
    BEND, JUMP, Dip, damped_cosine, drag_curves, flux_map, iq_clouds, lorentz_spectrum, pi_pulse_curves,
    power_sweep, rb_scan, resonator_sweep, spectrum_map, t1_scan, t2_scan)


class Sample(NamedTuple):
    record: dict  # {"image": {qubit: entry}}, as np.save stores it
    truth: dict  # qubit -> where the features are, in the units of the route's answer


def _by_qubit(entries, truths):
    names = ("Q1", "Q2")
    return Sample({"image": dict(zip(names, entries))}, dict(zip(names, truths)))


def s21peak():
    # Each qubit's readout resonator, swept over 10 MHz in 25 kHz steps.
    resonators = (6.4512e9, 6.5237e9)
    sweeps = [resonator_sweep((Dip(f0, kappa=0.8e6, depth=0.7),), n=401, f_start=f0 - 5.2e6, f_stop=f0 + 4.8e6,
                              seed=seed) for seed, f0 in enumerate(resonators, 1)]
    return _by_qubit([s.entry() for s in sweeps], [[f0] for f0 in resonators])


def s21peakmulti():
    # 20 MHz of the feedline around each qubit's resonator: its neighbours show too.
    windows = ((6.445e9, (6.4512e9, 6.4588e9)), (6.513e9, (6.5165e9, 6.5237e9, 6.5301e9)))
    sweeps = [resonator_sweep([Dip(f0, kappa=0.6e6, depth=0.7 - 0.05 * i) for i, f0 in enumerate(dips)],
                              n=401, f_start=start, f_stop=start + 20e6, seed=seed)
              for seed, (start, dips) in enumerate(windows, 3)]
    return _by_qubit([s.entry() for s in sweeps], [list(dips) for _, dips in windows])


def s21vflux():
    # Q1 also shows a resonator the bias does not tune; Q2 was swept downwards.
    f1, bias1, s1, arc1 = flux_map(n_bias=31, n_freq=121, line_at=4.9e9, seed=5)
    f2, bias2, s2, arc2 = flux_map(n_bias=31, n_freq=121, line_at=None, seed=8, descending_freq=True)
    return _by_qubit([[f1, bias1, s1], [f2, bias2, s2]],
                     [{"arc": arc1, "lines": [4.9e9]}, {"arc": arc2, "lines": []}])


def singleshot():
    # Readout IQ points in mV; a few state-1 shots relax during the readout.
    centres = ((0.1 + 0.2j, 0.9 + 0.7j), (-0.3 + 0.4j, 0.5 - 0.2j))
    shots = [list(iq_clouds(c0, c1, sigma=sigma, n0=400, n1=400, relaxed=relaxed, seed=seed))
             for (c0, c1), sigma, relaxed, seed in zip(centres, (0.15, 0.2), (0.05, 0.08), (7, 8))]
    return _by_qubit(shots, centres)


# The pi-pulse drive amplitudes (as a fraction of full scale) of Q1 and Q2.
PI_AMPLITUDES = (0.42, 0.57)


def rabicospeak():
    # P(|1>) over the drive amplitude: 0 at no drive, 1 at the pi amplitude.
    x = np.linspace(0.0, 1.0, 51)
    scans = [[x, pi_pulse_curves(x, top, freq=0.5 / top, amplitudes=(0.45,), noise=0.02, seed=seed)[0]]
             for seed, top in enumerate(PI_AMPLITUDES, 9)]
    return _by_qubit(scans, PI_AMPLITUDES)


def spectrum():
    # Qubit spectroscopy over 400 MHz: Q1 shows its 0-1 line and the weaker
    # two-photon 0-2 line below it.
    peaks = (((5.012e9, 0.8, 3e6), (4.905e9, 0.3, 1.5e6)), ((4.873e9, 0.7, 3e6),))
    scans = [list(lorentz_spectrum(p, n=401, start=4.8e9, stop=5.2e9, noise=0.01, seed=seed))
             for p, seed in zip(peaks, (11, 13))]
    return _by_qubit(scans, [sorted(x0 for x0, _, _ in p) for p in peaks])


def _coherence(make, **physics):
    scans = [make(**physics, noise=0.01, seed=seed) for seed in (1, 2)]
    return [[x, y] for x, y, _ in scans], [truth for _, _, truth in scans]


def rabi():
    # Time Rabi: P(|1>) over the drive pulse length, 200 ns per cycle.
    return _by_qubit(*_coherence(damped_cosine, w=0.005, decay=20_000.0, phi=np.pi, span=1_000.0))


def ramsy():
    # Ramsey fringes 2 MHz off resonance, T2* of 5 us.
    return _by_qubit(*_coherence(damped_cosine, w=0.002))


def t1fit():
    return _by_qubit(*_coherence(t1_scan, t1=25_000.0))


def t2fit():
    return _by_qubit(*_coherence(t2_scan))


def rbfit():
    scans, truths = _coherence(rb_scan, p=0.98)
    # The survival probabilities as a one-row array: the first row is the trace.
    return _by_qubit([[m, y[None, :]] for m, y in scans], truths)


def optpipulse():
    # Repeated-pulse curves over the drive amplitude, all at their top at the pi amplitude.
    x = np.linspace(0.0, 1.0, 61)
    return _by_qubit([(pi_pulse_curves(x, top, seed=seed), x) for seed, top in enumerate(PI_AMPLITUDES, 15)],
                     PI_AMPLITUDES)


def delta():
    # Repeated-pulse curves over the drive detuning in Hz, all at their
    # lowest where the drive meets the qubit; the answer is in MHz.
    x = np.linspace(-2e6, 2e6, 81)
    valleys_mhz = (0.35, -0.6)
    curves = [(1.0 - pi_pulse_curves(x / 1e6, top, freq=0.3, seed=seed), x)
              for seed, top in enumerate(valleys_mhz, 17)]
    return _by_qubit(curves, valleys_mhz)


def spectrum2d():
    # Qubit spectroscopy over the flux-bias voltage: the qubit line follows an
    # arc with its top at 0 V. Q2 was swept downwards in frequency.
    s1, volt1, f1, arc1 = spectrum_map(n_volt=31, n_freq=61, seed=19)
    s2, volt2, f2, arc2 = spectrum_map(n_volt=31, n_freq=61, seed=20, descending_freq=True)
    return _by_qubit([[s1, volt1, f1], [s2, volt2, f2]], [arc1, arc2])


def powershift():
    # Readout power sweeps over 6 MHz in 100 kHz steps: Q1's resonance jumps
    # from its dressed to its bare frequency, Q2's bends down and then punches out.
    freq = np.linspace(7.000e9, 7.006e9, 61)
    sweeps = [power_sweep([c / 2 for c in path], freq=freq, seed=seed) for path, seed in ((JUMP, 21), (BEND, 22))]
    return _by_qubit([s.entry() for s in sweeps],
                     [{"class": cls, "freqs": freq[0] + s.columns * (freq[1] - freq[0])}
                      for cls, s in zip((2, 3), sweeps)])


def drag():
    # The two DRAG sequences over the DRAG coefficient cross at its best value.
    crossings = (0.12, -0.31)
    return _by_qubit([list(drag_curves((c,), noise=0.02, seed=seed)) for seed, c in enumerate(crossings, 23)],
                     crossings)


BUILDERS = (s21peak, s21peakmulti, s21vflux, singleshot, rabicospeak, spectrum, rabi, ramsy, t1fit, t2fit, rbfit,
            optpipulse, delta, spectrum2d, powershift, drag)


def samples() -> dict[str, Sample]:
    """Route path without its slash -> Sample."""
    return {build.__name__: build() for build in BUILDERS}


def main():
    for name, sample in samples().items():
        path = SAMPLES / f"{name}.npy"
        np.save(path, sample.record)
        print(f"{path} ({path.stat().st_size} bytes)")


if __name__ == "__main__":
    main()

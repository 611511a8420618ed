"""Synthetic calibration scans with known physics, in the units the
instruments report: frequencies in Hz, delays in ns, probabilities in [0, 1],
benchmarking sequence lengths as integers.

The sample records of the routes are made from these, and so are the tests'
records (``tests/fixtures`` re-exports them), so a sample and the tests that
check it share one picture of each measurement. Every builder takes a seed
and draws its noise from its own generator: the same arguments give the same
scan.
"""
from dataclasses import dataclass, field
from typing import Sequence, Tuple

import numpy as np


def _noisy(y, noise, seed):
    return y + np.random.default_rng(seed).normal(0.0, noise, y.shape) if noise else y


# --- Resonator transmission (S21) sweeps --------------------------------------
#
# A dip is a Lorentzian notch in the amplitude; with ``phase_step`` its phase
# also turns by pi through the resonance (an arctangent of width kappa). A
# linear cable-delay phase and Gaussian noise ride on top, and the phase is
# wrapped into (-pi, pi] as an instrument reports it.


@dataclass(frozen=True)
class Dip:
    f0: float  # resonance frequency, Hz
    kappa: float = 0.3e6  # full linewidth, Hz
    depth: float = 0.8  # fraction of the baseline removed at f0
    phase_step: bool = True


@dataclass
class Sweep:
    x: np.ndarray
    amp: np.ndarray
    phi: np.ndarray
    dips: Tuple[Dip, ...] = ()
    truth: Tuple[int, ...] = field(default_factory=tuple)  # sample index nearest each f0

    def entry(self):
        return [self.x, self.amp, self.phi]


def resonator_sweep(
    dips: Sequence[Dip] = (Dip(6.01e9),),
    n: int = 1001,
    f_start: float = 6.0e9,
    f_stop: float = 6.02e9,
    baseline: float = 1.0,
    amp_noise: float = 0.005,
    phase_noise: float = 0.005,
    cable_delay: float = 50e-9,
    flat_start: int = 0,
    flat_end: int = 0,
    seed: int = 0,
) -> Sweep:
    """One sweep; ``flat_start``/``flat_end`` samples at the ends repeat the
    neighbouring amplitude exactly, as a saturated or clipped instrument gives."""
    rng = np.random.default_rng(seed)
    x = np.linspace(f_start, f_stop, n)
    amp = np.full(n, baseline, dtype=float)
    phi = -2 * np.pi * x * cable_delay
    for d in dips:
        u = 2 * (x - d.f0) / d.kappa
        amp -= baseline * d.depth / (1 + u**2)
        if d.phase_step:
            phi += np.arctan(u)
    amp += rng.normal(0.0, amp_noise, n)
    phi += rng.normal(0.0, phase_noise, n)
    phi = np.angle(np.exp(1j * phi))
    if flat_start:
        amp[:flat_start] = amp[flat_start]
    if flat_end:
        amp[n - flat_end:] = amp[n - flat_end - 1]
    truth = tuple(int(np.argmin(np.abs(x - d.f0))) for d in dips)
    return Sweep(x, amp, phi, tuple(dips), truth)


# --- Coherence, Rabi and benchmarking scans -----------------------------------
#
# Each returns (x, y, truth) with truth the parameters in the order the task
# reports them.


def t1_scan(t1=30_000.0, n=101, span=150_000.0, noise=0.0, seed=0):
    t = np.linspace(0.0, span, n)
    return t, _noisy(np.exp(-t / t1), noise, seed), (1.0, t1, 0.0)


def damped_cosine(w=0.003, decay=5_000.0, amp=0.45, offset=0.5, phi=0.3, n=101, span=2_000.0, noise=0.0, seed=0):
    """Ramsey fringes (w the detuning in GHz, i.e. cycles per ns) or Rabi
    oscillations: [A, B, T1, w, phi]."""
    t = np.linspace(0.0, span, n)
    y = amp * np.exp(-t / decay) * np.cos(2 * np.pi * w * t + phi) + offset
    return t, _noisy(y, noise, seed), (amp, offset, decay, w, phi)


def t2_scan(w=0.004, t2=1_500.0, amp=0.45, offset=0.5, n=101, span=3_000.0, noise=0.0, seed=0):
    """Gaussian-damped fringes: [A, B, T1, T2, w, phi], T1 far beyond the scan."""
    t = np.linspace(0.0, span, n)
    y = amp * np.exp(-((t / t2) ** 2) - t / 140_000.0) * np.cos(2 * np.pi * w * t) + offset
    return t, _noisy(y, noise, seed), (amp, offset, 70_000.0, t2, w, 0.0)


def rb_scan(p=0.99, amp=0.5, offset=0.5, n=60, step=5, noise=0.0, seed=0):
    """Survival probability over sequence lengths 1, 1 + step, ...: [A, B, p]."""
    m = 1 + step * np.arange(n)
    return m, _noisy(amp * p**m + offset, noise, seed), (amp, offset, p)


# --- Flux sweeps and 2-D spectroscopy maps ------------------------------------


def flux_map(n_bias=120, n_freq=240, arc=True, line_at=4.9e9, noise=0.01, seed=0,
             descending_freq=False, descending_bias=False):
    """A resonator dip whose frequency follows a sine of the bias, plus an
    optional bias-independent dip. Returns (freq_hz, bias, s, arc_hz) laid
    out as a flux-sweep qubit entry: s has one row per bias value."""
    rng = np.random.default_rng(seed)
    freq_hz = np.linspace(4.8e9, 5.2e9, n_freq)
    bias = np.linspace(-0.5, 0.5, n_bias)
    if descending_freq:
        freq_hz = freq_hz[::-1].copy()
    if descending_bias:
        bias = bias[::-1].copy()
    arc_hz = 5.05e9 + 0.04e9 * np.sin(6 * bias + 0.3)
    width = 3e6
    s = np.ones((n_bias, n_freq))
    if arc:
        s -= 0.8 / (1 + ((freq_hz[None, :] - arc_hz[:, None]) / width) ** 2)
    if line_at is not None:
        s -= 0.6 / (1 + ((freq_hz[None, :] - line_at) / width) ** 2)
    s += rng.normal(0, noise, s.shape)
    return freq_hz, bias, s, arc_hz


def spectrum_map(n_volt=80, n_freq=200, kind="arc", noise=0.02, seed=0, descending_freq=False, complex_map=False):
    """A qubit line (peak) over voltage: a sine arc, a straight line or
    nothing. Returns (s, volt, freq_hz, curve_hz) as a 2-D spectrum entry:
    s has one row per frequency."""
    rng = np.random.default_rng(seed)
    volt = np.linspace(-1, 1, n_volt)
    freq_hz = np.linspace(4.0e9, 7.0e9, n_freq)
    if descending_freq:
        freq_hz = freq_hz[::-1].copy()
    if kind == "arc":
        curve = 5.5e9 + 1.0e9 * np.cos(2.0 * volt)
    elif kind == "line":
        curve = 5.0e9 + 0.5e9 * volt
    else:
        curve = None
    s = rng.normal(0, noise, (n_freq, n_volt))
    if curve is not None:
        s += np.exp(-((freq_hz[:, None] - curve[None, :]) / 2e7) ** 2)
    if complex_map:
        s = s * np.exp(1j * 0.7)
    return s, volt, freq_hz, curve


# --- Pulse-calibration scans ---------------------------------------------------


def cosine(x, amplitude, freq, top, offset=0.5):
    """amplitude * cos(2 pi freq (x - top)) + offset: maxima at top + k / freq."""
    return amplitude * np.cos(2 * np.pi * freq * (np.asarray(x, dtype=float) - top)) + offset


def pi_pulse_curves(x, top, freq=1.2, amplitudes=(1.0, 0.7, 0.5), noise=0.03, seed=0):
    """Several cosine curves sharing a maximum at ``top``, with noise; one row per curve."""
    rng = np.random.default_rng(seed)
    return np.array([cosine(x, a, freq, top) + noise * rng.standard_normal(len(x)) for a in amplitudes])


# --- Spectra, single shots and DRAG curves --------------------------------------
#
# Spectra: Lorentzian peaks on a flat baseline with Gaussian noise, on an
# ascending or a descending axis. Single shots: two Gaussian IQ clouds, with an
# optional share of state-1 shots that relaxed to the state-0 centre on the way
# (a tail along the line between the centres). DRAG: two curves over a pulse
# parameter that cross at chosen places (one falling, one rising).


def lorentz_spectrum(peaks=((5.0, 1.0, 0.02),), n=1001, start=4.8, stop=5.2, noise=0.01, baseline=0.1,
                     descending=False, seed=0):
    """(x, amp) with a peak of height h and half width g at each (x0, h, g)."""
    rng = np.random.default_rng(seed)
    x = np.linspace(start, stop, n)
    amp = baseline + noise * rng.standard_normal(n)
    for x0, h, g in peaks:
        amp = amp + h / (1 + ((x - x0) / g) ** 2)
    if descending:
        x, amp = x[::-1].copy(), amp[::-1].copy()
    return x, amp


def iq_clouds(c0=0 + 0j, c1=2 + 1j, sigma=0.3, n0=2000, n1=2000, relaxed=0.0, seed=0):
    """Two clouds of complex shots; `relaxed` of the state-1 shots decay towards c0."""
    rng = np.random.default_rng(seed)
    s0 = c0 + sigma * (rng.standard_normal(n0) + 1j * rng.standard_normal(n0))
    s1 = c1 + sigma * (rng.standard_normal(n1) + 1j * rng.standard_normal(n1))
    k = int(relaxed * n1)
    if k:
        where = rng.uniform(0, 1, k)
        s1[:k] = c0 + where * (c1 - c0) + sigma * (rng.standard_normal(k) + 1j * rng.standard_normal(k))
    return s0, s1


def drag_curves(crossings=(0.1,), n=41, start=-1.0, stop=1.0, noise=0.0, seed=0):
    """(x, [y0, y1]): y0 - y1 changes sign at each crossing; y0 falls, y1 rises there."""
    rng = np.random.default_rng(seed)
    x = np.linspace(start, stop, n)
    gap = -np.prod([x - c for c in crossings], axis=0)
    mid = 0.2 * x
    y0 = mid + gap / 2 + noise * rng.standard_normal(n)
    y1 = mid - gap / 2 + noise * rng.standard_normal(n)
    return x, np.vstack([y0, y1])


# --- Readout power sweeps --------------------------------------------------------
#
# Each power row is the complex transmission of a notch resonator,
# ``A * (1 - depth / (1 + 2i (f - f_r) / kappa))``, sampled on one frequency
# axis. The resonance frequency f_r follows a path over the power rows given
# as frequency columns; the linewidth grows with power (so the phase at every
# frequency changes with power even where the line stands still), and a little
# noise rides on top. ``iq`` is laid out as a record holds it: one row per power
# value, one column per frequency.

FREQ = np.linspace(7.000e9, 7.006e9, 121)  # 50 kHz steps


@dataclass
class PowerSweep:
    freq: np.ndarray
    amp: np.ndarray
    iq: np.ndarray
    columns: np.ndarray  # resonance column of every power row

    def entry(self):
        return [self.freq, self.amp, self.iq]


def power_sweep(columns: Sequence[float], *, freq=FREQ, scale=400.0, depth=0.8, kappa=0.25e6,
                broadening=1.5, noise=0.002, seed=0) -> PowerSweep:
    rng = np.random.default_rng(seed)
    columns = np.asarray(columns, dtype=float)
    powers = len(columns)
    amp = np.linspace(0.01, 0.5, powers)
    step = freq[1] - freq[0]
    f_r = freq[0] + columns * step
    width = kappa * (1 + broadening * np.linspace(0, 1, powers) ** 2)
    u = 2 * (freq[None, :] - f_r[:, None]) / width[:, None]
    s21 = 1 - depth / (1 + 1j * u)
    s21 += noise * (rng.normal(size=s21.shape) + 1j * rng.normal(size=s21.shape))
    # A slow power-dependent phase drift, as the line's electrical length warms.
    s21 *= np.exp(1j * 0.3 * np.linspace(0, 1, powers) ** 2)[:, None]
    return PowerSweep(freq, amp, scale * s21, columns)


# Paths of the resonance over 24 power rows, one per class of line.
VERTICAL = [60] * 24                                          # class 1
JUMP = [50] * 12 + [54] + [58] * 11                           # class 2: dressed, brief transition, bare
BEND = [60] * 10 + [59, 58, 57, 56, 55, 54] + [75] * 8        # class 3: bends down, then punches out

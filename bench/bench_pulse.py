"""The three pulse-calibration pipelines (delta, opt_pipulse, rabi_cos_peak)
on a 10-qubit record against the same work written with NumPy/SciPy, in one
process.

Run by hand: python bench/bench_pulse.py [repeat]. For each pipeline it
prints the best time of vantrel's `run`, of a NumPy/SciPy transcription (the
ndimage Gaussian filter, basin hopping with Nelder-Mead and an accept box,
least squares, the same decision) and of the variant users would reach for,
with `curve_fit` in place of the global search; the ratios are theirs / ours
(above 1: vantrel is faster). The answers are printed side by side: both
sides draw fresh random hops, so confidences agree to a few digits, not bits.
"""

import sys

import numpy as np
from bench_fits import best_time  # this folder is on the path when the script runs
from scipy import ndimage, optimize

from vantrel.task.delta import CommonValleyDetectPipeline
from vantrel.task.opt_pipulse import CommonPeakDetectPipeline
from vantrel.task.rabi_cos_peak import FirstPeakDetectPipeline

QUBITS = 10


# ------------------------------------------------------------ the records

def curves(x, top, freq, rng, amplitudes=(1.0, 0.7, 0.5)):
    return np.array([a * np.cos(2 * np.pi * freq * (x - top)) + 0.5 + 0.03 * rng.standard_normal(len(x))
                     for a in amplitudes])


def records():
    rng = np.random.default_rng(7)
    x = np.linspace(0.0, 1.0, 101)
    peak = {f"Q{i}": (curves(x, 0.3 + 0.04 * i, 1.1, rng), x) for i in range(QUBITS)}
    xv = np.arange(0, 1_000_001, 10_000)
    valley = {f"Q{i}": (1.0 - curves(xv / 1e6, 0.3 + 0.04 * i, 1.1, rng), xv) for i in range(QUBITS)}
    rabi = {f"Q{i}": [x, 0.4 * np.cos(2 * np.pi * 1.3 * (x - 0.2 - 0.03 * i)) + 0.5 + 0.01 * rng.standard_normal(101)]
            for i in range(QUBITS)}
    return {"image": valley}, {"image": peak}, {"image": rabi}


# ------------------------------------------------- the NumPy/SciPy transcription

def model(p, x):
    return p[0] * np.cos(2 * np.pi * p[2] * x + p[3]) + p[1]


def guess(x, y):
    c = y.mean()
    spectrum = np.abs(np.fft.rfft(y - c))
    w = np.fft.rfftfreq(len(y), (x[-1] - x[0]) / (len(x) - 1))[np.argmax(spectrum)]
    return np.array([np.max(np.abs(y - c)), c, w, 0.0])


def fit_global(x, y):
    p0 = guess(x, y)
    lo, hi = np.array([-np.inf, -np.inf, 0, -np.pi]), np.array([np.inf, np.inf, 1.5 * p0[2], np.pi])
    res = optimize.basinhopping(
        lambda p: np.sum((model(p, x) - y) ** 2), p0, niter=80, minimizer_kwargs={"method": "Nelder-Mead"},
        accept_test=lambda x_new, **_: bool(np.all(x_new <= hi) and np.all(x_new >= lo)))
    res = optimize.least_squares(lambda p: model(p, x) - y, res.x)
    return res.x, res.success


def fit_curve_fit(x, y):
    p, _ = optimize.curve_fit(lambda t, a, c, w, phi: model((a, c, w, phi), t), x, y, p0=guess(x, y), maxfev=5000)
    return p, True


def r2(y, f, floor):
    ss_tot = np.sum((y - y.mean()) ** 2)
    return 1.0 - np.sum((y - f) ** 2) / ss_tot if ss_tot > floor else 0.0


def common_peak(x, group, fit, sigma=2, threshold=0.5, k=4.0, weights=np.array([2.0, 4.0, 4.0])):
    fits = []
    for y in group:
        y_filt = ndimage.gaussian_filter(y.astype(np.float64), sigma)
        try:
            p, ok = fit(x, y_filt)
        except RuntimeError:
            fits.append(None)
            continue
        fits.append((p, ok, r2(y, model(p, x), 1e-12), y_filt))
    kept = [f for f in fits if f is not None and f[1] and f[2] >= threshold]
    if len(kept) < 2:
        return [], [0.0]
    pos = float(x[np.argmax(np.sum([f[3] for f in kept], axis=0))])
    freqs = [f[0][2] for f in kept if f[0][2] > 1e-8]
    if not freqs:
        return [], [0.0]
    f_max = max(freqs)
    factors = {}
    for f in kept:
        a, _, w, phi = f[0]
        if w <= 1e-8:
            return [], [0.0]
        off = 0.0 if a >= 0 else np.pi
        kc = np.round(pos * w - (off - phi) / (2 * np.pi))
        dist = abs((kc + (off - phi) / (2 * np.pi)) / w - pos)
        if dist > 1 / (4 * f_max):
            return [], [0.0]
        factors[id(f)] = 1.0 / (1.0 + k * dist * f_max)
    n = len(fits)
    wts = weights / weights.sum() if len(weights) == n else np.full(n, 1 / n)
    conf = sum(0.0 if f is None else f[2] * wts[i] * factors.get(id(f), 1.0) for i, f in enumerate(fits))
    return [pos], [float(conf)]


def common_run(record, fit, valley):
    params, confs = [], []
    for waveforms, x in record["image"].values():
        if valley:
            x, waveforms = x / 1e6, -waveforms.astype(np.float64)
        p, c = common_peak(x, waveforms, fit)
        params.append(p)
        confs.append(c)
    return {"params": params, "confs": confs}


def baseline(y, i, a):
    top = max(y[i], y.max()) if a < 0 else y[i]
    n, left, right = len(y), top, top
    j = i - 1
    while j > 0 and y[j] <= y[j + 1]:
        left, j = min(left, y[j]), j - 1
    if j > 0 and y[j] > y[j + 1]:
        left = min(left, y[j])
    j = i + 1
    while j < n - 1 and y[j] <= y[j - 1]:
        right, j = min(right, y[j]), j + 1
    if j < n - 1 and y[j] > y[j - 1]:
        right = min(right, y[j])
    den = top - min(left, right)
    return float(np.clip((top - max(left, right)) / den, 0, 1)) if den > 1e-8 else 0.0


def first_peak(x, amp, fit, sigma=2, threshold=0.5, w_cos=0.6):
    keep = np.nonzero(np.abs(amp) > 1e-10)[0]
    stop = keep[-1] + 1 if len(keep) else 1
    x, amp = x[:stop], amp[:stop]
    p, _ = fit(x, ndimage.gaussian_filter(amp, sigma))
    a, c, w, phi = p
    y = model(p, x)
    score = r2(amp, y, 0.0)
    if score < threshold or abs(a) < 1e-8 or w <= 1e-10:
        return [], [0.0]
    period = 1 / w
    t0 = (-phi if a > 0 else np.pi - phi) / (2 * np.pi * w)
    t0 += np.ceil((x[0] - t0) / period) * period
    if t0 < x[0] or t0 > x[-1]:
        return [], [0.0]
    i = int(np.argmin(np.abs(x - t0)))
    penalty = 1.0
    if len(y) > 1 and y[1] <= y[0]:
        penalty = float(np.clip((y[i] - y[0]) / (2 * abs(a)), 0, 1))
    return [float(t0)], [(w_cos * score + (1 - w_cos) * baseline(y, i, a)) * penalty]


def first_run(record, fit):
    peaks, confs = [], []
    for x, amp in record["image"].values():
        p, c = first_peak(np.asarray(x, float), np.asarray(amp, float), fit)
        peaks.append(p)
        confs.append(c)
    return {"peaks": peaks, "confs": confs}


# -------------------------------------------------------------- timing

def summary(result):
    first, second = result.values()
    return " ".join("-" if not p else f"{p[0]:.3f}/{c[0]:.3f}" for p, c in zip(first, second))


def run(repeat):
    valley, peak, rabi = records()
    settings = dict(sigma=2)
    cases = [
        ("delta", lambda: CommonValleyDetectPipeline(**settings).run(valley),
         lambda: common_run(valley, fit_global, True), lambda: common_run(valley, fit_curve_fit, True)),
        ("optpipulse", lambda: CommonPeakDetectPipeline(**settings).run(peak),
         lambda: common_run(peak, fit_global, False), lambda: common_run(peak, fit_curve_fit, False)),
        ("rabicospeak", lambda: FirstPeakDetectPipeline().run(rabi),
         lambda: first_run(rabi, fit_global), lambda: first_run(rabi, fit_curve_fit)),
    ]
    print(f"{QUBITS} qubits per record; times in seconds, ratios NumPy/SciPy time / vantrel time")
    print(f"{'pipeline':<13}{'vantrel':>10}{'scipy':>10}{'ratio':>8}{'curve_fit':>11}{'ratio':>8}")
    answers = []
    for name, ours, same, users in cases:
        t_ours, r_ours = best_time(ours, repeat)
        t_same, r_same = best_time(same, max(1, repeat // 3))
        t_users, r_users = best_time(users, repeat)
        print(f"{name:<13}{t_ours:>10.3f}{t_same:>10.3f}{t_same / t_ours:>8.1f}{t_users:>11.4f}"
              f"{t_users / t_ours:>8.2f}")
        answers.append((name, r_ours, r_same, r_users))
    print("\nanswers per qubit (position/confidence):")
    for name, r_ours, r_same, r_users in answers:
        print(f"{name}\n  vantrel   {summary(r_ours)}\n  scipy     {summary(r_same)}\n  curve_fit {summary(r_users)}")


if __name__ == "__main__":
    run(int(sys.argv[1]) if len(sys.argv) > 1 else 3)

"""NumPy transcriptions of the DRAG fit confidence and crossing rules, as test oracles."""
import numpy as np


def fit_confidence(y, f):
    y, f = np.asarray(y, float), np.asarray(f, float)
    e = np.abs(f - y)
    r = np.max(y) - np.min(y)
    close = np.sum(e <= 0.05 * r) / len(y)
    density = np.exp(-50 * np.mean((e / r) ** 2))
    max_error = np.max(e) / r if np.max(e) > 0 else 0
    outlier = np.exp(-15 * max_error)
    corr = np.corrcoef(np.sort(y), np.sort(f))[0, 1]
    rank = 0.0 if np.isnan(corr) else (corr + 1) / 2
    base = 0.5 * close + 0.2 * density + 0.2 * rank + 0.1 * outlier
    return float(np.round(np.clip(base, 0.0, 1.0), 4))


def _normalize(v):
    v = np.asarray(v, float)
    return np.zeros(len(v)) if np.max(v) == np.min(v) else (v - np.min(v)) / (np.max(v) - np.min(v))


def window(n, closest):
    half, size = n // 4, n // 2
    left, right = max(0, closest - half), min(n, closest + half)
    if closest - left < half:
        right = min(n, left + size)
    elif right - closest < half:
        left = max(0, right - size)
    return left, right


def crossing_confidence(x, y0, y1, xc):
    x, y0, y1 = (np.asarray(a, float) for a in (x, y0, y1))
    left, right = window(len(x), int(np.argmin(np.abs(x - xc))))
    xn = _normalize(x[left:right])
    a0 = np.degrees(np.arctan(np.polyfit(xn, _normalize(y0[left:right]), 1)[0]))
    a1 = np.degrees(np.arctan(np.polyfit(xn, _normalize(y1[left:right]), 1)[0]))
    return np.exp(-(a0 + 45) ** 2 / (2 * 10 ** 2)) * np.exp(-(a1 - 45) ** 2 / (2 * 10 ** 2))


def crossings(x, y0, y1, deg=8):
    c0, c1 = np.polyfit(x, y0, deg), np.polyfit(x, y1, deg)
    out = []
    for root in np.roots(c0 - c1):
        if root.imag == 0 and np.min(x) <= root.real <= np.max(x):
            out.append((root.real, np.poly1d(c0)(root.real), crossing_confidence(x, y0, y1, root.real)))
    return sorted(out)

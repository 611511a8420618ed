"""The power-row dip search written the way a NumPy/SciPy user would, as the
oracle of the tests and the baseline of the benchmark."""
import numpy as np
from scipy import signal
from scipy.signal import find_peaks

_B, _A = signal.butter(4, 0.5, btype="low", analog=False)


def trim(x, y, z, threshold_ratio=0):
    n = len(x)
    if n <= 1:
        return 0, x, y, z
    threshold_len = int(n * threshold_ratio)
    condition = np.diff(y) == 0
    first_false = np.argmax(~condition) if np.any(~condition) else n - 1
    start = 0
    if first_false >= threshold_len:
        start = 0 if first_false == 0 else first_false + 1
    rev = condition[::-1]
    last_false = np.argmax(~rev) if np.any(~rev) else n - 1
    end = n - 1
    if last_false >= threshold_len:
        end = n - 1 if last_false == 0 else n - last_false - 2
    start = max(0, min(start, n - 1))
    end = max(start, min(end, n - 1))
    return start, x[start:end + 1], y[start:end + 1], z[start:end + 1]


def smooth(y):
    n = len(y)
    if n < 16:
        return signal.filtfilt(_B, _A, np.concatenate([y, np.full(16 - n, y[-1])]))[:n]
    return signal.filtfilt(_B, _A, y)


def normalize(y):
    return (y - np.min(y)) / (np.max(y) - np.min(y))


def prepare_phase(iq_avg_phy):
    phy = np.unwrap(iq_avg_phy)
    if np.any(~np.isfinite(phy)):
        phy = np.nan_to_num(phy, nan=0.0, posinf=0.0, neginf=0.0)
    return signal.detrend(phy)


def _runs(phi, idx, left_cond, left_add, right_cond, right_add, lh=0.0, rh=0.0):
    for l in range(idx, 0, -1):
        if not left_cond(phi[l - 1] - phi[l]):
            break
        lh += left_add(phi[l - 1], phi[l])
    for r in range(idx, len(phi) - 1):
        if not right_cond(phi[r], phi[r + 1]):
            break
        rh += right_add(phi[r], phi[r + 1])
    return lh, rh


def score(s21_amp, s21_phy, x, idx):
    phi_cut = normalize(s21_phy[idx - 1:idx + 2])
    x_cut = normalize(x[idx - 1:idx + 2])
    if np.any(np.isnan(phi_cut)) or np.any(np.isnan(x_cut)):
        angle = 0.0  # an undefined slope scores as a flat one
    else:
        angle = np.degrees(np.arctan(np.polyfit(x_cut, phi_cut, 1)[0]))
    centre = 90 if angle >= 0 else -90
    slope_norm = np.exp(-((angle - centre) ** 2) / (2 * 50**2))
    inc = all(phi_cut[i] < phi_cut[i + 1] for i in range(len(phi_cut) - 1))
    dec = all(phi_cut[i] > phi_cut[i + 1] for i in range(len(phi_cut) - 1))
    p = s21_phy
    if dec:
        lh, rh = _runs(p, idx, lambda d: d >= 0, lambda a, b: a - b, lambda a, b: a - b >= 0, lambda a, b: a - b)
        height = lh + rh
    elif inc:
        lh, rh = _runs(p, idx, lambda d: d <= 0, lambda a, b: b - a, lambda a, b: b - a >= 0, lambda a, b: b - a)
        height = lh + rh
    else:
        lh = rh = height = 0.0
        if p[idx - 1] - p[idx] >= 0 and p[idx + 1] - p[idx] >= 0:
            lh, rh = _runs(p, idx, lambda d: d >= 0, lambda a, b: a - b, lambda a, b: a - b <= 0,
                           lambda a, b: b - a, lh, rh)
            height = max(lh, rh)
        if p[idx - 1] - p[idx] <= 0 and p[idx + 1] - p[idx] <= 0:
            lh, rh = _runs(p, idx, lambda d: d <= 0, lambda a, b: b - a, lambda a, b: a - b >= 0,
                           lambda a, b: a - b, lh, rh)
            height = max(lh, rh)
    a = s21_amp
    la, ra = _runs(a, idx, lambda d: d >= 0, lambda u, v: u - v, lambda u, v: u - v <= 0, lambda u, v: v - u)
    depth = max(la, ra)
    with np.errstate(divide="ignore", invalid="ignore"):
        phy_ratio = np.float64(height) / (np.max(p) - np.min(p))
        amp_ratio = np.float64(depth) / (np.max(a) - np.min(a))
    if not (phy_ratio > 0.5 and amp_ratio > 0.5 and np.max(a) - np.min(a) > 10):
        return None
    conf = lambda r: 1 / (1 + np.exp(-10 * (r - 0.3)))  # noqa: E731
    return conf(phy_ratio) * conf(amp_ratio) * slope_norm


def detect_dips(freq, amp, iq_avg_amp, iq_avg_phy):
    """(rows, columns, confidences) of the accepted dips; maps are F x P."""
    rows, cols, confs = [], [], []
    if len(amp) == 0:
        return rows, cols, confs
    phy = prepare_phase(iq_avg_phy)
    for j in range(len(amp)):
        offset, x, a, p = trim(freq, iq_avg_amp[:, j], phy[:, j])
        s21_amp = smooth(a)
        if len(s21_amp) < 3:
            continue
        peaks, _ = find_peaks(-s21_amp, prominence=np.std(-s21_amp) / 10)
        if len(peaks) == 0:
            continue
        idx = peaks[0]
        if np.abs((s21_amp[idx] - np.mean(s21_amp)) / np.std(s21_amp)) < 1:
            continue
        c = score(s21_amp, p, x, idx)
        if c is not None:
            rows.append(j)
            cols.append(int(idx + offset))
            confs.append(float(c))
    return rows, cols, confs

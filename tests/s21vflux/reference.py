"""Plain NumPy/SciPy rendition of the flux-sweep and 2-D spectrum curve
searches, used as a test oracle and as the benchmark's baseline. It runs the
same steps with the library routines (curve_fit, polyfit, find_peaks,
gaussian_filter) and the same decisions the core makes where the plain
steps would fail: a band that selects nothing is skipped, an arc's span runs
from the smaller to the larger extreme index, a NaN dip confidence counts as
0, a loss with nothing left after dropping the maxima is 0, and the 2-D
spectrum curve is the accepted GHz fit times 1e9. Prints nothing."""
import warnings

import numpy as np
from scipy.ndimage import gaussian_filter
from scipy.optimize import curve_fit
from scipy.signal import find_peaks

STARTS = [e + 1e-15 for e in [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 100]]


def sin_fit(x, A, freq, phi, offset):
    return A * np.sin(freq * x + phi) + offset


def drop_max_mean(r):
    kept = r[r != np.max(r)]
    return float(np.sum(kept) / len(kept)) if len(kept) else 0.0


def sine_fit(x, y, freq, coeffs, drop_max):
    """A failed fit keeps the coefficients it was given and is scored with them."""
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            coeffs, _ = curve_fit(sin_fit, x, y, p0=[max(y), freq, 0, 323], method="lm", maxfev=5000)
    except Exception:
        pass
    r = (np.asarray(y) - sin_fit(np.asarray(x), *coeffs)) ** 2
    loss = drop_max_mean(r) if drop_max else (float(np.sum(r) / len(r)) if len(r) else np.nan)
    return coeffs, loss


def loop_fit(x, y, states, drop_max):
    best, best_loss = 0, np.inf
    for i, start in enumerate(STARTS):
        states[i], loss = sine_fit(x, y, start, states[i], drop_max)
        if loss < best_loss:
            best, best_loss = i, loss
    return best, best_loss


def line_fit(x, y, drop_max):
    a, b = np.polyfit(x, y, 1)
    r = (np.asarray(y) - (a * np.asarray(x) + b)) ** 2
    return a, b, (drop_max_mean(r) if drop_max else float(np.mean(r)))


def new_states():
    return [np.array([200, s, 0, 256], dtype=float) for s in STARTS]


def row_dips(x, amp):
    x = np.asarray(x, dtype=float)
    amp = np.asarray(amp, dtype=float)
    dy = np.gradient(amp)
    d2y = np.gradient(dy)
    sharp = np.abs(d2y) / (1 + dy ** 2) ** 1.5
    peaks, _ = find_peaks(-amp, prominence=np.std(-amp) / 10)
    logistic = lambda v, k, t: 1 / (1 + np.exp(-k * (v - t)))  # noqa: E731
    idx, confs = [], []
    for i in peaks:
        if i < 5 or i >= len(amp) - 5:
            continue
        ls = abs(np.polyfit(x[i - 5:i], amp[i - 5:i], 1)[0])
        rs = abs(np.polyfit(x[i:i + 5], amp[i:i + 5], 1)[0])
        with np.errstate(divide="ignore", invalid="ignore"):
            ratio = np.float64(np.ptp(amp[i - 5:i])) / np.float64(np.ptp(amp[i:i + 5]))
        conf = (0.2 * logistic(sharp[i], 20, 0.05) + 0.2 * logistic(ls, 1e8, 1.5e-8)
                + 0.2 * logistic(rs, 1e8, 1.5e-8) + 0.4 * logistic(ratio, 10, 0.8))
        idx.append(int(i))
        confs.append(float(conf) if np.isfinite(conf) else 0.0)
    return idx, confs


def flux_sweep(volt, freq, s):
    """(arc prediction or None, arc confidence, line columns, line confidences)."""
    volt = np.asarray(volt, dtype=float)
    freq = np.asarray(freq, dtype=float)
    s = np.asarray(s)
    sub = (volt.max() - volt.min()) / 3
    starts = np.linspace(volt.min(), volt.max() - sub, 10)
    states = new_states()
    best = {"loss": 1e10, "pred": None}

    def run_pass(m, test):
        for start in starts:
            sel = (volt >= start) & (volt <= start + sub)
            if not sel.any():
                continue
            y2 = volt[sel][np.argmin(m[:, sel], axis=1)]
            i, loss_cos = loop_fit(freq.tolist(), y2.tolist(), states, True)
            pred = sin_fit(freq, *states[i])
            _, _, loss_line = line_fit(freq, y2, True)
            v2 = y2[y2 != y2.max()] / 1e9
            var2 = float(np.var(v2)) if len(v2) else 0.0
            with np.errstate(divide="ignore", invalid="ignore"):
                lc, ll = np.float64(loss_cos) / 1e9, np.float64(loss_line) / 1e9
                r = lc / ll
            if not test(var2, lc, r):
                lc = 1e10
            if lc < best["loss"]:
                best["loss"], best["pred"] = lc, pred

    def test1(var2, lc, r):
        thr = 0.1 if var2 < 1e-6 else 0.25
        return var2 > 1e-10 and ((r < thr and lc < 500) or (r < 0.15 and lc < 1000))

    run_pass(s.astype(float), test1)
    if best["pred"] is None or len(freq) == 1:
        run_pass(gaussian_filter(s, sigma=1).astype(float),
                 lambda var2, lc, r: r < 0.3 and lc < 300 and var2 > 5e-7)
    centcol = len(freq) // 2
    peaks, confs = row_dips(volt, gaussian_filter(s, sigma=2)[centcol])
    arc, arc_conf, others = None, 0.0, list(zip(peaks, confs))
    pred = best["pred"]
    if pred is not None and len(freq) > 1:
        hi = int(np.argmin(np.abs(volt - pred.max())))
        lo = int(np.argmin(np.abs(volt - pred.min())))
        a, b = min(hi, lo) - 10, max(hi, lo) + 10
        inside = [(p, c) for p, c in zip(peaks, confs) if a <= p <= b]
        others = [(p, c) for p, c in zip(peaks, confs) if not a <= p <= b]
        if inside:
            arc, arc_conf = pred, inside[-1][1]
    lines = [(p, c) for p, c in others if c > 0.5]
    return arc, arc_conf, [p for p, _ in lines], [c for _, c in lines]


def spectrum_2d(volt, freq, s):
    """(kind, curve in Hz, confidence, compress)."""
    volt = np.asarray(volt, dtype=float)
    freq = np.asarray(freq, dtype=float)
    s = np.asarray(s)
    span = freq.max() - freq.min()
    sub = int(span / 1.5)
    starts = np.linspace(freq.min(), freq.max() - sub, 10)
    states = new_states()

    def run_pass(m):
        st = {"cos": 1e10, "line": 1e10, "ratio": 1e9, "cos_pred": None, "line_pred": None, "trace": None}
        for start in starts:
            sel = (freq >= start) & (freq <= start + sub)
            if not sel.any():
                continue
            y = freq[sel][np.argmax(m[sel, :], axis=0)]
            i, loss_cos = loop_fit(volt.tolist(), (y / 1e9).tolist(), states, False)
            a, b, loss_line = line_fit(volt, y / 1e9, False)
            with np.errstate(divide="ignore", invalid="ignore"):
                ratio = np.float64(loss_cos) / np.float64(loss_line)
            loss_cos = 1e10 if loss_cos < 1e-10 else loss_cos
            loss_line = 1e10 if loss_line < 1e-10 else loss_line
            if loss_line < st["line"]:
                st["line"], st["line_pred"] = loss_line, (a * volt + b) * 1e9
            if loss_cos < st["cos"]:
                st.update(cos=loss_cos, ratio=ratio, cos_pred=sin_fit(volt, *states[i]) * 1e9, trace=y)
        return st

    def ok(st):
        return st["line"] < 1e-5 or (st["cos"] < 0.02 and st["ratio"] < 0.6) or st["cos"] < 0.01

    st = run_pass(s.astype(float))
    if not ok(st):
        st = run_pass(gaussian_filter(s, sigma=1).astype(float))
    conf = lambda loss: 1 - 1 / (1 + np.exp(-200.0 * (loss - 0.009)))  # noqa: E731
    if st["line"] < 1e-5:
        return "line", st["line_pred"], conf(st["line"]), 0.0
    if (st["cos"] < 0.02 and st["ratio"] < 0.6) or st["cos"] < 0.01:
        d = np.abs(np.diff(st["trace"])) / span
        best = cur = 0
        for k in range(1, len(d)):
            if d[k] < 0.01 and d[k - 1] < 0.01:
                cur += 1
                best = max(best, cur)
            else:
                cur = 0
        return "arc", st["cos_pred"], conf(st["cos"]), (best / len(d) if len(d) else 0.0)
    return "none", np.array([]), 0.0, 0.0

"""Plain NumPy/SciPy/pandas rendition of the two S21 detectors, used only
as a test oracle for the C++ kernels. Straightforward loops, no shortcuts."""
import math

import numpy as np
import pandas as pd
from scipy import signal
from scipy.signal import find_peaks


def trim(x, y, z, ratio):
    n = len(x)
    if n == 0:
        return 0, x, y, z
    tl = int(n * ratio)
    cond = y[1:] == y[:-1]
    start, end = 0, n - 1
    if n > 1:
        ff = n - 1 if cond.all() else int(np.argmax(~cond))
        if ff >= tl:
            start = ff + 1
        lf = n - 1 if cond.all() else int(np.argmax(~cond[::-1]))
        if lf >= tl:
            end = n - lf - 2
    start = max(0, min(start, n - 1))
    end = max(0, min(end, n - 1))
    if start <= end:
        return start, x[start:end + 1], y[start:end + 1], z[start:end + 1]
    return 0, x, y, z


def norm(y):
    return (y - np.min(y)) / (np.max(y) - np.min(y))


def sharpness(v):
    dy = np.gradient(v)
    d2y = np.gradient(dy)
    return np.abs(d2y) / (1 + dy**2) ** 1.5


def count(v, maxima):
    s = sharpness(v)
    t = v if maxima else -v
    peaks, _ = find_peaks(t, prominence=np.std(t) / 10)
    return int(sum(1 for i in peaks if s[i] > 0.0001))


def lowpass(y, cutoff):
    b, a = signal.butter(4, cutoff, btype="low", analog=False)
    if len(y) <= 16:
        yp = np.concatenate([y, [y[-1]] * (16 - len(y))])
        return signal.filtfilt(b, a, yp)[: len(y)]
    return signal.filtfilt(b, a, y)


def mavg(y, w=3, passes=3):
    for _ in range(passes):
        y = np.convolve(np.pad(y, w // 2, mode="reflect"), np.ones(w) / w, mode="valid")
    return y


def single_smooth(y, s_norm, n_x, phase):
    n = len(s_norm)

    def law(sig):
        if n < 50:
            return 0.4 - 0.38 * sig
        return (0.2 - 0.18000000000000002 * sig) if phase else (0.1 - 0.08 * sig)

    r = count(s_norm, False) / n_x
    c1 = law(1 / (1 + np.exp(35 * ((1 - r) - 0.75))))
    first = mavg(lowpass(y, c1))
    c2 = law(1 / (1 + np.exp(-1 * (count(first, False) - 13))))
    return mavg(lowpass(y, c2)), c1, c2


def multi_smooth(y, s_norm, n_x):
    r = count(s_norm, True) / n_x
    c = 0.4 - 0.38 * (1 / (1 + np.exp(60 * ((1 - r) - 0.8))))
    return lowpass(y, c), c


def prepare_phase(phi):
    p = np.array(phi, dtype=float)
    p[~np.isfinite(p)] = 0.0
    return signal.detrend(np.unwrap(p))


class Single:
    def __init__(self, x, amp, phi):
        x, amp, phi = np.array(x, float), np.array(amp, float), np.array(phi, float)
        self.offset, self.x, self.amp, self.phi = trim(x, amp, phi, 0.1)
        self.amp_norm, self.phi_norm, self.x_norm = norm(self.amp), norm(self.phi), norm(self.x)
        self.amp_smooth = single_smooth(self.amp, self.amp_norm, len(self.x), False)[0]
        self.phi_smooth = single_smooth(self.phi, self.phi_norm, len(self.x), True)[0]
        self.amp_smooth_norm = (self.amp_smooth - np.min(self.amp)) / (np.max(self.amp) - np.min(self.amp))
        self.phi_smooth_norm = (self.phi_smooth - np.min(self.phi)) / (np.max(self.phi) - np.min(self.phi))

    def detect(self, min_sharpness=1e-05):
        L = lambda v, k, t: 1 / (1 + math.exp(-k * (v - t)))
        n = len(self.amp_norm)
        sh = sharpness(self.amp_norm)
        cands, _ = find_peaks(-self.amp_norm, prominence=np.std(-self.amp_norm) / 10)
        half = max(int(0.15 * n), 5)
        p, a, an, xn = self.phi_smooth_norm, self.amp_smooth_norm, self.amp_norm, self.x_norm
        amp_h = np.max(a) - np.min(a)
        amp_ho = np.max(an) - np.min(an)
        ratio = amp_h / amp_ho if amp_ho > amp_h else amp_ho / amp_h
        rec = []
        for idx in cands:
            if not sh[idx] > min_sharpness:
                continue
            tl, tr = max(0, idx - 1), min(n - 1, idx + 1)
            s, e = tl, tr
            up = not (p[tl] > p[tr])
            for l in range(idx, 0, -1):
                if (p[l - 1] - p[l] <= 0) if up else (p[l - 1] - p[l] >= 0):
                    s = l - 1
                else:
                    break
            for r in range(idx, n - 1):
                if (p[r + 1] - p[r] >= 0) if up else (p[r + 1] - p[r] <= 0):
                    e = r + 1
                else:
                    break
            ang = np.degrees(np.arctan(np.polyfit(xn[s:e + 1], p[s:e + 1], 1)[0]))
            sn = np.exp(-((ang - 90) ** 2) / 800) if ang > 0 else (
                np.exp(-((ang + 90) ** 2) / 800) if ang < 0 else 0)
            ts, te = max(0, idx - half), min(n, idx + half + 1)
            cut = self.amp_smooth[ts:te]
            mins = [i for i in range(1, len(cut) - 1) if cut[i] < cut[i - 1] and cut[i] < cut[i + 1]]
            if not mins:
                continue
            anchor, best = None, None
            for i in mins:
                d = abs(ts + i - idx)
                if best is None or d < best:
                    anchor, best = ts + i, d
            lh = rh = 0.0
            ls = rs = 0
            li, ri = 10**100, -1
            for l in range(anchor, 0, -1):
                if a[l - 1] - a[l] >= 0:
                    lh += a[l - 1] - a[l]; ls += 1; li = l - 1
                else:
                    break
            for r in range(anchor, n - 1):
                if a[r + 1] - a[r] >= 0:
                    rh += a[r + 1] - a[r]; ri = r + 1; rs += 1
                else:
                    break
            flx, fly, frx, fry = [], [], [], []
            lho = rho = 0.0
            if li < idx:
                for l in range(idx, li - 1, -1):
                    flx.append(xn[l]); fly.append(an[l])
                lho = an[li] - an[idx]
            if ri > idx:
                for r in range(idx, ri + 1):
                    frx.append(xn[r]); fry.append(an[r])
                rho = an[ri] - an[idx]
            with np.errstate(all="ignore"):
                lhr, rhr = np.float64(lh) / amp_ho, np.float64(rh) / amp_ho
                lhor, rhor = np.float64(lho) / amp_ho, np.float64(rho) / amp_ho
                lar = np.float64(lh) / lho if lh < lho else np.float64(lho) / lh
                rar = np.float64(rh) / rho if rh < rho else np.float64(rho) / rh
            nl, nr = len(flx), len(frx)
            c1 = (nl > 0 and nr > 0 and (
                ((lhr > 0.5 or lhor > 0.5) and (rhr >= 0.05 or rhor >= 0.05))
                or ((rhr > 0.5 or rhor > 0.5) and (lhr >= 0.05 or lhor >= 0.05))
                or ((lhr > 0.9 or lhor > 0.9) and (rhr >= 0 or rhor >= 0))
                or ((rhr > 0.9 or rhor > 0.9) and (lhr >= 0 or lhor >= 0)))
                and ratio > 0.45 and (lar > 0.4 or rar > 0.4))
            c2 = (nl > 0 and nr > 0 and sn >= 0.9 and (
                ((lhr >= 0.1 or lhor >= 0.1) and (rhr >= 0 or rhor >= 0))
                or ((rhr >= 0.1 or rhor >= 0.1) and (lhr >= 0 or lhor >= 0)))
                and ratio > 0.35 and (lar > 0.35 or rar > 0.35))
            if not (c1 or c2):
                continue

            def flen(m, sr, fx):
                if m <= 5:
                    return m
                if sr >= 0.4:
                    l1, l2 = max(math.ceil(m / 8), 5), max(math.ceil(m / 4), 5)
                else:
                    l1, l2 = max(math.ceil(m / 2), 2), max(math.ceil(m / 4), 2)
                return l1 if fx[l1 - 1] > fx[l2 - 1] else l2

            kl, kr = flen(nl, ls / n, flx), flen(nr, rs / n, frx)
            al = np.degrees(np.arctan(np.polyfit(flx[:kl], fly[:kl], 1)[0]))
            ar = np.degrees(np.arctan(np.polyfit(frx[:kr], fry[:kr], 1)[0]))
            shn = (L(-al, 0.2, 20) + L(ar, 0.2, 20)) / 2
            hn = (max(L(lhr, 10, 0.3), L(lhor, 10, 0.3)) + max(L(rhr, 10, 0.3), L(rhor, 10, 0.3))) / 2
            rec.append((idx + self.offset, shn * sn * hn, self.x[idx], self.amp[idx], anchor))
        if not rec:
            return [], [], []
        thred = int(0.01 * n)
        kept = [rec[0]]
        for r in rec[1:]:
            if abs(r[0] - kept[-1][0]) >= thred:
                kept.append(r)
        df = pd.DataFrame(kept, columns=["selected", "confidences", "freq", "yvalue", "peakindex"])
        df = df.loc[df.groupby("peakindex")["yvalue"].idxmin()].reset_index(drop=True)
        df = df.loc[[df["confidences"].idxmax()]]
        return df["selected"].tolist(), df["confidences"].tolist(), df["freq"].tolist()


class Multi:
    def __init__(self, x, amp, phi):
        x, amp, phi = np.array(x, float), np.array(amp, float), np.array(phi, float)
        self.offest, self.x, self.amp, self.phi = trim(x, amp, phi, 0.01)
        self.x_norm, self.amp_norm, self.phi_norm = norm(self.x), norm(self.amp), norm(self.phi)
        self.amp_smooth = multi_smooth(self.amp, self.amp_norm, len(self.x))[0]
        self.phi_smooth = multi_smooth(self.phi, self.phi_norm, len(self.x))[0]
        self.amp_smooth_norm, self.phi_smooth_norm = norm(self.amp_smooth), norm(self.phi_smooth)

    def detect(self, min_sharpness=0.0001):
        S = lambda v, k, t: 1 / (1 + np.exp(-k * (v - t)))
        n = len(self.amp_norm)
        xn, an, s = self.x_norm, self.amp_norm, self.amp_smooth
        sh = sharpness(self.amp_smooth_norm)
        cands, _ = find_peaks(-an, prominence=np.std(-an) / 10)
        rs_ = np.max(s) - np.min(s)
        ra_ = np.max(self.amp) - np.min(self.amp)
        rr = rs_ / ra_ if ra_ > rs_ else ra_ / rs_
        rec = []
        for idx in cands:
            if not sh[idx] > min_sharpness:
                continue
            msn, li, ri, md = -1, -1, -1, -1
            for st in range(max(0, idx - 3), min(n - 1, idx + 3) + 1):
                en = min(n - 1, st + 2)
                if en - st < 2:
                    continue
                th = np.degrees(np.arctan(np.polyfit(xn[st:en], self.phi_norm[st:en], 1)[0]))
                sn = S(abs(th), 2, 87.5)
                if sn > msn:
                    msn, li, ri, md = sn, st, en - 1, th
            if li >= 0 and ri >= li:
                ths = np.degrees(np.arctan(np.polyfit(xn[li:ri + 1], self.phi_smooth_norm[li:ri + 1], 1)[0]))
                if abs(ths - md) > 10:
                    msn = -1
            ts, te = max(0, idx - 5), min(n, idx + 6)
            cut = s[ts:te]
            mins = [i for i in range(1, len(cut) - 1) if cut[i - 1] > cut[i] and cut[i] < cut[i + 1]]
            if not mins:
                continue
            m0 = ts + mins[-1]
            lsum = rsum = 0
            for j in range(m0, 0, -1):
                if s[j - 1] - s[j] >= 0:
                    lsum += 1
                else:
                    break
            for j in range(m0, n - 1):
                if s[j + 1] - s[j] >= 0:
                    rsum += 1
                else:
                    break
            lp = [j for j in range(idx, 0, -1)][: lsum + 1]
            rp = [j for j in range(idx, n - 1)][: rsum + 1]
            if not (lp and rp and msn > 0.1 and rr >= 0.4):
                continue
            if len(lp) > 5:
                lp = lp[: math.ceil(len(lp) / 2)]
            if len(rp) > 5:
                rp = rp[: math.ceil(len(rp) / 2)]
            if len(lp) < 2 or len(rp) < 2:
                continue
            tl = np.degrees(np.arctan(np.polyfit(xn[lp], an[lp], 1)[0]))
            tr = np.degrees(np.arctan(np.polyfit(xn[rp], an[rp], 1)[0]))
            shn = max(S(-tl, 0.2, 35), S(tr, 0.2, 35))
            rec.append((idx + self.offest, shn * msn, self.x[idx], self.amp[idx], li, ri, msn, m0))
        if not rec:
            return [], [], []
        cols = ["selected", "confidences", "freq", "yvalue", "phy_left", "phy_right", "phislope", "peakindex"]
        df = pd.DataFrame(rec, columns=cols)
        df = df.loc[df.groupby(["phy_left", "phy_right"])["yvalue"].idxmin()].reset_index(drop=True)
        df = df.loc[df.groupby("peakindex")["yvalue"].idxmin()].reset_index(drop=True)
        return df["selected"].tolist(), df["confidences"].tolist(), df["freq"].tolist()

"""Plain NumPy transcriptions of the spectrum scoring and searches, as test oracles.

Widths are taken as magnitudes (a descending axis scores as the ascending one).
"""
import numpy as np


def ampd(data):
    data = np.asarray(data, dtype=float)
    n = len(data)
    rowsum = []
    for k in range(1, n // 2 + 1):
        i = np.arange(k, n - k)
        rowsum.append(-int(np.sum((data[i] > data[i - k]) & (data[i] > data[i + k]))))
    if not rowsum:
        return np.zeros(0, dtype=int)
    lam = int(np.argmin(rowsum)) + 1
    p = np.zeros(n, dtype=np.int32)
    for k in range(1, lam + 1):
        i = np.arange(k, n - k)
        p[i] += (data[i] > data[i - k]) & (data[i] > data[i + k])
    return np.where(p == lam)[0]


def threshold_peaks(x, mph=None, mpd=1, threshold=0, edge="rising", kpsh=False, valley=False):
    x = np.atleast_1d(x).astype("float64")
    if x.size < 3:
        return np.array([], dtype=int)
    if valley:
        x = -x
    dx = x[1:] - x[:-1]
    indnan = np.where(np.isnan(x))[0]
    if indnan.size:
        x[indnan] = np.inf
        dx[np.where(np.isnan(dx))[0]] = np.inf
    ine, ire, ife = np.array([[], [], []], dtype=int)
    if not edge:
        ine = np.where((np.hstack((dx, 0)) < 0) & (np.hstack((0, dx)) > 0))[0]
    else:
        if edge.lower() in ["rising", "both"]:
            ire = np.where((np.hstack((dx, 0)) <= 0) & (np.hstack((0, dx)) > 0))[0]
        if edge.lower() in ["falling", "both"]:
            ife = np.where((np.hstack((dx, 0)) < 0) & (np.hstack((0, dx)) >= 0))[0]
    ind = np.unique(np.hstack((ine, ire, ife)))
    if ind.size and indnan.size:
        ind = ind[np.isin(ind, np.unique(np.hstack((indnan, indnan - 1, indnan + 1))), invert=True)]
    if ind.size and ind[0] == 0:
        ind = ind[1:]
    if ind.size and ind[-1] == x.size - 1:
        ind = ind[:-1]
    if ind.size and mph is not None:
        ind = ind[x[ind] >= mph]
    if ind.size and threshold > 0:
        d = np.min(np.vstack([x[ind] - x[ind - 1], x[ind] - x[ind + 1]]), axis=0)
        ind = np.delete(ind, np.where(d < threshold)[0])
    if ind.size and mpd > 1:
        ind = ind[np.argsort(x[ind], kind="stable")][::-1]
        idel = np.zeros(ind.size, dtype=bool)
        for i in range(ind.size):
            if not idel[i]:
                idel = idel | (ind >= ind[i] - mpd) & (ind <= ind[i] + mpd) & (x[ind[i]] > x[ind] if kpsh else True)
                idel[i] = 0
        ind = np.sort(ind[~idel])
    return ind


def width_confidence(x, amp, peak_indices):
    if len(peak_indices) == 0:
        return [], []
    x = np.asarray(x, dtype=float)
    amp = np.asarray(amp, dtype=float)
    n = len(amp)
    mask = np.ones(n, dtype=bool)
    for idx in peak_indices:
        mask[max(0, idx - 5):min(n, idx + 5)] = False
    noise = amp[mask & ~np.isnan(amp)]
    if noise.size == 0:
        noise = np.array([0.0])
    noise = noise[noise <= np.percentile(noise, 95)]
    noise_mean = np.mean(noise)
    iqr = np.percentile(noise, 75) - np.percentile(noise, 25)
    noise_std = iqr / 1.5 if iqr > 0 else 1
    widths, cuts, heights, snrs, snr_conf, hconf = [], [], [], [], [], []
    for idx in peak_indices:
        lh = idx
        while lh > 0 and amp[lh] >= 0.5 * amp[idx]:
            lh -= 1
        rh = idx
        while rh < n - 1 and amp[rh] >= 0.5 * amp[idx]:
            rh += 1
        widths.append(abs(x[rh] - x[lh]))
        lm = idx
        while lm > 0 and amp[lm] >= noise_mean:
            lm -= 1
        if lm > 0 and amp[lm] < noise_mean:
            lm += 1
        rm = idx
        while rm < n - 1 and amp[rm] >= noise_mean:
            rm += 1
        if rm < n - 1 and amp[rm] < noise_mean:
            rm -= 1
        cuts.append(abs(x[rm] - x[lm]))
        h = amp[idx] - noise_mean
        snr = h / noise_std if noise_std != 0 else 0
        heights.append(h)
        snrs.append(snr)
        snr_conf.append(0.1 if snr <= 0 else 0.3 if snr < 1 else 0.5 if snr < 2 else 0.8 if snr < 3 else 1.0)
        hconf.append(max(0, h))
    k = len(peak_indices)
    w = np.array(widths)
    wn = [0.5] * k if np.max(w) == np.min(w) else list((w - np.min(w)) / (np.max(w) - np.min(w)))
    hn = [0.0] * k if np.max(hconf) == 0 else [h / np.max(hconf) for h in hconf]
    conf = []
    for i in range(k):
        c = 0.3 * wn[i] + 0.2 * hn[i] + 0.5 * snr_conf[i]
        if snr_conf[i] < 0.5:
            c *= 0.8
        conf.append(max(0.0, min(1.0, c)))
    for i in range(k):
        if snrs[i] < 3:
            conf[i] = max(0.0, conf[i] * (0.4 if snrs[i] < 1 else 0.55 if snrs[i] < 2 else 0.7))
    if k > 1:
        mh, mw = max(heights), max(widths)
        for i in range(k):
            if heights[i] == mh or widths[i] == mw:
                continue
            avg = ((heights[i] / mh if mh > 0 else 0) + (widths[i] / mw if mw > 0 else 0)) / 2
            conf[i] = max(0.0, conf[i] * (1 - 0.5 * (1 - avg)))
        for rule, factor, from_k in ((lambda hj, h: abs(hj - h) <= 0.3 * h, 0.15, 2),
                                     (lambda hj, h: hj >= 0.8 * h, 0.1, 4)):
            if k < from_k:
                continue
            for i in range(k):
                h = heights[i]
                if h <= 0:
                    continue
                similar = sum(1 for j in range(k) if j != i and rule(heights[j], h))
                if similar:
                    conf[i] = max(0.0, conf[i] * (1 - min(factor * similar, 1)))
        order = sorted(range(k), key=lambda i: -heights[i])
        first, second = heights[order[0]], heights[order[1]]
        reward = 1.0
        if second <= 0:
            reward = 1.3
        else:
            ratio = first / second
            third_flag = k >= 3 and heights[order[2]] >= 0.75 * second
            if ratio > 3.0:
                reward = 1.05 + min(0.1 * (ratio - 3.0) / 2.0, 0.45)
            elif ratio < 2.0:
                pen = 0.5 + (ratio - 1.0) * 0.5
                pen *= max(0.0, min(1.0, 1.7 - heights[order[2]] / second)) if third_flag else 1.0
                conf = [max(0.0, c * pen) for c in conf]
        if reward > 1.0:
            conf[order[0]] = min(1.0, conf[order[0]] * reward)
        mx = max(heights)
        if mx > 0:
            conf = [max(0.0, min(1.0, c * (0.3 + 0.7 * (heights[i] / mx)))) for i, c in enumerate(conf)]
    return conf, cuts

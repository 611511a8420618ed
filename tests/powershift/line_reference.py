"""The image line search written with NumPy and OpenCV's Python module, as
the oracle of the tests and the baseline of the benchmark."""
import cv2
import numpy as np


def gaussian_kernel(size, sigma):
    h = size // 2
    pos = np.linspace(-h, h, size)
    k = np.exp(-(pos**2) / (2 * sigma**2))
    return k / np.sum(k)


def row_filter(data, kernel_size=3, sigma=1.0):
    if kernel_size % 2 == 0:
        kernel_size += 1
    half = kernel_size // 2
    kernel = gaussian_kernel(kernel_size, sigma)
    out = np.zeros_like(data)
    rows, cols = data.shape
    for i in range(rows):
        for j in range(cols):
            start, end = max(0, j - half), min(cols, j + half + 1)
            window = data[i, start:end]
            if len(window) < kernel_size:
                pad = kernel_size - len(window)
                window = np.pad(window, (0, pad) if start == 0 else (pad, 0), mode="edge")
            out[i, j] = np.sum(window * kernel)
    return out


def row_filter_fast(data, kernel_size, sigma):
    """The same filter vectorised (edge padding by index), as a user would write it."""
    if kernel_size % 2 == 0:
        kernel_size += 1
    half = kernel_size // 2
    kernel = gaussian_kernel(kernel_size, sigma)
    cols = data.shape[1]
    j = np.arange(cols)[:, None]
    k = np.arange(kernel_size)[None, :]
    start = np.maximum(0, j - half)
    end = np.minimum(cols, j + half + 1)
    length = end - start
    pad = kernel_size - length
    src = np.where(start == 0, np.where(k < length, start + k, end - 1),
                   np.where(k < pad, start, start + k - pad))
    return np.einsum("rjk,k->rj", data[:, src].astype(np.float64), kernel).astype(data.dtype)


def closest_valid_x(target_x, candidate_points, white_regions, max_attempts=10):
    white_x = [w[0] for w in white_regions]
    if not white_x:
        return None
    candidate_x = sorted(set(p[0] for p in candidate_points))
    if not candidate_x:
        return None
    order = sorted(((c, abs(c - target_x)) for c in candidate_x), key=lambda t: t[1])
    for c, _ in order[:max_attempts]:
        if any(abs(w[0] - c) < 1e-06 for w in white_regions):
            return c
    return min(white_x, key=lambda w: abs(w - target_x))


def detect_lines(x, y, value, kernel_size=7, sigma=1.5, min_line_length=7, edge_percent=15,
                 nearby_pixels=3, max_adjust_attempts=10, fast=False):
    data = np.asarray(value, dtype=np.float32)
    filtered = (row_filter_fast if fast else row_filter)(data, kernel_size, sigma)
    high_pass = filtered - data
    if np.max(high_pass) == 0:
        return [], high_pass, np.zeros_like(high_pass), None, []
    threshold = np.mean(high_pass) + 0.6 * np.std(high_pass)
    binary = np.where(high_pass > threshold, 255, 0).astype(np.uint8)
    rr, cc = np.nonzero(binary[:len(y), :len(x)])
    white = [(x[c], y[r]) for r, c in zip(rr, cc)]
    eroded = cv2.erode(binary, cv2.getStructuringElement(cv2.MORPH_RECT, (1, 3)), iterations=1)
    morph = cv2.dilate(eroded, cv2.getStructuringElement(cv2.MORPH_RECT, (1, 5)), iterations=1)
    contours, _ = cv2.findContours(morph, cv2.RETR_EXTERNAL, cv2.CHAIN_APPROX_SIMPLE)
    lines = []
    for contour in contours:
        if len(contour) < min_line_length:
            continue
        pts = [(x[c], y[r]) for c, r in contour[:, 0, :] if 0 <= r < len(y) and 0 <= c < len(x)]
        if pts:
            lines.append(pts)
    if not lines:
        return [], high_pass, morph, None, white
    x_min, x_max = np.min(x), np.max(x)
    left = x_min + (x_max - x_min) * edge_percent / 100
    right = x_max - (x_max - x_min) * edge_percent / 100
    centred = [any(left <= p[0] <= right for p in line) for line in lines]
    near = lambda a, b: any(np.hypot(p[0] - q[0], p[1] - q[1]) < nearby_pixels for p in a for q in b)  # noqa: E731
    valid = [line for i, line in enumerate(lines)
             if centred[i] or any(o != line and centred[k] and near(line, o) for k, o in enumerate(lines))]
    if not valid:
        return [], high_pass, morph, None, white
    merged = sorted((p for line in valid for p in line), key=lambda p: (p[0], p[1]))
    unique = [merged[0]]
    for p in merged[1:]:
        if np.hypot(p[0] - unique[-1][0], p[1] - unique[-1][1]) > 1e-06:
            unique.append(p)
    ys = [p[1] for p in unique]
    y_min, y_max = min(ys), max(ys)
    lo_t, hi_t = y_min + 0.05 * (y_max - y_min), y_max - 0.05 * (y_max - y_min)
    ends = {}
    for name, pts in (("min", [p for p in unique if p[1] <= lo_t]), ("max", [p for p in unique if p[1] >= hi_t])):
        mean = float(np.mean([p[0] for p in pts]))
        on = [w for w in white if abs(w[0] - mean) < 1e-06]
        adjusted = mean if on else closest_valid_x(mean, pts, white, max_adjust_attempts)
        if not on and adjusted is not None:
            on = [w for w in white if abs(w[0] - adjusted) < 1e-06]
        ends[name] = (mean, adjusted, on, len(pts))
    record = {
        "y_min": y_min, "y_max": y_max, "y_min_threshold": lo_t, "y_max_threshold": hi_t,
        "original_x_minavg": ends["min"][0], "original_x_maxavg": ends["max"][0],
        "adjusted_x_minavg": ends["min"][1], "adjusted_x_maxavg": ends["max"][1],
        "x_minavg_white_points": ends["min"][2], "x_maxavg_white_points": ends["max"][2],
        "ymin_points_count": ends["min"][3], "ymax_points_count": ends["max"][3], "x": x,
    }
    return [unique], high_pass, morph, record, white

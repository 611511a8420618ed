"""Image-based line detector for a power-shift map.

The map is treated as an image: its dips are marked by a horizontal
high-pass, cleaned with vertical morphology and turned into contours, which
are merged into one line; the line's ends are placed on columns holding
marked pixels, the line is sorted into one of five shape classes, key points
are picked and graded. The numerical work runs in ``vantrel._core``; points
are reported as (x, y) pairs of the axes' own values.
"""
import numpy as np

from vantrel import _core
from vantrel.task._arrays import float_vector

_ps = _core.powershift

_CLASS_NAMES = ("class1", "class2", "class3", "class4")


def _pct(v):
    return str(int(v * 100))


def _points(rows, cols, xs, ys):
    return [(xs[c], ys[r]) for r, c in zip(rows, cols)]


class LineDetector:
    """核心线条检测与分析类"""

    def gaussian_kernel(self, kernel_size, sigma):
        """创建高斯核"""
        return _ps.gaussian_kernel(int(kernel_size), float(sigma))

    def apply_horizontal_gaussian_filter(self, data, kernel_size=3, sigma=1.0):
        """应用横向高斯滤波"""
        arr = np.asarray(data)
        if arr.ndim != 2:
            raise ValueError(f"expected a two-dimensional map, got shape {arr.shape}")
        if kernel_size % 2 == 0:
            kernel_size += 1
        kernel = np.asarray(self.gaussian_kernel(kernel_size, sigma), dtype=np.float64)
        if arr.dtype == np.float32:
            return _ps.horizontal_filter_f32(np.ascontiguousarray(arr), kernel)
        out = _ps.horizontal_filter(np.ascontiguousarray(arr, dtype=np.float64), kernel)
        # Each sum is stored in the map's own element type.
        return out if arr.dtype == np.float64 else out.astype(arr.dtype)

    def find_closest_valid_x(self, target_x, candidate_points, white_regions, max_attempts=10):
        """寻找最接近目标x且在白色区域有对应点的x值"""
        if len(white_regions) == 0 or len(candidate_points) == 0:
            return None
        candidate_x = np.array([p[0] for p in candidate_points], dtype=np.float64)
        white_x = np.array([w[0] for w in white_regions], dtype=np.float64)
        return _ps.closest_valid_x(float(target_x), candidate_x, white_x, int(max_attempts))

    def detect_lines(self, x, y, value, q_name, kernel_size=7, sigma=1.5, min_line_length=7,
                     edge_percent=15, nearby_pixels=3, max_adjust_attempts=10):
        """检测线条并计算x均值，确保调整后的x均值必须位于白色区域"""
        data = np.array(value, dtype=np.float32)
        filtered = self.apply_horizontal_gaussian_filter(data, kernel_size, sigma)
        x_axis, y_axis = float_vector(x), float_vector(y)
        xs, ys = np.asarray(x).tolist(), np.asarray(y).tolist()
        closest = None
        if type(self).find_closest_valid_x is not LineDetector.find_closest_valid_x:
            def closest(target, end_pixels, white_pixels):
                return self.find_closest_valid_x(
                    target, _points(*end_pixels, xs, ys), _points(*white_pixels, xs, ys), max_adjust_attempts)
        flat, high_pass, morph, white, line, record = _ps.detect_lines(
            x_axis, y_axis, data, np.ascontiguousarray(filtered, dtype=np.float32), int(min_line_length),
            float(edge_percent), float(nearby_pixels), int(max_adjust_attempts), closest)
        if flat:
            return [], high_pass, np.zeros(data.shape, dtype=np.float32), None, []
        white_regions = _points(*white, xs, ys)
        lines = [_points(*line, xs, ys)] if line[0] else []
        x_mean_results = None
        if record is not None:
            y_min_at, y_max_at, y_min_threshold, y_max_threshold, lower, upper = record
            x_mean_results = {
                "y_min": ys[y_min_at[0]],
                "y_max": ys[y_max_at[0]],
                "y_min_threshold": y_min_threshold,
                "y_max_threshold": y_max_threshold,
                "original_x_minavg": lower[0],
                "original_x_maxavg": upper[0],
                "adjusted_x_minavg": lower[1],
                "adjusted_x_maxavg": upper[1],
                "x_minavg_white_points": [white_regions[i] for i in lower[2]],
                "x_maxavg_white_points": [white_regions[i] for i in upper[2]],
                "ymin_points_count": lower[3],
                "ymax_points_count": upper[3],
                "x": x,
            }
        return lines, high_pass, morph, x_mean_results, white_regions

    def classify_image(self, x, x_mean_results, vertical_length_threshold=0.3):
        """根据x均值结果对图像进行分类"""
        if not x_mean_results:
            return "class5", "无有效x均值结果，默认分类为class5"
        a = x_mean_results.get("adjusted_x_minavg")
        b = x_mean_results.get("adjusted_x_maxavg")
        if a is None or b is None:
            return "class5", "x_minavg或x_maxavg无法调整到白色区域内"
        lower_y = np.array([p[1] for p in x_mean_results["x_minavg_white_points"]], dtype=np.float64)
        upper_y = np.array([p[1] for p in x_mean_results["x_maxavg_white_points"]], dtype=np.float64)
        extent = None
        if "y_max" in x_mean_results and "y_min" in x_mean_results:
            extent = x_mean_results["y_max"] - x_mean_results["y_min"]
        t = vertical_length_threshold
        cls, mid_low, mid_high, x_range, r_min, r_max = _ps.classify(
            float_vector(x), float(a), float(b), lower_y, upper_y, extent, float(t))
        if cls == 5:
            return "class5", (f"x_minavg不在中间20%区域（{mid_low:.2f}-{mid_high:.2f}）"
                              f"或x_maxavg比x_minavg靠右很多: {b - a:.2f} > {0.15 * x_range:.2f}")
        if cls == 1:
            return "class1", (f"x_minavg（{a:.2f}）与x_maxavg（{b:.2f}）相差较小: "
                              f"{abs(b - a):.2f} < {0.05 * x_range:.2f}，判定为垂直于x轴")
        if cls == 2:
            return "class2", (f"底部垂直占比{_pct(r_min)}%和顶部垂直占比{_pct(r_max)}% 均超过{_pct(t)}%，"
                              "判定为两端都有垂直部分")
        if cls == 3:
            return "class3", f"仅底部垂直占比{_pct(r_min)}%超过{_pct(t)}%，判定为底部垂直倾斜向上"
        return "class4", f"底部垂直占比{_pct(r_min)}% < {_pct(t)}%，判定为整体倾斜向上"

    def select_special_points(self, class_name, x_mean_results, lines):
        """根据分类结果选择特殊点"""
        if not x_mean_results or lines is None or len(lines) == 0:
            return []
        a = x_mean_results.get("adjusted_x_minavg")
        b = x_mean_results.get("adjusted_x_maxavg")
        y_max = x_mean_results.get("y_max", 0)
        if a is None:
            return []
        cls = _CLASS_NAMES.index(class_name) + 1 if class_name in _CLASS_NAMES else 0
        all_points = [p for line in lines for p in line]
        if cls in (2, 3) and b is not None:
            # Only these classes search the line, and each point needs both coordinates.
            line_x = np.array([p[0] for p in all_points], dtype=np.float64)
            line_y = np.array([p[1] for p in all_points], dtype=np.float64)
        else:
            line_x = line_y = np.empty(0)
        refs = _ps.special_points(cls, float(a), None if b is None else float(b), float(y_max), line_x, line_y)
        made = {0: lambda i: [a, 0], 1: lambda i: [a, y_max], 2: lambda i: [b, y_max],
                3: lambda i: [all_points[i][0], all_points[i][1]]}
        return [made[kind](i) for kind, i in refs]

    def calculate_confidence(self, keypoints, lines):
        """计算可信度：关键点连接后代表lines中点的程度"""
        if keypoints is None or len(keypoints) < 2 or lines is None or len(lines) == 0:
            return 0.0
        points = [p for line in lines for p in line]
        if not points:
            return 0.0
        key = np.array([(kx, ky) for kx, ky in keypoints], dtype=np.float64)
        pts = np.array([(px, py) for px, py in points], dtype=np.float64)
        confidence = _ps.line_confidence(key[:, 0].copy(), key[:, 1].copy(), pts[:, 0].copy(), pts[:, 1].copy())
        if confidence in (0.0, 1.0):
            return confidence
        return round(confidence, 4)

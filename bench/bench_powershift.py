"""Power-shift line detection: the whole pipeline run on a realistic record
(several qubits, 60 powers x 500 frequencies) and the image line search on
one map, each against the same work written with NumPy/SciPy and OpenCV's
Python module, in one process. Results are compared before timing.

Run by hand: python bench/bench_powershift.py [repeats]
"""
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from tests.fixtures.linemaps import SHAPES, line_map  # noqa: E402
from tests.fixtures.powershift import power_sweep, record  # noqa: E402
from tests.powershift import line_reference, reference  # noqa: E402
from vantrel.task.powershift import LineProcessingPipeline  # noqa: E402
from vantrel.task.powershift.linemark import LineDetector  # noqa: E402
from vantrel.task.powershift.shiftdetect import Point, clusterpeak  # noqa: E402
from bench._timing import best_of  # noqa: E402

FREQ = np.linspace(7.000e9, 7.025e9, 500)
PATHS = {
    "Q1": [240] * 60,
    "Q2": [200] * 30 + [215] + [230] * 29,
    "Q3": [250] * 25 + list(range(249, 239, -1)) + [320] * 25,
    "Q4": [180] * 35 + list(range(181, 206)),
}


def numpy_run(rec):
    """The pipeline as a NumPy/SciPy user writes it: per qubit the maps, the
    SciPy dip search, and the (shared) tracing of the few points."""
    out = {"q_list": [], "confs": [], "class_num_list": [], "keypoints_list": []}
    for name, (freq, amp, iq) in rec["image"].items():
        m = iq.T
        rows, cols, confs = reference.detect_dips(freq, amp, np.abs(m), np.angle(m))
        cls, keys = clusterpeak([Point(r, c) for r, c in zip(rows, cols)], amp, freq, None, name)
        out["q_list"].append(name)
        out["confs"].append(float(np.mean(confs)) if confs else -1)
        out["class_num_list"].append(cls)
        out["keypoints_list"].append([[float(freq[k.y]), float(amp[k.x])] for k in keys])
    return out


def main():
    repeat = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    rec = record({q: power_sweep(p, freq=FREQ, kappa=1.0e6, seed=i) for i, (q, p) in enumerate(PATHS.items())})
    ours = LineProcessingPipeline().run(rec)
    theirs = numpy_run(rec)
    assert ours["class_num_list"] == theirs["class_num_list"] and ours["keypoints_list"] == theirs["keypoints_list"]
    np.testing.assert_allclose(ours["confs"], theirs["confs"], rtol=1e-9)
    print(f"classes {ours['class_num_list']}")
    t_ours, t_np = best_of([lambda: LineProcessingPipeline().run(rec), lambda: numpy_run(rec)], repeat)
    print(f"pipeline run, {len(PATHS)} qubits x 60 powers x 500 freqs: "
          f"C++ {t_ours * 1e3:8.2f} ms   NumPy/SciPy {t_np * 1e3:8.2f} ms   ratio {t_np / t_ours:6.1f}x")

    value = np.tile(line_map(SHAPES["class3"]), (1, 5))  # 60 x 500
    x, y = np.linspace(0, 50, value.shape[1]), np.arange(value.shape[0], dtype=float)
    d = LineDetector()
    got = d.detect_lines(x, y, value, "Q")
    for fast in (False, True):
        want = line_reference.detect_lines(x, y, value, fast=fast)
        assert got[0] == want[0] and got[4] == want[4] and np.array_equal(got[2], want[2])
    t_ours, t_loop, t_vec = best_of([lambda: d.detect_lines(x, y, value, "Q"),
                                     lambda: line_reference.detect_lines(x, y, value),
                                     lambda: line_reference.detect_lines(x, y, value, fast=True)], max(1, repeat // 3),
                                    rounds=2)
    print(f"image line search, 60 x 500 map: C++ {t_ours * 1e3:8.2f} ms   "
          f"NumPy loops + cv2 {t_loop * 1e3:8.2f} ms ({t_loop / t_ours:6.1f}x)   "
          f"vectorised NumPy + cv2 {t_vec * 1e3:8.2f} ms ({t_vec / t_ours:6.1f}x)")


if __name__ == "__main__":
    main()

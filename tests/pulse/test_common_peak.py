"""Common valley (delta) and common peak (opt_pipulse) pipelines and their detector."""
import numpy as np
import pytest
from scipy import ndimage

from tests.fixtures.pulse import cosine, pi_pulse_curves, record
from vantrel.task.delta import CommonValleyDetectPipeline
from vantrel.task.delta import peakdetector as delta_detector
from vantrel.task.opt_pipulse import CommonPeakDetectPipeline
from vantrel.task.opt_pipulse import peakdetector as opt_detector

SERVICE_KWARGS = dict(algorithm="ampd", sigma=2, max_rise_points=10, height_threshold=0.2, min_prominence=0.2,
                      min_denominator=0.3, min_peak_distance=0.05, cosine_weight=0.4, tolerance=0.05)

X1 = np.linspace(0.0, 1.0, 61)
X2 = np.linspace(0.0, 200.0, 81)


def flat(lists):
    return [v for inner in lists for v in inner]


def test_common_peaks_of_a_pi_pulse_record():
    image = {
        "Q1": (pi_pulse_curves(X1, top=0.4), X1),
        "empty": (np.empty((0, 61)), X1),  # no curves: no answer, and it borrows nothing
        "Q2": (pi_pulse_curves(X2, top=70.0, freq=0.006, seed=1), X2, "ignored"),
        # The strong curve puts the sum's maximum at 0.2, a third of a period
        # (beyond a quarter) from the weak curve's nearest maximum.
        "disagree": (np.array([cosine(X1, 10.0, 1.2, 0.2), cosine(X1, 1.0, 1.2, 0.7)]), X1),
        "noise": (np.random.default_rng(5).standard_normal((3, 61)), X1),
        "last_empty": (np.empty((0, 61)), X1),
    }
    out = CommonPeakDetectPipeline(**SERVICE_KWARGS).run(record(image))
    assert list(out) == ["params", "confs"]
    (p1,), (p2,) = out["params"][0], out["params"][2]
    assert p1 in X1 and abs(p1 - 0.4) <= 2 * (X1[1] - X1[0])
    assert p2 in X2 and abs(p2 - 70.0) <= 2 * (X2[1] - X2[0])
    assert all(0.8 < c[0] <= 1.0 for c in (out["confs"][0], out["confs"][2]))
    for i in (1, 3, 4, 5):
        assert out["params"][i] == [] and out["confs"][i] == [0.0]
    assert all(type(v) is float for row in out["params"] + out["confs"] for v in row)


def test_common_valley_on_the_rescaled_axis():
    x = np.arange(0, 2_000_001, 20_000)  # integers, in units reported divided by 1e6
    valleys = 2 * 0.5 - pi_pulse_curves(x / 1e6, top=0.8, freq=0.6, seed=3)  # minima at 0.8
    pipeline = CommonValleyDetectPipeline(**SERVICE_KWARGS)
    (pos,), (conf,) = (v[0] for v in pipeline.run(record({"Q1": (valleys, x)})).values())
    assert pos in x / 1e6 and abs(pos - 0.8) <= 0.04 and 0.8 < conf <= 1.0
    x_list, negated, plot, labels = pipeline.preprocess(record({"Q1": (valleys, x)}))
    assert labels == ["Q1"] and len(x_list) == 3 and x_list[0] is x_list[2]
    assert np.array_equal(negated[0][1], -valleys[1]) and np.array_equal(plot[0], valleys)
    assert plot[0] is not valleys


@pytest.mark.parametrize("pipeline", [CommonPeakDetectPipeline, CommonValleyDetectPipeline])
def test_bare_mapping_and_wrapped_record_agree_and_results_keep_the_last_run(pipeline):
    image = {"Q1": (pi_pulse_curves(X1, top=0.4), X1)}
    p = pipeline()
    wrapped = p.run(record(image))
    first = p.results["result"]
    bare = p.run({"image": image})
    assert bare["params"] == wrapped["params"] and flat(bare["confs"]) == pytest.approx(flat(wrapped["confs"]), abs=1e-3)
    assert p.results["result"] is not first
    assert p.results["result"] == {"common_peaks_list": bare["params"], "peak_confs_list": bare["confs"]}
    assert pipeline().run({"image": {}}) == {"params": [], "confs": []}


GOOD = (np.ones((2, 5)), np.arange(5.0))
PEAK_ENTRY = "量子比特 {} 的数据格式不正确，需为 (waveforms, x, ...) 元组"
VALLEY_ENTRY = "量子比特 {} 的数据格式不正确"
SHAPE = "量子比特 {} 的波形数据格式不正确"


@pytest.mark.parametrize("data, message", [
    ({"picture": {}}, "数据格式无效，缺少 'image' 键"),
    (record({}).item().items(), "数据格式无效，缺少 'image' 键"),
    ({"image": {"Q1": list(GOOD)}}, "entry"),
    ({"image": {"Q1": (np.ones((2, 5)),)}}, "entry"),
    ({"image": {"Q1": (np.ones(5), np.arange(5.0))}}, SHAPE),
    ({"image": {"Q1": (np.ones((2, 5)), list(range(5)))}}, SHAPE),
    ({"image": {"Q1": (np.ones((2, 5)), np.ones((1, 5)))}}, SHAPE),
    ({"image": {"Q1": (np.ones((2, 5)), np.arange(4.0))}}, SHAPE),
    ({"image": {"Q0": GOOD, 7: [GOOD]}}, "entry"),
])
@pytest.mark.parametrize("pipeline, entry", [(CommonPeakDetectPipeline, PEAK_ENTRY),
                                             (CommonValleyDetectPipeline, VALLEY_ENTRY)])
def test_malformed_records(pipeline, entry, data, message):
    qubit = list(data["image"])[-1] if isinstance(data, dict) and "image" in data else None
    expected = (entry if message == "entry" else message).format(qubit)
    with pytest.raises(ValueError) as err:
        pipeline().run(data)
    assert str(err.value) == expected


def test_records_that_are_not_one_mapping():
    with pytest.raises(ValueError, match="size 1"):
        CommonPeakDetectPipeline().run(np.array([{"image": {}}, {"image": {}}], dtype=object))


@pytest.mark.parametrize("module", [delta_detector, opt_detector])
def test_detector_settings(module):
    detector = CommonPeakDetectPipeline(**SERVICE_KWARGS).detector
    assert (detector.sigma, detector.r2_threshold, detector.dist_penalty_k) == (2, 0.5, 4.0)
    assert detector.r2_weights.tolist() == [2, 4, 4] and not hasattr(detector, "tolerance")
    assert module.PeakDetector(r2_weights=None).r2_weights is None
    assert module.PeakDetector.__doc__.startswith("基于余弦拟合质量筛选曲线")
    assert type(module.PeakDetector().cos_fitter) is module.Cos_Fit  # each package fits with its own library
    for weights in ([1, -1, 0], [np.inf, 1, 1], [1e308, 1e308]):
        with pytest.raises(ValueError, match="sum to zero or to a non-finite value"):
            module.PeakDetector(r2_weights=weights)
    with pytest.raises(ValueError, match="sum to zero"):
        CommonValleyDetectPipeline(r2_weights=[0, 0, 0])


def test_curves_are_smoothed_in_float64_as_ndimage_does():
    detector = opt_detector.PeakDetector(sigma=1.5)
    for curve in (np.arange(9, dtype=np.int16) ** 2 % 7, np.linspace(0, 1, 8, dtype=np.float32), np.ones(3)):
        info = detector._fit_one_curve(np.linspace(0, 1, len(curve)), curve)
        expected = ndimage.gaussian_filter(curve.astype(np.float64), 1.5)
        assert info["y_filt"].dtype == np.float64
        np.testing.assert_allclose(info["y_filt"], expected, rtol=1e-12, atol=1e-15)
    info = opt_detector.PeakDetector(sigma=0)._fit_one_curve(X1, cosine(X1, 1, 1.2, 0.4))
    assert list(info) == ["success", "A", "C", "freq", "phase", "r2", "y_fit", "y_filt", "func_cos", "fit_params"]
    assert np.array_equal(info["y_filt"], cosine(X1, 1, 1.2, 0.4)) and info["r2"] > 0.999


class Stepwise(opt_detector.PeakDetector):
    """Overrides a step, so each curve is fitted through the methods of self."""

    calls = 0

    @staticmethod
    def _calc_r2(y_true, y_pred):
        Stepwise.calls += 1
        return opt_detector.PeakDetector._calc_r2(y_true, y_pred)


class FirstCurveFails(opt_detector.PeakDetector):
    def _fit_one_curve(self, x, y_raw):
        return None if y_raw[0] == 99 else super()._fit_one_curve(x, y_raw)


def test_detector_groups_offsets_and_overrides():
    curves = pi_pulse_curves(X1, top=0.4)
    # Only the entry at a group's first curve is read; the others may hold anything.
    x_list = [X1, None, "x", X2, None, None]
    groups = [curves, pi_pulse_curves(X2, top=70.0, freq=0.006, seed=1), []]
    fused = opt_detector.PeakDetector().find_common_peaks(x_list, groups, ["a", "b", "c"])
    stepwise = Stepwise().find_common_peaks(x_list, groups, None)
    assert Stepwise.calls == 6
    assert stepwise[0] == fused[0] and flat(stepwise[1]) == pytest.approx(flat(fused[1]), abs=1e-3)
    assert fused[0][2] == [] and fused[1][2] == [0.0]
    # A failed curve still counts in the weights: 0.2 of the confidence is lost.
    marked = curves.copy()
    marked[0, 0] = 99
    (pos,), (conf,) = (v[0] for v in FirstCurveFails().find_common_peaks([X1] * 3, [marked], None))
    assert abs(pos - 0.4) <= 2 * (X1[1] - X1[0]) and 0.7 < conf <= 0.8


@pytest.mark.parametrize("detector", [opt_detector.PeakDetector(), Stepwise()])
@pytest.mark.parametrize("x", [np.linspace(5e9, 5.1e9, 61), None, "axis"])
def test_an_axis_no_fit_takes_fails_every_fit_of_the_group(detector, x):
    assert detector.find_common_peaks([x] * 3, [pi_pulse_curves(X1, top=0.4)], None) == ([[]], [[0.0]])

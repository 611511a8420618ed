"""First-peak (rabi_cos_peak) pipeline and detector."""
import numpy as np
import pytest
from scipy import ndimage

from tests.fixtures.pulse import cosine, record
from vantrel.task.rabi_cos_peak import FirstPeakDetectPipeline
from vantrel.task.rabi_cos_peak.peakdetector import PeakDetector

X = np.linspace(0.0, 1.0, 51)
SYM = np.linspace(-1.0, 1.0, 81)
NOISE = np.random.default_rng(2).normal(0.0, 0.01, 81)


@pytest.mark.parametrize("x, amp, first", [
    (X, cosine(X, 0.4, 1.3, 0.3) + NOISE[:51], 0.3),
    (X, -cosine(X, 0.4, 1.2, 0.7) + NOISE[:51], 0.7 - 1 / 2.4),  # a valley at 0.7, maxima half a period away
    # Symmetric scans from a negative start: the fitted phase puts a maximum
    # near 0, the first one at or after the start lies whole periods before it.
    (SYM, cosine(SYM, 1.0, 1.5, 0.45) + NOISE, 0.45 - 2 / 1.5),
    (SYM, cosine(SYM, 1.0, 1.5, 0.0) + NOISE, -1 / 1.5),
    (SYM * 100, cosine(SYM * 100, 1.0, 0.012, 20.0) + NOISE, 20.0 - 1 / 0.012),
])
def test_first_maximum_at_or_after_the_start(x, amp, first):
    info = PeakDetector().detect_first_peak(x, amp)
    assert list(info) == ["position", "amplitude", "confidence", "has_peak", "r2", "baseline_ratio",
                          "start_penalty"]
    step = x[1] - x[0]
    assert info["has_peak"] and x[0] <= info["position"] and abs(info["position"] - first) < step
    # Every scan rises into its first maximum; the shallower side of a peak
    # close to the start only falls as far as the scan goes.
    assert info["r2"] > 0.95 and info["start_penalty"] == 1.0 and 0.0 < info["baseline_ratio"] <= 1.0
    assert info["confidence"] == pytest.approx(0.6 * info["r2"] + 0.4 * info["baseline_ratio"], rel=1e-12)
    assert info["confidence"] > 0.6


def test_scan_starting_at_its_top_has_no_confidence():
    info = PeakDetector().detect_first_peak(X, cosine(X, 0.4, 1.5, 0.0))
    assert info["has_peak"] and info["confidence"] < 0.05 and info["start_penalty"] < 0.05


def test_weak_fit_reports_its_r2():
    info = PeakDetector().detect_first_peak(X, np.random.default_rng(0).standard_normal(51))
    assert list(info) == ["has_peak", "confidence"] and not info["has_peak"] and info["confidence"] < 0.5


class Stepwise(PeakDetector):
    calls = []

    def _apply_gaussian_filter(self, amp, sigma):
        Stepwise.calls.append(sigma)
        return super()._apply_gaussian_filter(amp, sigma)


def test_overridden_steps_are_called_and_agree_with_the_fused_fit():
    amp = cosine(X, 0.4, 1.3, 0.3) + NOISE[:51]
    fused = PeakDetector().detect_first_peak(X, amp)
    stepwise = Stepwise().detect_first_peak(X, amp)
    assert Stepwise.calls == [2]
    assert stepwise.keys() == fused.keys()
    assert stepwise["position"] == pytest.approx(fused["position"], abs=1e-4)
    assert stepwise["confidence"] == pytest.approx(fused["confidence"], abs=1e-3)
    assert Stepwise(sigma=0).detect_first_peak(X, amp, apply_filter=False)["has_peak"]
    assert Stepwise.calls == [2]


@pytest.mark.parametrize("sigma", [0, 0.7, 2, 3.5])
@pytest.mark.parametrize("n", [1, 4, 8, 9, 30])
def test_smoothing_matches_ndimage_in_float64(n, sigma):
    amp = (np.arange(n) * 37 % 11).astype(np.int32)  # integers: smoothed in float64 all the same
    out = PeakDetector()._apply_gaussian_filter(amp, sigma)
    expected = ndimage.gaussian_filter(amp.astype(np.float64), sigma) if sigma > 0 else amp
    assert out.dtype == np.float64
    np.testing.assert_allclose(out, expected, rtol=1e-12, atol=1e-14)


@pytest.mark.parametrize("amp, kept", [
    ([1.0, 2.0, 0.0, 0.0], 2),
    ([1.0, 2.0, 1e-10], 2),
    ([1.0, 2.0, 1.5e-10], 3),
    ([0.0, 1.0, 0.0, 2.0, -1e-11], 4),
    ([0.0, 0.0, 0.0], 1),
    ([], 0),
])
def test_trailing_zeros_are_cut(amp, kept):
    x = np.arange(5.0)
    x_trim, amp_trim = FirstPeakDetectPipeline()._trim_trailing_zeros(x, amp)
    assert amp_trim.tolist() == amp[:kept] and x_trim.tolist() == x[:max(kept, 1)].tolist()
    assert x_trim.dtype == amp_trim.dtype == np.float64


def test_pipeline_over_a_record():
    padded = np.concatenate([cosine(X, 0.4, 1.3, 0.3) + NOISE[:51], np.zeros(10)])
    image = {
        "Q1": (np.concatenate([X, X[-1] + 0.02 * np.arange(1, 11)]), padded),  # analysed without the zeros
        "flat": [X, np.zeros(51)],  # cut to one sample: no peak, no failure
        "short": np.array([[0.0, 1.0, 2.0], [1.0, 3.0, 1.0]]),
        "noise": [X, np.random.default_rng(0).standard_normal(51)],
    }
    pipeline = FirstPeakDetectPipeline()
    x_list, amp_list = pipeline.preprocess(record(image))
    assert [len(a) for a in amp_list] == [51, 1, 3, 51] and len(x_list[0]) == 51
    out = pipeline.run(record(image, file_path="scan_7.npy"))
    assert list(out) == ["peaks", "confs"]
    assert abs(out["peaks"][0][0] - 0.3) < 0.02 and 0.8 < out["confs"][0][0] <= 1.0
    assert out["peaks"][1:] == [[], [], []] and out["confs"][1:] == [[0.0]] * 3
    assert pipeline.results == {"scan_7.npy": out}

    single = pipeline.run({"image": image}, True, "ignored", extra=1)
    assert single["peaks"][0] == [pytest.approx(out["peaks"][0][0], abs=1e-3)] and len(single["confs"]) == 1
    assert list(pipeline.results) == ["scan_7.npy", "result"]
    assert pipeline.run({"image": {}}) == {"peaks": [], "confs": []}
    with pytest.raises(IndexError):
        pipeline.run({"image": {}}, single=True)


def test_failures():
    with pytest.raises(ValueError, match="^当前版本仅支持 'cosfit' 算法$"):
        FirstPeakDetectPipeline(algorithm="ampd")
    for bad in ({"picture": {}}, [1, 2], record({}).item().items()):
        with pytest.raises(ValueError, match="^数据格式无效，缺少 'image' 键$"):
            FirstPeakDetectPipeline().run(bad)
    with pytest.raises(TypeError):  # an axis in Hz fails the whole record
        FirstPeakDetectPipeline().run({"image": {"Q1": [X + 5e9, cosine(X, 1, 1.5, 0.3)]}})
    with pytest.raises(ValueError):
        FirstPeakDetectPipeline().run({"image": {"Q1": [X[:40], cosine(X, 1, 1.5, 0.3)]}})

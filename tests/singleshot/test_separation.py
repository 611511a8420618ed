"""Separation score and readout threshold on synthetic IQ clouds."""
import numpy as np
import pytest

from tests.fixtures.spectroscopy import iq_clouds
from vantrel.task.singleshot.complexclassify import ComplexSignalClassify
from waveforms.math.fit import get_threshold_info


def numpy_score(s0, s1):
    cov0 = np.cov(np.vstack([s0.real, s0.imag]))
    cov1 = np.cov(np.vstack([s1.real, s1.imag]))
    delta = np.array([s1.real.mean() - s0.real.mean(), s1.imag.mean() - s0.imag.mean()])
    d = np.sqrt(delta @ np.linalg.inv((cov0 + cov1) / 2) @ delta)
    return min(max(1 - np.exp(-d / 5), 0), 1)


CLOUDS = {
    "separated": iq_clouds(0, 3 + 2j, sigma=0.2, seed=1),
    "overlapping": iq_clouds(0, 0.4 + 0.1j, sigma=0.5, n0=500, n1=3000, seed=2),
    "relaxation tail": iq_clouds(1 + 1j, -1 + 0.5j, sigma=0.3, relaxed=0.2, seed=3),
}


@pytest.mark.parametrize("name", CLOUDS)
def test_score_matches_numpy_and_its_symmetries(name):
    s0, s1 = CLOUDS[name]
    score = ComplexSignalClassify(s0, s1).classify_complex_signals()
    assert score == pytest.approx(numpy_score(s0, s1), rel=1e-12)
    assert type(score) is float and 0 <= score < 1
    assert ComplexSignalClassify(s1, s0).classify_complex_signals() == score
    moved = ComplexSignalClassify((s0 + 3 - 1j) * (0.5 + 2j), (s1 + 3 - 1j) * (0.5 + 2j))
    assert moved.classify_complex_signals(7) == pytest.approx(score, rel=1e-9)
    assert ComplexSignalClassify(s0, s0).calculate_separation(s0, s1) == score


def test_score_edge_cases():
    square = np.array([1 + 1j, 1 - 1j, -1 + 1j, -1 - 1j])
    assert ComplexSignalClassify(square, square + 4).classify_complex_signals() == pytest.approx(0.49984, abs=1e-5)
    assert ComplexSignalClassify(square, square * 1j).classify_complex_signals() == 0.0
    assert np.isnan(ComplexSignalClassify(square[:1], square).classify_complex_signals())
    with pytest.raises(ValueError, match="Singular matrix"):
        ComplexSignalClassify(np.array([1.0, 2, 3]), np.array([4.0, 5, 7])).classify_complex_signals()
    with pytest.raises(ValueError, match="one-dimensional"):
        ComplexSignalClassify([square, square], [square, square]).classify_complex_signals()
    # One cloud in a list stands for that cloud.
    assert ComplexSignalClassify([square], [square + 4]).classify_complex_signals() == pytest.approx(0.49984, abs=1e-5)


def brute_force_threshold(signal0, signal1):
    values = np.unique(np.concatenate([signal0, signal1]))
    f0 = np.searchsorted(np.sort(signal0), values, side="right") / len(signal0)
    f1 = np.searchsorted(np.sort(signal1), values, side="right") / len(signal1)
    best = int(np.argmax(f0 - f1))
    upper = values[best + 1] if best + 1 < len(values) else values[best]
    return values[best] + (upper - values[best]) / 2, (f0 - f1)[best]


@pytest.mark.parametrize("name", CLOUDS)
def test_threshold_info_keys_kinds_and_optimum(name):
    s0, s1 = CLOUDS[name]
    info = get_threshold_info(s0, s1)
    assert set(info) >= {"threshold", "phi", "signal", "idle", "center", "params", "std", "cdf"}
    assert isinstance(info["threshold"], float) and isinstance(info["phi"], float)
    phi = np.angle(s1.mean() - s0.mean())
    assert info["phi"] == pytest.approx(phi, abs=1e-12)
    r0, r1 = s0 * np.exp(-1j * phi), s1 * np.exp(-1j * phi)
    for got, want in zip(info["signal"] + info["idle"], (r0.real, r1.real, r0.imag, r1.imag)):
        np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-12)
    thr, fidelity = brute_force_threshold(info["signal"][0], info["signal"][1])
    assert info["threshold"] == thr and info["fidelity"] == fidelity
    assert info["center"] == pytest.approx([s0.mean(), s1.mean()], rel=1e-12)
    params = info["params"]
    assert params.shape == (2, 7)
    assert params[0, 0] == pytest.approx(r0.real.mean()) and params[1, 1] == pytest.approx(r1.imag.mean())
    assert list(info["std"]) == pytest.approx([r0.real.std(), r1.real.std()], rel=1e-12)
    x, a, b, c = info["cdf"]
    assert len(x) == len(a) == len(b) == len(c) and a[-1] == b[-1] == 1.0
    np.testing.assert_array_equal(c, a - b)


@pytest.mark.parametrize("offset", [0.0, 0.7])
def test_threshold_of_equal_gaussians_is_midway(offset):
    # Equal widths and counts: the optimum lies halfway between the centres.
    s0, s1 = iq_clouds(offset, offset + 2, sigma=0.5, n0=20000, n1=20000, seed=5)
    info = get_threshold_info(s0, s1)
    assert info["threshold"] == pytest.approx(offset + 1.0, abs=0.05)
    assert info["fidelity"] == pytest.approx(0.954, abs=0.01)  # 2 * Phi(2) - 1


def test_separated_clouds_put_the_threshold_in_the_gap():
    s0 = np.array([0.0, 0.1, 0.2]) + 0j
    s1 = np.array([1.0, 1.1, 1.3]) + 0j
    info = get_threshold_info(s0, s1)
    assert info["phi"] == 0.0 and info["threshold"] == pytest.approx(0.6) and info["fidelity"] == 1.0


@pytest.mark.parametrize("s0,message", [
    (np.array([], dtype=complex), "at least one shot"), (np.array([1, np.nan]), "finite"),
    (np.ones((2, 3)), "one-dimensional"), (np.array(["a", "b"]), "numbers")])
def test_threshold_info_refuses_bad_clouds(s0, message):
    with pytest.raises((ValueError, TypeError), match=message):
        get_threshold_info(s0, np.array([1 + 1j, 2 + 2j]))

"""The decisions over fit results, through the bindings: no random fit involved."""
import numpy as np
import pytest

from vantrel._core import pulse

X = np.arange(101) / 100
BUMP_25 = np.exp(-((np.arange(101) - 25) ** 2) / 50)
BUMP_26 = np.exp(-((np.arange(101) - 26) ** 2) / 50)

# Rows [A, C, W, phi]: A >= 0 with phase 0 peaks on the integers, A < 0 on
# the half-integers, so the distances to 0.25 are exactly a quarter period.
UP, DOWN = [1.0, 0.5, 1.0, 0.0], [-1.0, 0.5, 1.0, 0.0]


@pytest.mark.parametrize("success, params, r2, rows, weights, expected", [
    ([True, True], [UP, DOWN], [1.0, 1.0], [BUMP_25, BUMP_25], [2, 4, 4], (True, 0.25, 0.5)),
    ([True, True], [UP, DOWN], [1.0, 1.0], [BUMP_26, BUMP_26], None, (False, 0.0, 0.0)),
    ([True, True], [DOWN, DOWN], [0.5, 0.4999], [BUMP_25, BUMP_25], None, (False, 0.0, 0.0)),
    # Weights 2, 4, 4: a failed third curve still takes its 0.4 share, adding
    # nothing; an unconverged one is not kept but adds its R² at factor 1.
    ([True, True, False], [UP, DOWN, UP], [0.9, 0.8, 0.0], [BUMP_25] * 3, [2, 4, 4],
     (True, 0.25, (0.2 * 0.9 + 0.4 * 0.8) * 0.5)),
    ([True, True, False], [UP, DOWN, UP], [0.9, 0.8, 0.7], [BUMP_25] * 3, [2, 4, 4],
     (True, 0.25, (0.2 * 0.9 + 0.4 * 0.8) * 0.5 + 0.4 * 0.7)),
])
def test_common_peak_decision(success, params, r2, rows, weights, expected):
    found, pos, conf = pulse.decide_common_peak(X, success, np.array(params), np.array(r2), np.array(rows),
                                                0.5, 4.0, weights)
    assert (found, pos) == expected[:2] and conf == pytest.approx(expected[2], abs=1e-12)


def test_zero_sum_weights_are_refused():
    with pytest.raises(ValueError, match="sum to zero"):
        pulse.decide_common_peak(X, [True, True], np.array([DOWN, DOWN]), np.ones(2), np.array([BUMP_25] * 2),
                                 0.5, 4.0, [1.0, -1.0])


def test_first_peak_decision():
    params = np.array([1.0, 0.3, 1.0, np.pi / 2])  # starts at the offset and falls; maximum at 0.75
    y = params[0] * np.cos(2 * np.pi * params[2] * X + params[3]) + params[1]
    info = pulse.decide_first_peak(X, y, params, 0.9, 0.5, 0.6)
    assert list(info) == ["position", "amplitude", "confidence", "has_peak", "r2", "baseline_ratio",
                          "start_penalty"]
    assert info["position"] == pytest.approx(0.75) and info["amplitude"] == pytest.approx(1.3)
    assert info["start_penalty"] == pytest.approx(0.5)
    assert info["confidence"] == pytest.approx((0.6 * 0.9 + 0.4 * info["baseline_ratio"]) * 0.5)
    assert pulse.decide_first_peak(X, y, params, 0.4, 0.5, 0.6) == {"has_peak": False, "confidence": 0.4}
    assert pulse.locate_first_peak(X, params, 0.9, 0.5) == (True, pytest.approx(0.75), 75)

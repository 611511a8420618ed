"""Scoring of both detectors on crafted attribute arrays: quantised
amplitudes give plateaus, equal raw amplitudes and shared minima, so the
grouping and tie rules are exercised far more often than on real sweeps."""
import warnings

import numpy as np
import pytest

from tests.s21peak import reference as ref
from vantrel import _core

S21 = _core.s21


def crafted(seed):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(8, 120)) if seed % 4 else int(rng.integers(200, 400))
    q = rng.choice([0.25, 0.5, 1.0])
    amp = np.round(np.cumsum(rng.normal(size=n)) / q) * q
    with np.errstate(all="ignore"):
        amp_norm = (amp - amp.min()) / np.ptp(amp)
    smooth = np.convolve(np.pad(amp, 1, mode="edge"), np.ones(3) / 3, "valid")
    if rng.integers(0, 2):
        smooth = np.round(smooth * 2) / 2  # flat-bottomed smoothed minima
    # The phase stays continuous: two-sample slopes that tie only through
    # rounding would make either implementation's pick arbitrary.
    phi = np.cumsum(rng.normal(size=n)) * rng.choice([1, 5, 50])
    x = 6e9 + np.arange(n) * 1e4
    return {
        "x": x, "amp": amp, "offset": int(rng.integers(0, 5)),
        "amp_norm": amp_norm, "x_norm": (x - x.min()) / np.ptp(x), "amp_smooth": smooth,
        "amp_smooth_norm": (smooth - amp.min()) / np.ptp(amp), "phi_norm": (phi - phi.min()) / np.ptp(phi),
    }


def single(a, min_sharpness=1e-5):
    return S21.single_score(a["x"], a["amp"], a["offset"], a["amp_norm"], a["x_norm"], a["amp_smooth"],
                            a["amp_smooth_norm"], a["phi_norm"], min_sharpness)


def multi(a):
    return S21.multi_score(a["x"], a["amp"], a["offset"], a["x_norm"], a["amp_norm"], a["phi_norm"],
                           a["amp_smooth"], a["amp_smooth_norm"], a["phi_norm"])


def oracle(cls, a, **attrs):
    obj = object.__new__(cls)
    obj.__dict__.update(a, phi_smooth_norm=a["phi_norm"], offest=a["offset"], **attrs)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return obj.detect()


@pytest.mark.parametrize("block", range(4))
def test_scoring_matches_oracle_on_crafted_arrays(block):
    hits = [0, 0]
    for seed in range(block * 50, (block + 1) * 50):
        a = crafted(seed)
        for k, (ours, cls) in enumerate(((single, ref.Single), (multi, ref.Multi))):
            got, want = ours(a), oracle(cls, a)
            assert got[0] == want[0], (seed, cls.__name__)
            np.testing.assert_allclose(got[1], want[1], rtol=1e-9)
            assert got[2] == want[2]
            hits[k] += bool(want[0])
    assert min(hits) > 5  # the blocks really do report dips


def test_curvature_gate_is_strict():
    for seed in range(200):
        a = crafted(seed)
        idx, confs, _ = single(a)
        if idx:
            break
    at = idx[0] - a["offset"]
    k = _core.signal.curvature(a["amp_norm"])[at]
    assert single(a, np.nextafter(k, 0))[0] == idx
    assert idx[0] not in single(a, k)[0]

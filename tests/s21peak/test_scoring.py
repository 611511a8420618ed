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
    obj.__dict__.update(a, **{"phi_smooth_norm": a["phi_norm"], "offest": a["offset"], **attrs})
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


def stepped(raw_slope, smooth_slope=None, before=None, spacing=1 / 40):
    """One clear dip at sample 20 of 41 whose phase steps between samples 19
    and 20 with ``raw_slope`` (and ``smooth_slope`` in the smoothed phase);
    ``before`` adds a second step between samples 18 and 19."""
    n, i = 41, np.arange(41)
    amp = 1 - 0.8 / (1 + ((i - 20) / 3) ** 2)
    x_norm = i * spacing

    def phase(slope, earlier):
        p = np.full(n, 0.5)
        p[20:] += slope * spacing
        if earlier is not None:
            p[19:] += earlier * spacing
        return p

    smooth = phase(raw_slope if smooth_slope is None else smooth_slope, before)
    return {"x": 6e9 + i * 1e4, "amp": amp, "offset": 0, "amp_norm": amp, "x_norm": x_norm,
            "amp_smooth": amp, "amp_smooth_norm": amp, "phi_norm": phase(raw_slope, before), "phi_smooth": smooth}


# Slopes on either side of where a phase step starts to count (about 15.9:
# 86.4 degrees, a score of 0.1), of where the smoothed phase disagrees by
# more than 10 degrees, and steps nearly as steep as each other, at spacings
# that reach slopes of 10^5.
@pytest.mark.parametrize("raw, smooth, before, spacing", [
    (9.9, None, None, 1 / 40), (15.5, None, None, 1 / 40), (16.0, None, None, 1 / 40),
    (30.0, 4.0, None, 1 / 40), (30.0, 4.3, None, 1 / 40), (30.0, 5.5, None, 1 / 40), (30.0, 5.8, None, 1 / 40),
    (-30.0, -4.0, None, 1 / 40), (-30.0, -5.8, None, 1 / 40),
    (1e3, None, 1e3 * (1 - 2e-6), 1e-4), (1e3, None, 1e3 * (1 - 5e-7), 1e-4), (1e3, None, 1e3 * (1 + 5e-7), 1e-4),
    (1e5, 50.0, None, 1e-6), (1e5, None, -1e5 * (1 - 1e-7), 1e-6),
])
def test_multi_scoring_at_the_phase_cut_offs(raw, smooth, before, spacing):
    a = stepped(raw, smooth, before, spacing)
    got = S21.multi_score(a["x"], a["amp"], a["offset"], a["x_norm"], a["amp_norm"], a["phi_norm"],
                          a["amp_smooth"], a["amp_smooth_norm"], a["phi_smooth"])
    want = oracle(ref.Multi, a, phi_smooth_norm=a["phi_smooth"])
    assert got[0] == want[0]
    # Tight enough to tell which of two nearly equal steps was scored.
    np.testing.assert_allclose(got[1], want[1], rtol=1e-12)
    assert got[2] == want[2]

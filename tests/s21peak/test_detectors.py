"""Both S21 detectors: construction and scoring against a plain
NumPy/SciPy/pandas rendition, plus the edge cases of trimming and smoothing."""
import warnings

import numpy as np
import pytest

from tests.fixtures.s21 import Dip, resonator_sweep
from tests.s21peak import reference as ref
from vantrel import _core
from vantrel.task.s21peak.peakdetect import SharpPeakDetector as Single
from vantrel.task.s21peakmulti.peakdetect import SharpPeakDetector as Multi

S21 = _core.s21

DETECTORS = [(Single, ref.Single, "offset"), (Multi, ref.Multi, "offest")]


def generated_sweep(seed):
    rng = np.random.default_rng(seed)
    n = int(rng.choice([5, 10, 15, 16, 17, 30, 49, 50, 51, 120, 301, 1001]))
    dips = tuple(
        Dip(6.0e9 + rng.uniform(0.1, 0.9) * 2e7, kappa=rng.uniform(0.05, 2) * 1e6,
            depth=rng.uniform(0.05, 0.9), phase_step=bool(rng.integers(0, 2)))
        for _ in range(int(rng.integers(0, 4)))
    )
    return resonator_sweep(
        dips=dips, n=n, amp_noise=float(rng.choice([0.001, 0.02])),
        phase_noise=float(rng.choice([0.001, 0.05])), seed=seed,
        flat_start=int(rng.choice([0, 3, 12])) if n > 30 else 0,
    )


def assert_scaled_close(got, want, scale):
    """Values within 1e-10 of the scale their error is inherited from."""
    got, want = np.asarray(got, float), np.asarray(want, float)
    assert got.shape == want.shape
    np.testing.assert_allclose(got, want, rtol=1e-10, atol=1e-10 * scale, equal_nan=True)


@pytest.mark.parametrize("seed", range(40))
@pytest.mark.parametrize("ours,oracle,offset_name", DETECTORS, ids=["single", "multi"])
def test_detector_matches_oracle(seed, ours, oracle, offset_name):
    sw = generated_sweep(seed)
    phi = ref.prepare_phase(sw.phi)
    np.testing.assert_allclose(S21.prepare_phase(sw.phi), phi, rtol=1e-10, atol=1e-10 * np.ptp(phi))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        want = oracle(sw.x, sw.amp, phi)
        want_dips = want.detect()
    got = ours(sw.x, sw.amp, phi)
    assert getattr(got, offset_name) == getattr(want, offset_name)
    np.testing.assert_array_equal(got.x, want.x)
    np.testing.assert_array_equal(got.amp, want.amp)
    for name in ("x_norm", "amp_norm", "phi_norm"):
        assert_scaled_close(getattr(got, name), getattr(want, name), 1.0)
    # The smoothed traces inherit rounding on the raw scale; their
    # normalised forms magnify it by raw scale / smoothed range.
    for raw, smooth in (("amp", "amp_smooth"), ("phi", "phi_smooth")):
        scale = np.max(np.abs(getattr(want, raw)))
        assert_scaled_close(getattr(got, smooth), getattr(want, smooth), scale)
        span = np.ptp(getattr(want, smooth))
        assert_scaled_close(getattr(got, smooth + "_norm"), getattr(want, smooth + "_norm"),
                            scale / span if span > 0 else 1.0)
    got_dips = got.detect_sharp_peaks()
    assert got_dips[0] == want_dips[0]
    assert all(type(i) is int for i in got_dips[0])
    np.testing.assert_allclose(got_dips[1], want_dips[1], rtol=1e-8)
    np.testing.assert_array_equal(got_dips[2], want_dips[2])
    assert got.detect_sharp_peaks() == got_dips  # reading only: the same twice


# (n, equal leading run, equal trailing run, ratio, expected offset, expected N)
TRIM_CASES = [
    (100, 11, 0, 0.1, 11, 89),  # threshold_len 10: a run of 11 equal samples is cut
    (100, 10, 0, 0.1, 0, 100),  # ... 10 equal samples are a run of 9 steps: kept
    (100, 0, 11, 0.1, 0, 89),
    (100, 0, 10, 0.1, 0, 100),
    (5, 0, 0, 0.1, 1, 3),  # threshold 0: even a run of one sample goes
    (2, 0, 0, 0.1, 0, 2),  # the cuts cross: nothing is cut
    (200, 3, 0, 0.01, 3, 197),
    (200, 2, 0, 0.01, 0, 200),
    (99, 0, 0, 0.01, 1, 97),
    (100, 0, 0, 0.01, 0, 100),
]


@pytest.mark.parametrize("n,lead,trail,ratio,offset,kept", TRIM_CASES)
def test_edge_trim(n, lead, trail, ratio, offset, kept):
    # a run of `lead` equal samples at the start, `trail` at the end
    y = np.arange(n, dtype=float)
    if lead:
        y[:lead] = -1.0
    if trail:
        y[n - trail:] = 1e9
    start, stop = S21.trim_flat_edges(y, ratio)
    assert (start, stop - start) == (offset, kept)
    o, xt, yt, zt = ref.trim(np.arange(n), y, y, ratio)
    assert (o, len(xt)) == (start, stop - start)


def test_edge_trim_whole_array_cases():
    # All equal, or one step between two long plateaus: the cuts cross.
    assert S21.trim_flat_edges(np.full(50, 2.0), 0.1) == (0, 50)
    assert S21.trim_flat_edges(np.r_[np.zeros(25), np.ones(25)], 0.1) == (0, 50)
    assert S21.trim_flat_edges(np.array([]), 0.1) == (0, 0)
    # Only the amplitude decides: equal phase samples at the ends change nothing.
    n = 30
    d = Single(np.arange(n), np.arange(n) ** 2 + 1.0, np.r_[np.zeros(5), np.arange(n - 10), np.zeros(5)])
    assert d.offset == 0 and len(d.x) == n


@pytest.mark.parametrize("cls,offset_name", [(Single, "offset"), (Multi, "offest")])
def test_short_and_degenerate_sweeps(cls, offset_name):
    d = cls([1.0, 2.0, 3.0, 4.0, 5.0], [5.0, 3.0, 1.0, 2.0, 4.0], [0.0, 0.1, 0.3, 0.2, 0.1])
    assert getattr(d, offset_name) == 1 and len(d.amp) == 3 and len(d.amp_smooth) == 3
    d = cls([1.0, 2.0], [1.0, 2.0], [0.0, 1.0])
    assert getattr(d, offset_name) == 0 and len(d.amp_smooth) == 2
    with pytest.raises(ValueError, match="at least \\(edge_order \\+ 1\\)"):
        cls([1.0, 2.0, 3.0], [3.0, 1.0, 2.0], [0.0, 0.0, 1.0])
    with pytest.raises(ValueError, match="zero-size array"):
        cls([], [], [])
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # nothing in the core warns
        flat = cls(np.arange(60.0), np.full(60, 0.5), np.sin(np.arange(60.0)))
    assert getattr(flat, offset_name) == 0 and np.isnan(flat.amp_norm).all()
    assert flat.detect_sharp_peaks() == ([], [], [])
    mono = cls(np.arange(60.0), np.linspace(0, 1, 60) ** 2, np.zeros(60) + np.arange(60) % 2)
    assert mono.detect_sharp_peaks() == ([], [], [])
    assert not hasattr(Multi(np.arange(60.0), np.arange(60.0) ** 2, np.arange(60.0)), "offset")


@pytest.mark.parametrize("n", [2, 10, 15, 16, 17, 40])
def test_lowpass_extends_short_inputs_to_sixteen(n):
    y = np.random.default_rng(n).normal(size=n)
    for cutoff in (0.02, 0.1, 0.4):
        np.testing.assert_allclose(S21.lowpass_padded(y, cutoff), ref.lowpass(y, cutoff), rtol=1e-10,
                                   atol=1e-10)
    np.testing.assert_allclose(S21.multi_fixed_lowpass(y), ref.lowpass(y, 0.02), rtol=1e-10, atol=1e-10)


@pytest.mark.parametrize("n,channel,top", [(49, "amp", 0.4), (50, "amp", 0.1), (49, "phi", 0.4), (50, "phi", 0.2)])
def test_single_cutoff_rows(n, channel, top):
    # A smooth trace without sharp dips: both passes sit at the top of their row.
    s = np.sin(np.linspace(0, 1, n))
    y, c1, c2, k1, k2 = S21.single_adaptive_smooth(s, (s - s.min()) / np.ptp(s), n, channel)
    assert (k1, k2) == (0, 0)
    assert 0 < top - c1 < (2e-5 if (n, channel) == (50, "amp") else 1e-4)
    assert 0 < top - c2 < 1e-5
    want, w1, w2 = ref.single_smooth(s, (s - s.min()) / np.ptp(s), n, channel == "phi")
    assert (c1, c2) == (w1, w2)
    np.testing.assert_allclose(y, want, rtol=1e-10, atol=1e-10)


def spikes(n, where):
    s = np.zeros(n)
    s[list(where)] = 1.0
    return s


@pytest.mark.parametrize(
    "s_norm,n_x,cutoff",
    [
        (np.zeros(10), 10, 0.39999766521365115),  # no maximum at all
        (spikes(10, [2, 6]), 10, 0.21000000000000002),  # share 0.2
        (spikes(10, [2, 6]), 8, 0.038021831807475315),  # share 0.25
        (spikes(12, [2, 5, 8]), 10, 0.020939596799521176),  # share 0.3
        (spikes(10, [2, 6]), 4, 0.02000000578739225),  # share 0.5
    ],
)
def test_multi_cutoff_law(s_norm, n_x, cutoff):
    y, c, count = S21.multi_adaptive_smooth(np.linspace(0, 1, len(s_norm)), s_norm, n_x)
    assert c == pytest.approx(cutoff, rel=1e-15)
    assert len(y) == len(s_norm)


def test_multi_smoothing_reads_the_normalised_attribute():
    sw = resonator_sweep(n=200, seed=3)
    d = Multi(sw.x, sw.amp, S21.prepare_phase(sw.phi))
    # Any argument is filtered with the cutoff that amp_norm and len(x) decide.
    other = np.cos(np.arange(len(d.x)) / 7.0)
    cutoff = S21.multi_adaptive_smooth(other, d.amp_norm, len(d.x))[1]
    np.testing.assert_allclose(d.smooth_data_amp(other), S21.lowpass_padded(other, cutoff), rtol=1e-12)
    np.testing.assert_array_equal(d.smooth_data_amp(other, 7), d.smooth_data_amp(other))


def test_local_minima_methods():
    arr = [3, 1, 2, 0, 5]
    assert Single.find_min_local_minima(None, arr) == [1, 3]
    assert Multi.local_minima_indices(None, [3, 1, 1, 2]) == []
    assert Multi.local_minima_indices(None, []) == []
    np.testing.assert_allclose(Single.smooth_data_ori(None, np.array([0.0, 3.0, 0.0])), [14 / 9, 13 / 9, 14 / 9])
    np.testing.assert_allclose(Multi.smooth_data_ori(None, np.array([0.0, 3.0, 0.0])), [4 / 3, 5 / 3, 4 / 3])


@pytest.mark.parametrize("base", [Single, Multi])
def test_overridden_steps_are_called_through_self(base):
    calls = []

    class Traced(base):
        def normalize_data(self, y):
            calls.append(len(y))
            return super().normalize_data(y)

    sw = resonator_sweep(n=300, seed=5)
    phi = S21.prepare_phase(sw.phi)
    plain, traced = base(sw.x, sw.amp, phi), Traced(sw.x, sw.amp, phi)
    assert len(calls) >= 3
    for name in ("x_norm", "amp_norm", "phi_norm", "amp_smooth", "phi_smooth", "amp_smooth_norm", "phi_smooth_norm"):
        np.testing.assert_allclose(getattr(traced, name), getattr(plain, name), rtol=1e-13, atol=1e-13)
    assert traced.detect_sharp_peaks() == plain.detect_sharp_peaks()


@pytest.mark.parametrize("base,method", [(Single, "find_min_local_minima"), (Multi, "local_minima_indices")])
def test_overridden_minimum_search_is_called_by_scoring(base, method):
    sw = resonator_sweep(n=300, seed=5)
    phi = S21.prepare_phase(sw.phi)
    plain = base(sw.x, sw.amp, phi).detect_sharp_peaks()
    assert plain[0]
    windows = []

    def traced(self, arr):
        windows.append(len(arr))
        # NumPy integers, as a vectorised search would give them
        return list(np.flatnonzero((arr[1:-1] < arr[:-2]) & (arr[1:-1] < arr[2:])) + 1)

    def none_found(self, arr):
        return []

    def out_of_range(self, arr):
        return [len(arr) + 10_000]

    assert type(base.__name__, (base,), {method: traced})(sw.x, sw.amp, phi).detect_sharp_peaks() == plain
    assert windows and all(w <= 2 * max(int(0.15 * 300), 5) + 1 for w in windows)
    assert type(base.__name__, (base,), {method: none_found})(sw.x, sw.amp, phi).detect_sharp_peaks() == ([], [], [])
    with pytest.raises(IndexError):
        type(base.__name__, (base,), {method: out_of_range})(sw.x, sw.amp, phi).detect_sharp_peaks()


def test_overridden_moving_average_is_used_by_single_smoothing():
    sw = resonator_sweep(n=300, seed=5)
    phi = S21.prepare_phase(sw.phi)
    plain = Single(sw.x, sw.amp, phi)
    calls = []

    class Traced(Single):
        def smooth_data_ori(self, y, smooth_window=3):
            calls.append(len(y))
            return super().smooth_data_ori(y, smooth_window)

    class Unaveraged(Single):
        def smooth_data_ori(self, y, smooth_window=3):
            return y

    traced = Traced(sw.x, sw.amp, phi)
    assert calls == [300] * 4  # two passes for each of amplitude and phase
    np.testing.assert_array_equal(traced.amp_smooth, plain.amp_smooth)
    np.testing.assert_array_equal(traced.phi_smooth, plain.phi_smooth)
    bare = Unaveraged(sw.x, sw.amp, phi)
    cutoff = S21.single_adaptive_smooth(sw.amp, bare.amp_norm, 300, "amp", lambda v: v)[2]
    np.testing.assert_allclose(bare.amp_smooth, S21.lowpass_padded(sw.amp, cutoff), rtol=1e-12)
    assert not np.allclose(bare.amp_smooth, plain.amp_smooth, rtol=1e-9)


def test_reported_index_counts_trimmed_samples():
    sw = resonator_sweep(n=400, seed=11, flat_start=45, dips=(Dip(6.01e9),))
    phi = S21.prepare_phase(sw.phi)
    for cls, name in ((Single, "offset"), (Multi, "offest")):
        d = cls(sw.x, sw.amp, phi)
        assert getattr(d, name) == 46
        idx, confs, freqs = d.detect_sharp_peaks()
        assert len(idx) == 1 and abs(idx[0] - sw.truth[0]) <= 1
        assert freqs[0] == sw.x[idx[0]] and 0 <= confs[0] < 1


@pytest.mark.parametrize("cls", [Single, Multi], ids=["single", "multi"])
def test_non_finite_frequency_scores_zero_instead_of_failing(cls):
    # Every line fit then runs over non-finite abscissae: its score falls
    # back to 0 rather than raising from the linear algebra underneath.
    sw = resonator_sweep(n=300, seed=2)
    x = sw.x.copy()
    x[5] = np.nan
    idx, confs, freqs = cls(x, sw.amp, S21.prepare_phase(sw.phi)).detect_sharp_peaks()
    assert all(c == 0.0 for c in confs)
    assert len(idx) == len(confs) == len(freqs)
    if cls is Single:  # accepted on its amplitude flanks alone
        assert abs(idx[0] - sw.truth[0]) <= 1


def test_single_scoring_shares_construction_minima():
    sw = resonator_sweep(dips=(Dip(6.006e9), Dip(6.013e9, kappa=0.5e6)), n=5000, amp_noise=0.02, seed=4)
    phi = ref.prepare_phase(sw.phi)
    det = Single(sw.x, sw.amp, phi)
    prepared = S21.single_prepare(sw.x, sw.amp, phi, with_minima=True)
    own_search = S21.single_score(det.x, det.amp, det.offset, det.amp_norm, det.x_norm, det.amp_smooth,
                                  det.amp_smooth_norm, det.phi_smooth_norm)
    shared = S21.single_score(det.x, det.amp, det.offset, det.amp_norm, det.x_norm, det.amp_smooth,
                              det.amp_smooth_norm, det.phi_smooth_norm, amp_minima=prepared[-1])
    assert shared == own_search == det.detect_sharp_peaks()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        want = ref.Single(sw.x, sw.amp, phi).detect()
    assert own_search[0] == want[0]
    np.testing.assert_allclose(own_search[1], want[1], rtol=1e-8)
    # A replaced amp_norm is searched afresh, not scored on stale minima.
    det.amp_norm = np.asarray(det.amp_norm)[::-1].copy()
    assert det.detect_sharp_peaks() == S21.single_score(
        det.x, det.amp, det.offset, det.amp_norm, det.x_norm, det.amp_smooth, det.amp_smooth_norm,
        det.phi_smooth_norm)
    with pytest.raises(IndexError):
        S21.single_score(det.x, det.amp, det.offset, det.amp_norm, det.x_norm, det.amp_smooth,
                         det.amp_smooth_norm, det.phi_smooth_norm, amp_minima=np.array([len(det.x) - 1]))

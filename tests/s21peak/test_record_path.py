"""Whole-record analysis in one core call against the step-by-step path."""
import threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

from tests.fixtures.s21 import Dip, make_record, resonator_sweep
from vantrel import _core
from vantrel.task.s21peak import SharpPeakDetectPipeline
from vantrel.task.s21peak.peakdetect import SharpPeakDetector as SingleDetector
from vantrel.task.s21peakmulti import MultiSharpPeakDetectPipeline
from vantrel.task.s21peakmulti.peakdetect import SharpPeakDetector as MultiDetector

CORE_CALL = {SharpPeakDetectPipeline: "single_detect_record", MultiSharpPeakDetectPipeline: "multi_detect_record"}
PIPELINES = list(CORE_CALL)
# The same analysis on an image mapping read in place; it declines (None) what it does not read.
IMAGE_CALL = {"single_detect_record": "single_detect_image", "multi_detect_record": "multi_detect_image"}


def stepwise(pipeline):
    class Stepwise(pipeline):
        def detect_single_peak(self, x, amp, phi):
            return super().detect_single_peak(x, amp, phi)

    return Stepwise()


@pytest.fixture
def core_calls(monkeypatch):
    """Counts the whole-record core analyses made, by name of the record call."""
    calls = {name: 0 for name in CORE_CALL.values()}
    for name in calls:
        for called in (name, IMAGE_CALL[name]):
            real = getattr(_core.s21, called)

            def counted(*args, _real=real, _name=name, **kwargs):
                found = _real(*args, **kwargs)
                calls[_name] += found is not None
                return found

            monkeypatch.setattr(_core.s21, called, counted)
    return calls


def _int_axis(seed):
    sw = resonator_sweep(n=500, seed=seed)
    sw.x = np.round(sw.x).astype(np.int64)
    return sw


def _nan_phase(seed):
    sw = resonator_sweep(dips=(Dip(6.006e9), Dip(6.014e9)), seed=seed)
    sw.phi[[40, 41, 700]] = [np.nan, np.inf, np.nan]
    return sw


class _Sub(np.ndarray):
    pass


def _unaligned(a):
    """``a``'s float64 values in an array whose items start off an 8-byte boundary."""
    raw = np.zeros(a.size * 8 + 1, np.uint8)
    out = np.frombuffer(raw.data, np.float64, a.size, offset=1)
    raw[1:] = np.asarray(a, np.float64).view(np.uint8)
    assert not out.flags.aligned
    return out


def _record(sweeps, as_lists=False):
    rec = make_record(sweeps)
    if as_lists:
        image = rec.item()["image"]
        for name in image:
            image[name] = [np.asarray(a).tolist() for a in image[name]]
    return rec


RECORDS = {
    "several qubits": lambda: _record({
        "Q1": resonator_sweep(seed=1),
        "Q2": resonator_sweep(dips=(Dip(6.004e9), Dip(6.01e9, depth=0.6), Dip(6.016e9, kappa=0.2e6)), seed=2),
        "Q3": resonator_sweep(flat_start=120, flat_end=150, seed=3),
        "Q4": resonator_sweep(n=60, f_start=6.008e9, f_stop=6.012e9, dips=(Dip(6.0101e9, kappa=0.2e6),),
                              seed=4),
    }),
    "no dip": lambda: _record({"A": resonator_sweep(dips=(), seed=5), "B": resonator_sweep(seed=6)}),
    "integer axes": lambda: _record({"A": _int_axis(7), "B": _int_axis(8)}),
    "integer axes as lists": lambda: _record({"A": _int_axis(9), "B": resonator_sweep(seed=10)}, as_lists=True),
    "NaN phase samples": lambda: _record({"A": _nan_phase(11), "B": resonator_sweep(seed=12)}),
    "strided phase": lambda: {"image": {"A": (lambda s: [s.x, s.amp, np.repeat(s.phi, 2)[::2]])(
        resonator_sweep(seed=13))}},
    "empty": lambda: {"image": {}},
    # Sweeps the in-place reading takes, and ones it leaves to the general way.
    "tuple entries": lambda: {"image": {"A": tuple(resonator_sweep(seed=15).entry()), "B": resonator_sweep(
        seed=16).entry() + ["extra"]}},
    "big-endian sweeps": lambda: {"image": {"A": [a.astype(">f8") for a in resonator_sweep(seed=17).entry()]}},
    "float32 amplitude": lambda: {"image": {"A": (lambda e: [e[0], e[1].astype(np.float32), e[2]])(
        resonator_sweep(seed=18).entry())}},
    "array subclass": lambda: {"image": {"A": [np.asarray(a).view(_Sub) for a in resonator_sweep(seed=19).entry()]}},
    "unaligned amplitude": lambda: {"image": {"A": (lambda e: [e[0], _unaligned(e[1]), e[2]])(
        resonator_sweep(seed=20).entry())}},
}


@pytest.mark.parametrize("pipeline", PIPELINES)
@pytest.mark.parametrize("case", RECORDS)
def test_one_core_call_matches_the_step_by_step_path(pipeline, case, core_calls):
    record = RECORDS[case]()
    want = stepwise(pipeline).run(record)
    assert core_calls[CORE_CALL[pipeline]] == 0
    got = pipeline().run(record)
    assert core_calls[CORE_CALL[pipeline]] == 1
    # repr tells 1 from 1.0 and shows every float digit.
    assert repr(got) == repr(want)


@pytest.mark.parametrize("case, read_in_place", [
    ("several qubits", True), ("tuple entries", True), ("empty", True), ("integer axes", False),
    ("integer axes as lists", False), ("strided phase", False), ("big-endian sweeps", False),
    ("float32 amplitude", False), ("array subclass", False), ("unaligned amplitude", False),
])
def test_image_mappings_read_in_place_only_when_plain(case, read_in_place):
    record = RECORDS[case]()
    image = (record.item() if isinstance(record, np.ndarray) else record)["image"]
    for call in IMAGE_CALL.values():
        assert (getattr(_core.s21, call)(image, np.ndarray) is not None) is read_in_place


_LENGTHS_DIFFER = (np.arange(30.0), np.linspace(1, 2, 29), np.zeros(30))
_TOO_SHORT = (np.arange(1.0), np.ones(1), np.zeros(1))
# The malformed qubits of each case, in a row between two good ones. Two in a
# row meet as a pair on the record path: the second's error, found there
# first (lengths are checked before a sweep is prepared), must not be the one
# raised.
MALFORMED = {
    "lengths differ": [_LENGTHS_DIFFER],
    "too short": [_TOO_SHORT],
    "flat amplitude": [(np.arange(30.0), np.ones(30), np.zeros(30))],
    "two-dimensional phase": [(np.arange(30.0), np.linspace(1, 2, 30), np.zeros((2, 30)))],
    "text axis": [(["a"] * 30, np.linspace(1, 2, 30), np.zeros(30))],
    "lengths differ, then too short": [_LENGTHS_DIFFER, _TOO_SHORT],
    "too short, then lengths differ": [_TOO_SHORT, _LENGTHS_DIFFER],
}


@pytest.mark.parametrize("pipeline", PIPELINES)
@pytest.mark.parametrize("case", MALFORMED)
def test_a_malformed_qubit_fails_as_on_the_step_by_step_path(pipeline, case):
    good = resonator_sweep(seed=14).entry()
    bad = {f"B{i}": entry for i, entry in enumerate(MALFORMED[case])}
    image = {"A": good, **bad, "C": good}

    def outcome(run):
        try:
            return ("result", repr(run()))
        except Exception as exc:  # noqa: BLE001 - the failure itself is what is compared
            return (type(exc), str(exc))

    assert outcome(lambda: stepwise(pipeline).run({"image": image})) == outcome(
        lambda: pipeline().run({"image": image}))
    # The pipeline goes the step-by-step way again on a core error, so the
    # image call's own is compared too: where it reads the image, it raises
    # what the first failing qubit raises in a call of its own (a flat
    # amplitude is no error there).
    call = getattr(_core.s21, IMAGE_CALL[CORE_CALL[pipeline]])
    whole = outcome(lambda: call(image, np.ndarray))
    if whole != ("result", "None"):
        errors = [o for o in (outcome(lambda: call({name: entry}, np.ndarray)) for name, entry in image.items())
                  if o[0] != "result"]
        assert whole == errors[0] if errors else whole[0] == "result"


class _SameDetector(SingleDetector):
    pass


class _OwnMinima(SingleDetector):
    def find_min_local_minima(self, arr):
        return super().find_min_local_minima(arr)


class _OwnMultiSmoothing(MultiDetector):
    def smooth_data_amp(self, y, smooth_window=3):
        return super().smooth_data_amp(y, smooth_window)


def _with_detector(pipeline, detector):
    return type("P", (pipeline,), {"_detector": detector})()


class _OwnPreprocess(SharpPeakDetectPipeline):
    def preprocess(self, data):
        return super().preprocess(data)


def _instance_step(pipeline):
    p = pipeline()
    p.preprocess = p.preprocess
    return p


@pytest.mark.parametrize("make,fast", [
    (lambda: _with_detector(SharpPeakDetectPipeline, _SameDetector), True),
    (lambda: _with_detector(SharpPeakDetectPipeline, _OwnMinima), False),
    (lambda: _with_detector(MultiSharpPeakDetectPipeline, _OwnMultiSmoothing), False),
    (lambda: _with_detector(SharpPeakDetectPipeline, MultiDetector), True),
    (lambda: _instance_step(MultiSharpPeakDetectPipeline), False),
    (lambda: _OwnPreprocess(), False),
])
def test_replaced_steps_keep_the_step_by_step_path(make, fast, core_calls):
    analysis = make()
    record = RECORDS["several qubits"]()
    result = analysis.run(record)
    assert (sum(core_calls.values()) == 1) is fast
    reference = stepwise(type(analysis)).run(record)
    assert repr(result) == repr(reference)


@pytest.mark.parametrize("pipeline", PIPELINES)
def test_threads_analysing_at_once_match_sequential_runs(pipeline):
    records = [RECORDS["several qubits"](), RECORDS["NaN phase samples"](), RECORDS["integer axes"]()]
    sequential = [repr(pipeline().run(r)) for r in records]
    start = threading.Barrier(2)

    def analyse(order):
        start.wait(timeout=30)
        return [repr(pipeline().run(records[i])) for i in order]

    with ThreadPoolExecutor(2) as pool:
        orders = ([0, 1, 2] * 3, [2, 1, 0] * 3)
        runs = [pool.submit(analyse, order) for order in orders]
        for order, run in zip(orders, runs):
            assert run.result() == [sequential[i] for i in order]


@pytest.mark.parametrize("call", ["single_prepare", "multi_prepare"])
def test_results_held_by_the_caller_survive_later_constructions(call):
    # Long sweeps: their result buffers are reused once Python lets them go.
    a = resonator_sweep(n=20_000, seed=1)
    b = resonator_sweep(dips=(Dip(6.004e9, kappa=1e6),), n=15_000, seed=2, flat_start=2_000)
    prepare = getattr(_core.s21, call)

    def run(sw):
        return prepare(sw.x, sw.amp, _core.s21.prepare_phase(sw.phi))

    held = run(a)
    phase = _core.s21.prepare_phase(a.phi)
    want = [np.copy(v) for v in held[2:]]
    want_phase = phase.copy()
    view = run(b)[3][5:10]  # only a view outlives its array
    want_view = view.copy()
    for _ in range(3):
        run(b)
        run(a)
    for got, expected in zip(held[2:] + (phase, view), want + [want_phase, want_view]):
        assert got.tobytes() == expected.tobytes()
    # Reused buffers give the results a first call gives, bit for bit.
    assert [v.tobytes() for v in run(a)[2:]] == [v.tobytes() for v in want]

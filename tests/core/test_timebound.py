"""The time bound of one qubit's analysis (VANTREL_MAX_QUBIT_SECONDS) in library use."""
import asyncio
import io
import time

import numpy as np
import pytest

from tests.fixtures import coherence, flux, pulse, spectroscopy
from tests.fixtures.uploads import Upload
from vantrel import QubitTimeExceeded, _core, process_pipeline
from vantrel._timebound import SETTING, bounded, qubit_clock, qubit_seconds
from vantrel.task.opt_pipulse import CommonPeakDetectPipeline
from vantrel.task.delta import CommonValleyDetectPipeline
from vantrel.task.rabi import RabiFitPipeline
from vantrel.task.rabi_cos_peak import FirstPeakDetectPipeline
from vantrel.task.s21vflux import CurveClassifyPipeline
from vantrel.task.spectrum import SpectrumPeakPipeline
from vantrel.task.spectrum_2d import Spectrum2DPipeline
from vantrel.task.t2 import T2FitPipeline

BOUND = 1.0  # seconds; each good record takes a quarter of it or less
# What a stop may take beyond the bound: the work before the first check
# (unwrapping, resampling a long trace) and one check interval, on a busy machine.
SLACK = 2.0


def npy(mapping):
    wrapped = np.empty((), dtype=object)
    wrapped[()] = mapping
    buf = io.BytesIO()
    np.save(buf, wrapped, allow_pickle=True)
    return buf.getvalue()


def one_qubit(entry):
    return {"image": {"Q0": entry}}


def rabi_scan(n):
    # Ten periods whatever the length, as a finely sampled scan has.
    x, y, _ = coherence.damped_cosine(n=n, span=2000.0, w=0.005, decay=1500.0, noise=0.02)
    return one_qubit([x, y])


def t2_scan(n):
    x, y, _ = coherence.t2_scan(n=n, noise=0.02)
    return one_qubit([x, y])


def cos_scan(n):
    x = np.linspace(0.0, 1.0, n)
    return one_qubit([x, np.cos(2 * np.pi * 3 * x) + 0.05 * np.random.default_rng(0).standard_normal(n)])


def pulse_curves(n, rows):
    x = np.linspace(0.0, 2.0, n // rows)
    return one_qubit((pulse.pi_pulse_curves(x, 0.8, amplitudes=np.linspace(1.0, 0.5, rows)), x))


def spectrum(n):
    x, amp = spectroscopy.lorentz_spectrum(n=n)
    return one_qubit([x, amp])


def flux_sweep(rows, cols):
    f, b, s, _ = flux.flux_map(n_bias=rows, n_freq=cols)
    return one_qubit([f, b, s])


def spectrum_map(volts, freqs):
    s, v, f, _ = flux.spectrum_map(n_volt=volts, n_freq=freqs)
    return one_qubit([s, v, f])


# Each task on a record of one qubit whose analysis takes from 5 to 30
# seconds unbounded, beside a small good record.
CASES = {
    "rabi": (RabiFitPipeline, rabi_scan(10_000), rabi_scan(101)),
    "t2fit": (T2FitPipeline, t2_scan(10_000), t2_scan(101)),
    "rabicos": (FirstPeakDetectPipeline, cos_scan(100_000), cos_scan(101)),
    "spectrum": (lambda: SpectrumPeakPipeline(algorithm="ampd", sigma=1), spectrum(200_000), spectrum(1001)),
    "optpipulse": (CommonPeakDetectPipeline, pulse_curves(50_000, 500), pulse_curves(300, 3)),
    "delta": (CommonValleyDetectPipeline, pulse_curves(50_000, 500), pulse_curves(300, 3)),
    "s21vflux": (CurveClassifyPipeline, flux_sweep(5_000, 5), flux_sweep(120, 240)),
    "spectrum2d": (Spectrum2DPipeline, spectrum_map(40_000, 5), spectrum_map(80, 200)),
}


@pytest.mark.parametrize("task", sorted(CASES))
def test_a_long_qubit_fails_its_file_at_the_bound(monkeypatch, task):
    make, long_record, good_record = CASES[task]
    monkeypatch.setenv(SETTING, str(BOUND))
    pipeline = make()

    async def run(data):
        return pipeline.run(data)

    files = [Upload("long.npy", npy(long_record)), Upload("good.npy", npy(good_record))]
    t0 = time.monotonic()
    long_entry, good_entry = asyncio.run(process_pipeline(files, run))
    elapsed = time.monotonic() - t0
    assert long_entry == {"status": "failed",
                          "error": f"the analysis of one qubit stopped after 1 s ({SETTING})"}
    assert good_entry["status"] == "success"
    assert elapsed < BOUND + SLACK
    # The bound ended with the analysis: later calls on this thread run free.
    assert not _core.timebound.bounded()


class SlowFit:
    """A rabi fit whose every qubit takes `steps` core calls of `pause` seconds, each ending in a check."""

    def __init__(self, steps, pause):
        self.steps = steps
        self.pause = pause
        self.done = 0

    def __call__(self, x, amp):
        for _ in range(self.steps):
            with qubit_clock():  # a step's own clock inside the qubit's is no new start
                time.sleep(self.pause)
                _core.timebound.check()
        self.done += 1
        return {"params": [], "fit_data": [], "r2": 1.0, "x_dense": [], "fit_data_dense": []}


def slow_pipeline(steps, pause):
    pipeline = RabiFitPipeline()
    slow = SlowFit(steps, pause)
    pipeline.fitter.fit_single_rabi = slow
    return pipeline, slow


def test_the_clock_restarts_for_each_qubit_and_bounds_it_as_a_whole(monkeypatch):
    monkeypatch.setenv(SETTING, "0.6")
    x, y, _ = coherence.damped_cosine(n=101)
    three = {"image": {"Q0": [x, y], "Q1": [x, y], "Q2": [x, y]}}
    # Three qubits of 0.35 s each: together past the bound, each within it.
    pipeline, slow = slow_pipeline(1, 0.35)
    assert len(pipeline.run(three)["params_list"]) == 3 and slow.done == 3
    # One qubit of two 0.35 s steps passes it, however its steps are split.
    pipeline, slow = slow_pipeline(2, 0.35)
    with pytest.raises(QubitTimeExceeded, match=SETTING):
        pipeline.run(three)
    assert slow.done == 0


def test_the_service_bound_stands_unless_the_setting_is_given(monkeypatch):
    pipeline, slow = slow_pipeline(1, 0.3)
    x, y, _ = coherence.damped_cosine(n=11)
    record = one_qubit([x, y])
    monkeypatch.delenv(SETTING, raising=False)
    with bounded(0.1), pytest.raises(QubitTimeExceeded, match=r"after 0\.1 s"):
        pipeline.run(record)
    # A caller of the library who sets nothing has no bound at all.
    with qubit_clock():
        assert not _core.timebound.bounded()
    pipeline.run(record)
    assert slow.done == 1


@pytest.mark.parametrize("text, expected", [
    ("", None),
    ("  ", None),
    ("60", 60.0),
    (" 2.5 ", 2.5),
    ("1e-3", 0.001),
    ("0", ValueError),
    ("-1", ValueError),
    ("nan", ValueError),
    ("inf", ValueError),
    ("a minute", ValueError),
])
def test_setting(text, expected):
    if expected is ValueError:
        with pytest.raises(ValueError, match=f"{SETTING} must be a number of seconds greater than zero"):
            qubit_seconds({SETTING: text})
    else:
        assert qubit_seconds({SETTING: text}) == expected
    assert qubit_seconds({}, default=7) == 7


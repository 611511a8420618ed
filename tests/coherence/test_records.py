"""Record unwrapping, skipped qubits and the failures of malformed records,
shared by the five coherence pipelines."""
import numpy as np
import pytest

from tests.fixtures.coherence import damped_cosine, rb_scan, record, t1_scan, t2_scan, wrapped
from vantrel.task.rabi import RabiFitPipeline
from vantrel.task.ramsy import RamsyFitPipeline
from vantrel.task.rb import RBFitPipeline
from vantrel.task.t1 import T1FitPipeline
from vantrel.task.t2 import T2FitPipeline


def entry(task, scan):
    x, y, _ = scan
    return [x, y[None]] if task == "rb" else [x, y]


# A cheap valid scan per task (rb takes a 2-D value array).
TASKS = {
    "rabi": (RabiFitPipeline, damped_cosine(n=41)),
    "ramsy": (RamsyFitPipeline, damped_cosine(n=41)),
    "t1": (T1FitPipeline, t1_scan(n=41)),
    "t2": (T2FitPipeline, t2_scan(n=41)),
    "rb": (RBFitPipeline, rb_scan(n=20)),
}


@pytest.mark.parametrize("task", sorted(TASKS))
def test_skips_and_wrappings(task):
    pipeline, scan = TASKS[task]
    good = entry(task, scan)
    mapping = record([good, good[:1], np.array(good[:1] + [scan[1]]), tuple(good) + ("ignored", 3)],
                     names=["a", "b", "c", "d"])
    fitter = pipeline().fitter
    for data in (mapping, wrapped(mapping), np.array([mapping], dtype=object)):
        x_list, amp_list, names = pipeline().preprocess(data)
        # "b" has one item and "c" is an array: both skipped, names kept.
        assert names == ["a", "b", "c", "d"] and names.fitted == ["a", "d"]
        assert len(x_list) == len(amp_list) == 2
    result = pipeline().run(wrapped(mapping), single=True)
    assert [len(v) for v in result.values()] == [2] * 5
    assert fitter.run(record([])) == ([], [], [], [], [])
    assert pipeline().run({"other": 1}) == {k: [] for k in result}


@pytest.mark.parametrize("task", sorted(TASKS))
@pytest.mark.parametrize("data, error", [
    (np.arange(4.0), TypeError),                      # a numeric array of several elements
    ({"image": [[1, 2], [3, 4]]}, TypeError),         # "image" that is not a mapping
    ("record", TypeError),
])
def test_malformed_records_fail(task, data, error):
    with pytest.raises(error):
        TASKS[task][0]().run(data)


@pytest.mark.parametrize("pipeline, n, fails", [
    (RabiFitPipeline, 3, True), (RabiFitPipeline, 8, False),
    (T2FitPipeline, 3, True),
    (T1FitPipeline, 12, True), (T1FitPipeline, 13, False),   # the estimate's smoothing needs 13
])
def test_too_few_samples(pipeline, n, fails):
    x = np.linspace(0.0, 2_000.0, n)
    y = np.exp(-x / 800.0) * (0.5 + 0.4 * np.cos(2 * np.pi * 0.004 * x)) if pipeline is not T1FitPipeline \
        else np.exp(-x / 800.0)
    data = record([[x, y]])
    if fails:
        with pytest.raises(ValueError):
            pipeline().run(data)
    else:
        assert len(pipeline().run(data)["params_list"]) == 1


@pytest.mark.parametrize("pipeline", [RabiFitPipeline, T1FitPipeline, T2FitPipeline])
def test_unequal_lengths_fail_the_record(pipeline):
    x, y, _ = t1_scan(n=41)
    with pytest.raises(ValueError):
        pipeline().run(record([[x, y], [x, y[:-1]]]))


NAN_AT_5 = np.where(np.arange(41) == 5, np.nan, 1.0)


@pytest.mark.parametrize("pipeline, axis", [
    # the T1 estimate's line through an axis it cannot take
    (T1FitPipeline, np.linspace(0.0, 150_000.0, 41) * NAN_AT_5),
    (T1FitPipeline, np.zeros(41)),
    (T1FitPipeline, np.linspace(0.0, 150_000.0, 41) + np.where(np.arange(41) == 40, np.inf, 0.0)),
    (RabiFitPipeline, np.linspace(0.0, 2_000.0, 41) * NAN_AT_5),
    (T2FitPipeline, np.zeros(41)),
    (RBFitPipeline, np.arange(1.0, 42.0) * NAN_AT_5),
])
def test_unusable_axis_fails_the_record(pipeline, axis):
    """An error the per-file loop reports, never a crash of the process."""
    y = t1_scan(n=41)[1]
    with pytest.raises(ValueError):
        pipeline().run(record([[axis, y[None] if pipeline is RBFitPipeline else y]]))


def test_negative_values_are_clipped_for_oscillations_only():
    x, y, _ = damped_cosine(amp=0.6, offset=0.4, n=41)
    assert y.min() < 0
    for pipeline, clipped in ((RabiFitPipeline, True), (T2FitPipeline, True), (T1FitPipeline, False)):
        amp = pipeline().preprocess(record([[x, y]]))[1][0]
        np.testing.assert_array_equal(amp, np.clip(y, 0, None) if clipped else y)


def test_constant_scan_scores_zero():
    x = np.linspace(0.0, 2_000.0, 41)
    for pipeline, y in ((RabiFitPipeline, -np.ones(41)),        # clipped to zeros
                        (T1FitPipeline, np.full(41, 0.7)),
                        (RBFitPipeline, np.full((1, 41), 0.7))):
        result = pipeline().run(record([[x, y]]))
        assert result["r2_list"] == [0.0] and len(result["x_dense_list"][0]) == 200


def test_rb_rows():
    x, y, truth = rb_scan(p=0.97, n=30)
    noise = np.random.default_rng(3).uniform(0, 1, (2, 30))
    three_rows = np.vstack([y, noise])
    x_list, amp_list, names = RBFitPipeline().preprocess(record(
        [[x, three_rows], [x, np.vstack([y[:-1]] * 2)], [x, y]], names=["full", "short", "flat"]))
    # Only row 0 counts; a row shorter than its axis drops the qubit; a flat
    # value array is the trace itself.
    assert names.fitted == ["full", "flat"]
    np.testing.assert_array_equal(amp_list[0], y)
    np.testing.assert_array_equal(amp_list[1], y)
    result = RBFitPipeline(fit_type="anything").run(record([[x, three_rows], [x, y]]))
    assert result["params_list"][0] == pytest.approx(list(truth), rel=1e-6)
    assert result["params_list"][1] == pytest.approx(result["params_list"][0])
    assert len(result["fit_data_list"][0]) == 30
    with pytest.raises(IndexError):
        RBFitPipeline().run(record([[x, np.array(0.5)]]))
    with pytest.raises(ValueError):
        RBFitPipeline().run(record([[[], np.empty((1, 0))]]))
    with pytest.raises(ValueError):
        RBFitPipeline().run(record([[x, np.where(np.arange(30) == 4, np.nan, y)[None]]]))


def test_debug_entry_of_t1():
    import subprocess
    import sys

    out = subprocess.run([sys.executable, "-m", "vantrel.task.t1.pipeline"], capture_output=True, text=True,
                         check=True).stdout
    assert "'status': 'success'" in out and "params_list" in out

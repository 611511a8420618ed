"""Both S21 pipelines end to end on synthetic records with known dips."""
import asyncio
import io
import json
import subprocess
import sys

import numpy as np
import pytest

from tests.fixtures.s21 import Dip, make_record, resonator_sweep
from tests.fixtures.uploads import Upload
from vantrel import process_pipeline
from vantrel.task.s21peak import SharpPeakDetectPipeline
from vantrel.task.s21peakmulti import MultiSharpPeakDetectPipeline

PIPELINES = [SharpPeakDetectPipeline, MultiSharpPeakDetectPipeline]

THREE = (Dip(6.004e9), Dip(6.01e9, depth=0.6, kappa=0.4e6), Dip(6.016e9, kappa=0.2e6))


@pytest.fixture(scope="module")
def sweeps():
    return {
        "Q1": resonator_sweep(seed=1),
        "Q2": resonator_sweep(dips=THREE, seed=2),
        "Q3": resonator_sweep(dips=(), seed=3),  # noise only
        "Q4": resonator_sweep(n=60, f_start=6.008e9, f_stop=6.012e9, dips=(Dip(6.0101e9, kappa=0.2e6),),
                              seed=4),
        "Q5": resonator_sweep(flat_start=120, flat_end=150, seed=5),
        "Q6": resonator_sweep(dips=(Dip(6.006e9, phase_step=False), Dip(6.014e9)), seed=6),
    }


def near(found, truth):
    return len(found) == len(truth) and all(abs(f - t) <= 1 for f, t in zip(sorted(found), sorted(truth)))


def check_shape(result, qubits):
    assert list(result) == ["peaks", "confs", "freqs_list"]
    for key in result:
        assert isinstance(result[key], list) and len(result[key]) == qubits
    for peaks, confs, freqs in zip(*result.values()):
        assert len(peaks) == len(confs) == len(freqs)
        assert all(type(p) is int for p in peaks)
        assert all(isinstance(c, float) and 0.0 <= c < 1.0 for c in confs)


def test_single_dip_pipeline(sweeps):
    result = SharpPeakDetectPipeline().run(make_record(sweeps))
    check_shape(result, len(sweeps))
    peaks = dict(zip(sweeps, result["peaks"]))
    assert near(peaks["Q1"], sweeps["Q1"].truth)
    assert len(peaks["Q2"]) == 1 and any(abs(peaks["Q2"][0] - t) <= 1 for t in sweeps["Q2"].truth)
    assert peaks["Q3"] == []
    assert near(peaks["Q4"], sweeps["Q4"].truth)
    assert near(peaks["Q5"], sweeps["Q5"].truth)  # index counted in the untrimmed sweep
    for name, sw in sweeps.items():
        for p, f in zip(peaks[name], dict(zip(sweeps, result["freqs_list"]))[name]):
            assert f == sw.x[p]


def test_multi_dip_pipeline(sweeps):
    result = MultiSharpPeakDetectPipeline().run(make_record(sweeps))
    check_shape(result, len(sweeps))
    peaks = dict(zip(sweeps, result["peaks"]))
    assert near(peaks["Q1"], sweeps["Q1"].truth)
    assert near(peaks["Q2"], sweeps["Q2"].truth)
    assert peaks["Q2"] == sorted(peaks["Q2"])
    assert peaks["Q3"] == []
    assert near(peaks["Q4"], sweeps["Q4"].truth)
    assert near(peaks["Q5"], sweeps["Q5"].truth)
    # A dip without a phase step is not a resonance for the multi-dip rules.
    assert near(peaks["Q6"], sweeps["Q6"].truth[1:])


@pytest.mark.parametrize("pipeline", PIPELINES)
def test_single_flag_and_bare_mapping(pipeline, sweeps):
    record = make_record({"A": sweeps["Q1"], "B": sweeps["Q2"]})
    flat = pipeline().run(record, True, "ignored", extra=1)
    assert list(flat) == ["peaks", "confs", "freqs"]
    assert near(flat["peaks"], sweeps["Q1"].truth)
    assert pipeline().run(record.item()) == pipeline().run(record)


@pytest.mark.parametrize("pipeline", PIPELINES)
def test_preprocess_keeps_record_arrays_and_prepares_phase(pipeline, sweeps):
    record = make_record({"A": sweeps["Q1"]})
    x_list, amp_list, phi_list = pipeline().preprocess(record)
    entry = record.item()["image"]["A"]
    assert x_list[0] is entry[0] and amp_list[0] is entry[1]
    phi = phi_list[0]
    assert phi.dtype == np.float64 and np.isfinite(phi).all()
    # Unwrapped and without linear trend: the cable delay is gone.
    t = np.arange(len(phi))
    assert abs(np.polyfit(t, phi, 1)[0]) < 1e-12
    assert np.max(np.abs(np.diff(phi))) < np.pi


@pytest.mark.parametrize("pipeline", PIPELINES)
def test_non_finite_phase_samples_do_not_flatten_the_sweep(pipeline):
    sw = resonator_sweep(seed=8)
    sw.phi[100] = np.nan
    sw.phi[300] = np.inf
    x_list, amp_list, phi_list = pipeline().preprocess(make_record({"A": sw}))
    phi = phi_list[0]
    assert np.isfinite(phi).all()
    assert np.ptp(phi[301:]) > 1.0  # the phase step after the bad samples survives
    # The zeroed sample itself may look like a phase glitch; the real dip stays.
    peaks = pipeline().run(make_record({"A": sw}))["peaks"][0]
    assert any(abs(p - sw.truth[0]) <= 1 for p in peaks)


@pytest.mark.parametrize("pipeline", PIPELINES)
@pytest.mark.parametrize(
    "data,error",
    [
        ({"other": {}}, KeyError),
        ({"image": {"Q": [np.arange(5.0), np.arange(5.0)]}}, IndexError),
        (np.zeros((2, 2)), ValueError),
        ({"image": {"Q": [np.arange(5.0), np.arange(5.0), ["a", "b", "c", "d", "e"]]}}, (TypeError, ValueError)),
    ],
)
def test_malformed_records(pipeline, data, error):
    with pytest.raises(error):
        pipeline().run(data)


@pytest.mark.parametrize("pipeline", PIPELINES)
@pytest.mark.parametrize(
    "entry,message",
    [
        ((np.arange(30.0), np.linspace(1, 2, 30), 0.5), "phase of qubit 'Q' must be one-dimensional"),
        ((np.arange(30.0), np.linspace(1, 2, 30), np.zeros((2, 30))), "phase of qubit 'Q'"),
        ((np.zeros((2, 30)), np.linspace(1, 2, 30), np.zeros(30)), r"one-dimensional .* shape \(2, 30\)"),
        ((np.arange(30.0), 1.0, np.zeros(30)), r"one-dimensional .* shape \(\)"),
    ],
)
def test_non_sweep_arrays_fail_with_a_plain_message(pipeline, entry, message):
    with pytest.raises(ValueError, match=message):
        pipeline().run({"image": {"Q": entry}})


@pytest.mark.parametrize("pipeline", PIPELINES)
def test_empty_image(pipeline):
    assert pipeline().run({"image": {}}) == {"peaks": [], "confs": [], "freqs_list": []}
    with pytest.raises(IndexError):
        pipeline().run({"image": {}}, single=True)


def npy(record):
    buf = io.BytesIO()
    np.save(buf, record, allow_pickle=True)
    return buf.getvalue()


@pytest.mark.parametrize("pipeline", PIPELINES)
def test_results_are_json_safe_through_the_upload_loop(pipeline, sweeps):
    good = make_record({k: sweeps[k] for k in ("Q1", "Q2", "Q3")})
    broken = make_record({"Q": resonator_sweep(n=3)})
    files = [Upload("a.npy", npy(good)), Upload("b.npy", npy(broken))]

    async def run(data):
        return pipeline().run(data)

    results = asyncio.run(process_pipeline(files, run))
    assert results[0]["status"] == "success"
    assert results[0]["peaks"] == pipeline().run(good)["peaks"]
    json.dumps(results, allow_nan=False)
    assert results[1]["status"] == "failed" and "at least" in results[1]["error"]


@pytest.mark.parametrize("pipeline", PIPELINES)
def test_integer_frequency_axis_reports_integers(pipeline):
    sw = resonator_sweep(n=500, seed=9)
    sw.x = np.round(sw.x).astype(np.int64)
    result = pipeline().run(make_record({"A": sw}))
    (peaks,), (freqs,) = result["peaks"], result["freqs_list"]
    assert near(peaks, sw.truth)
    assert freqs == [int(sw.x[peaks[0]])] and type(freqs[0]) is int


@pytest.mark.parametrize("module,absent", [
    ("vantrel.task.s21peakmulti", "vantrel.task.s21peak"),
    ("vantrel.task.s21peak", "vantrel.task.s21peakmulti"),
    ("vantrel.utils.s21peak_plot_utils_ori", "vantrel.utils.s21peak_plot_utils"),
    ("vantrel.utils.s21peak_plot_utils", "vantrel.utils.s21peak_plot_utils_ori"),
])
def test_modules_load_independently(module, absent):
    # Each task package and each plot module stands alone: loading one does
    # not pull in its sibling.
    code = f"import sys, importlib; importlib.import_module({module!r}); print({absent!r} in sys.modules)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "False"

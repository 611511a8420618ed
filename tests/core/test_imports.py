import importlib
import json
import pathlib
import subprocess
import sys

import pytest

pytestmark = pytest.mark.core

TASKS = {
    "s21peak": "SharpPeakDetectPipeline",
    "s21peakmulti": "MultiSharpPeakDetectPipeline",
    "delta": "CommonValleyDetectPipeline",
    "drag": "DragFitPipeline",
    "opt_pipulse": "CommonPeakDetectPipeline",
    "powershift": "LineProcessingPipeline",
    "rabi": "RabiFitPipeline",
    "rabi_cos_peak": "FirstPeakDetectPipeline",
    "ramsy": "RamsyFitPipeline",
    "rb": "RBFitPipeline",
    "s21vflux": "CurveClassifyPipeline",
    "singleshot": "ComplexSignalClassifyPipeline",
    "spectrum": "SpectrumPeakPipeline",
    "spectrum_2d": "Spectrum2DPipeline",
    "t1": "T1FitPipeline",
    "t2": "T2FitPipeline",
}
TASK_DIR = pathlib.Path(__file__).resolve().parents[2] / "vantrel" / "task"
BUILT = {k: v for k, v in TASKS.items() if (TASK_DIR / k / "pipeline.py").exists()}


def fresh(code):
    """Runs code in a new interpreter and returns what it prints as JSON."""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def test_importing_vantrel_loads_no_task_fit_or_plot_code():
    loaded = fresh(
        "import sys, json, vantrel\n"
        "from vantrel.pipeline import process_pipeline\n"
        "assert vantrel.process_pipeline is process_pipeline\n"
        "names = ['vantrel.task', 'vantrel.fit', 'vantrel.cli', 'vantrel.client', 'vantrel.utils',"
        " 'scipy', 'pandas', 'cvxpy', 'cv2', 'matplotlib', 'plotly']\n"
        "print(json.dumps([n for n in names if n in sys.modules]))"
    )
    assert loaded == []


def test_task_import_order_and_debug_module_unloaded():
    code = (
        "import sys, json, importlib\n"
        "importlib.import_module('vantrel.task')\n"
        "print(json.dumps([m for m in sys.modules if m.startswith('vantrel')]))"
    )
    mods = fresh(code)
    assert {"vantrel", "vantrel.pipeline", "vantrel.task", "vantrel.task.base", "vantrel.task.base.base"} <= set(mods)
    assert "vantrel.task.base.debug_utils" not in mods


def test_shared_names_are_single_objects():
    import vantrel
    import vantrel.pipeline
    import vantrel.task
    import vantrel.task.base
    import vantrel.task.base.base
    import vantrel.fit
    import vantrel.fit.base.cos_fit as cos_fit

    assert vantrel.process_pipeline is vantrel.pipeline.process_pipeline
    assert vantrel.task.BaseAnalysis is vantrel.task.base.BaseAnalysis is vantrel.task.base.base.BaseAnalysis
    assert vantrel.fit.CosinRegressionGrid is cos_fit.CosinRegressionGrid
    assert vantrel.fit.get_freq_range_from_cycles is cos_fit.get_freq_range_from_cycles


@pytest.mark.parametrize("name", ["vantrel.client", "vantrel.fit.image", "vantrel.fit.signal", "vantrel.utils"])
def test_empty_packages(name):
    import types

    mod = importlib.import_module(name)
    # submodules loaded elsewhere appear as attributes; they are not bindings
    own = [n for n, v in vars(mod).items() if not n.startswith("__") and not isinstance(v, types.ModuleType)]
    assert own == [] and mod.__doc__ is None


def test_utils_loads_no_plot_module():
    loaded = fresh(
        "import sys, json, vantrel.utils\n"
        "print(json.dumps([m for m in sys.modules if m.startswith('vantrel.utils.')]))"
    )
    assert loaded == []


def test_cli_binds_framework_main():
    import tollmere.cli
    import vantrel.cli

    assert vantrel.cli.vant_main is tollmere.cli.main


def test_missing_framework_fails_import_cleanly():
    code = (
        "import sys, json; sys.modules['tollmere'] = None\n"
        "try:\n    import vantrel\nexcept ModuleNotFoundError as e:\n    err = str(e)\n"
        "print(json.dumps([err, 'vantrel' in sys.modules]))"
    )
    err, still_loaded = fresh(code)
    assert "tollmere" in err and not still_loaded


@pytest.mark.skipif(not BUILT, reason="no task package built yet")
@pytest.mark.parametrize("task", sorted(BUILT))
def test_task_packages_bind_their_pipeline(task):
    pkg = importlib.import_module(f"vantrel.task.{task}")
    mod = importlib.import_module(f"vantrel.task.{task}.pipeline")
    cls = getattr(pkg, BUILT[task])
    assert cls is getattr(mod, BUILT[task])
    from vantrel.task import BaseAnalysis

    assert issubclass(cls, BaseAnalysis)

import asyncio

import numpy as np
import pytest

from vantrel.base import CallClass
from vantrel.task import BaseAnalysis

pytestmark = pytest.mark.core


def test_base_hooks_return_none():
    assert CallClass()(1, a=2) is None
    assert CallClass().forward() is None
    assert BaseAnalysis().run(1) is None
    assert BaseAnalysis().forward(1) is None


def test_call_passes_arguments_to_forward_override():
    class Model(CallClass):
        def forward(self, *args, **kwds):
            return args, kwds

    assert Model()(1, "b", k=3) == ((1, "b"), {"k": 3})


class Echo(BaseAnalysis):
    def run(self, data, single=False, scale=1):
        if data is None:
            raise ValueError("no data")
        image = data.item()["image"]
        return {"qubits": list(image), "single": single, "scale": scale}


@pytest.fixture
def npy_files(tmp_path):
    arr = np.empty((), dtype=object)
    arr[()] = {"image": {"Q1": [np.arange(3.0)], "Q2": [np.arange(2.0)]}}
    paths = []
    for sub in ("a", "b"):
        (tmp_path / sub).mkdir()
        path = tmp_path / sub / "rec.npy"
        np.save(path, arr, allow_pickle=True)
        paths.append(str(path))
    (tmp_path / "notes.txt").write_text("x")
    (tmp_path / "UPPER.NPY").write_bytes(b"")
    return paths, [str(tmp_path / "notes.txt"), str(tmp_path / "UPPER.NPY")]


def test_async_run_matches_run():
    data = np.empty((), dtype=object)
    data[()] = {"image": {"Q1": []}}
    pipe = Echo()
    assert asyncio.run(pipe.async_run(data)) == pipe.run(data)
    with pytest.raises(ValueError, match="no data"):
        asyncio.run(pipe.async_run(None))


def test_debug_runs_npy_files_only(npy_files, caplog):
    paths, others = npy_files
    results = Echo().debug(file_list=[paths[0], *others, paths[1], paths[0]], device="ignored")
    expected = {"qubits": ["Q1", "Q2"], "single": False, "scale": 1, "status": "success"}
    assert results == [expected] * 3


def test_debug_params_reach_run_as_keywords(npy_files):
    paths, _ = npy_files
    [entry] = Echo().debug(file_list=paths[:1], params={"single": True, "scale": 2})
    assert entry["single"] is True and entry["scale"] == 2


def test_debug_defaults_and_errors(tmp_path):
    assert Echo().debug() == []
    with pytest.raises(FileNotFoundError):
        Echo().debug(file_list=[str(tmp_path / "missing.npy")])


@pytest.mark.filterwarnings("ignore:coroutine 'process_pipeline' was never awaited")
async def test_debug_inside_running_loop_fails():
    with pytest.raises(RuntimeError):
        Echo().debug()


def test_debug_input_lists_uploads_then_pairs(npy_files):
    from vantrel.task.base.debug_utils import get_debug_input

    paths, _ = npy_files
    items = get_debug_input(file_list=paths, params={"k": 1})
    assert [getattr(u, "filename", None) for u in items[:2]] == ["rec.npy", "rec.npy"]
    assert items[2] == ("k", 1)


def test_debug_input_leaves_no_file_open(npy_files, tmp_path, monkeypatch):
    from vantrel.task.base import debug_utils

    opened = []

    def tracking_open(*args, **kwargs):
        opened.append(open(*args, **kwargs))
        return opened[-1]

    monkeypatch.setattr(debug_utils, "open", tracking_open, raising=False)
    paths, _ = npy_files
    uploads = debug_utils.get_debug_input(file_list=paths, params={})
    with pytest.raises(FileNotFoundError):
        debug_utils.file_request([paths[0], str(tmp_path / "missing.npy")])
    assert len(opened) == 3 and all(f.closed for f in opened)
    with open(paths[0], "rb") as fh:
        assert uploads[0].file.read() == fh.read()

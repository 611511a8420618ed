"""The record snippets of docs/tasks.md, run as a reader would: each writes a
file its route's pipeline reads through the upload loader and analyses
without skipping a qubit or coming back empty."""
import importlib
import re
from pathlib import Path

import pytest

from vantrel._loader import load_upload
from vantrel_serving.tasks import TASKS

DOC = Path(__file__).resolve().parents[2] / "docs" / "tasks.md"
SNIPPETS = re.findall(r"^```python\n(.*?)^```$", DOC.read_text(encoding="utf-8"), re.S | re.M)


def saved_name(snippet):
    return re.search(r'np\.save\("(\w+)\.npy"', snippet).group(1)


def test_one_snippet_per_route():
    assert sorted(map(saved_name, SNIPPETS)) == sorted(t.path.strip("/") for t in TASKS)


@pytest.mark.parametrize("task", TASKS, ids=[t.path for t in TASKS])
def test_snippet_builds_a_record_its_pipeline_analyses(task, tmp_path, monkeypatch):
    [snippet] = [s for s in SNIPPETS if saved_name(s) == task.path.strip("/")]
    monkeypatch.chdir(tmp_path)
    exec(snippet, {})
    with open(f"{saved_name(snippet)}.npy", "rb") as saved:
        record = load_upload(saved)
    pipeline = getattr(importlib.import_module(task.package), task.pipeline)(**task.options)
    result = pipeline.run(record, **task.run_options)
    qubits = list(record.item()["image"])
    assert all(len(value) == len(qubits) for value in result.values())
    assert all(element != [] for element in next(iter(result.values())))

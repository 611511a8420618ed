import asyncio
import io
import os
import pickle
import zipfile

import numpy as np
import pytest

from tests.fixtures.logs import LogCapture
from tests.fixtures.uploads import Upload
from vantrel import process_pipeline
from vantrel.pipeline import logger

pytestmark = pytest.mark.core


def npy_bytes(obj, allow_pickle=True):
    buf = io.BytesIO()
    np.save(buf, obj, allow_pickle=allow_pickle)
    return buf.getvalue()


def record(mapping):
    arr = np.empty((), dtype=object)
    arr[()] = mapping
    return npy_bytes(arr)


GOOD = record({"image": {"Q1": [np.linspace(0, 1, 5), np.arange(5)]}})


async def echo(data):
    image = data.item()["image"]
    return {"qubits": list(image), "n": int(len(image["Q1"][0]))}


@pytest.fixture
def log_lines():
    cap = LogCapture()
    logger.addHandler(cap)
    yield cap.lines
    logger.removeHandler(cap)


class Boom:
    def __reduce__(self):
        return (os.system, ("touch /tmp/vantrel-pwned",))


def hostile_payloads():
    payload = pickle.dumps(Boom())
    arr = np.empty((), dtype=object)
    arr[()] = {"image": {"Q1": [np.zeros(2)]}}
    npy = npy_bytes(arr)
    # splice the hostile pickle in place of the record's pickle
    header_end = npy.index(b"\n") + 1
    yield "pickle", payload
    yield "npy-object", npy[:header_end] + payload
    zbuf = io.BytesIO()
    with zipfile.ZipFile(zbuf, "w") as zf:
        zf.writestr("image.npy", npy[:header_end] + payload)
    yield "npz", zbuf.getvalue()


async def test_mixed_uploads_one_entry_each_in_order(log_lines):
    uploads = [
        Upload("good.npy", GOOD),
        Upload("empty.npy", b""),
        Upload("text.npy", b"this is not numpy"),
        Upload("wrong.npy", npy_bytes(np.arange(3.0))),
    ]
    uploads += [Upload(f"hostile-{kind}.npy", data) for kind, data in hostile_payloads()]
    uploads.append(Upload("good2.npy", GOOD))
    if os.path.exists("/tmp/vantrel-pwned"):
        os.remove("/tmp/vantrel-pwned")

    results = await process_pipeline(uploads, echo)

    assert len(results) == len(uploads)
    assert results[0] == {"qubits": ["Q1"], "n": 5, "status": "success"}
    assert results[-1] == results[0]
    assert results[1] == {"status": "failed", "error": "No data left in file"}
    for entry in results[2:-1]:
        assert entry["status"] == "failed" and list(entry) == ["status", "error"]
    assert results[2]["error"].startswith("not a .npy file, an .npz archive or a pickled record")
    assert "refused" in results[4]["error"]
    assert not os.path.exists("/tmp/vantrel-pwned")
    msgs = [m for _, m in log_lines]
    assert msgs[0] == "Called by function: test_mixed_uploads_one_entry_each_in_order"
    assert msgs[-1] == "Finished processing all files"
    assert all(f == "process_pipeline" for f, _ in log_lines)


async def test_hostile_npz_member_refused_on_access():
    kind, data = list(hostile_payloads())[2]

    async def touch_members(archive):
        return {k: archive[k].tolist() for k in archive}

    [entry] = await process_pipeline([Upload("x.npz", data)], touch_members)
    assert entry["status"] == "failed" and "refused" in entry["error"]


async def test_plain_arrays_npz_and_raw_pickle_load():
    zbuf = io.BytesIO()
    np.savez(zbuf, a=np.arange(4), b=np.eye(2, dtype=np.float32))
    seen = []

    async def grab(data):
        seen.append(data)
        return {}

    f_arr = np.asfortranarray(np.arange(6.0).reshape(2, 3))
    uploads = [
        Upload("arr.npy", npy_bytes(f_arr, allow_pickle=False)),
        Upload("z.npz", zbuf.getvalue()),
        Upload("raw.pkl", pickle.dumps({"image": {"Q": (np.float32(1.5), 2 + 1j, b"x", None)}}, protocol=2)),
        Upload("p5.pkl", pickle.dumps({"a": np.arange(3)}, protocol=5)),
    ]
    results = await process_pipeline(uploads, grab)
    assert [r["status"] for r in results] == ["success"] * 4
    np.testing.assert_array_equal(seen[0], f_arr)
    assert sorted(seen[1]) == ["a", "b"]
    np.testing.assert_array_equal(seen[1]["b"], np.eye(2))
    assert seen[2]["image"]["Q"][1] == 2 + 1j
    np.testing.assert_array_equal(seen[3]["a"], np.arange(3))


async def test_header_larger_than_upload_is_refused():
    data = npy_bytes(np.zeros(4))
    header = data[: data.index(b"\n") + 1]
    # same header length (the padding absorbs the longer shape), huge shape
    new_header = header.replace(b"(4,)", b"(99999999999,)").replace(b" " * 10 + b"\n", b"\n")
    assert len(new_header) == len(header)
    [entry] = await process_pipeline([Upload("big.npy", new_header + data[len(header):])], echo)
    assert entry["status"] == "failed"
    assert "header announces" in entry["error"]


@pytest.mark.parametrize(
    "result, expected",
    [
        ({"a": (1, 2), 1: "x", 2.5: None, None: 1.5}, {"a": [1, 2], "1": "x", "2.5": None, "null": 1.5, "status": "success"}),
        ({False: [True]}, {"false": [True], "status": "success"}),
        ({"status": "keep", "z": "非ASCII"}, {"status": "success", "z": "非ASCII"}),
        ({"v": np.float64(0.5)}, {"v": 0.5, "status": "success"}),
    ],
)
async def test_json_round_trip(result, expected):
    async def run(_):
        return result

    [entry] = await process_pipeline([Upload("f.npy", GOOD)], run)
    assert entry == expected
    assert list(entry) == list(expected)


@pytest.mark.parametrize(
    "result, error",
    [
        ({"x": float("nan")}, "Out of range float values are not JSON compliant"),
        ({"x": np.arange(2)}, "Object of type ndarray is not JSON serializable"),
        ({"x": np.int64(1)}, "Object of type int64 is not JSON serializable"),
        ([1, 2], "list indices must be integers or slices, not str"),
    ],
)
async def test_unserialisable_results_fail_that_file(result, error, log_lines):
    async def run(_):
        return result

    [entry] = await process_pipeline([Upload("f.npy", GOOD)], run)
    assert entry["status"] == "failed"
    assert entry["error"].startswith(error)
    assert any(m.startswith("results:") for _, m in log_lines)


@pytest.mark.parametrize(
    "exc, text",
    [(ValueError("数据格式无效，缺少 'image' 键"), "数据格式无效，缺少 'image' 键"), (RuntimeError(), ""), (KeyError("Q1"), "'Q1'")],
)
async def test_pipeline_errors_become_failed_entries(exc, text):
    async def run(_):
        raise exc

    results = await process_pipeline([Upload("a.npy", GOOD), Upload("b.npy", GOOD)], run)
    assert results == [{"status": "failed", "error": text}] * 2


async def test_non_upload_element_and_empty_list(log_lines):
    [entry] = await process_pipeline(["plain.npy"], echo)
    assert entry == {"status": "failed", "error": "'str' object has no attribute 'filename'"}
    log_lines.clear()
    assert await process_pipeline([], echo) == []
    assert [m for _, m in log_lines][1:] == ["Finished processing all files"]


async def test_cancellation_propagates(log_lines):
    started = asyncio.Event()

    async def slow(_):
        started.set()
        await asyncio.sleep(10)
        return {}

    task = asyncio.ensure_future(process_pipeline([Upload("a.npy", GOOD)], slow))
    await started.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert "Finished processing all files" not in [m for _, m in log_lines]

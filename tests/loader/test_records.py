"""What real senders upload keeps loading, exactly as NumPy wrote it."""
import io
import pickle
import zipfile
from collections import OrderedDict

import numpy as np
import pytest

from tests.fixtures.uploads import Upload
from tests.loader import forms
from vantrel import process_pipeline
from vantrel._loader import DEFAULT_LIMIT, decoded_size_limit, load_upload

STRUCT = np.dtype(
    {"names": ["a", "b"], "formats": ["<f8", (">i2", (2, 3))], "offsets": [0, 12], "titles": ["T", None], "itemsize": 32}
)
OVERLAPPING = np.dtype({"names": ["lo", "all"], "formats": ["<u4", "<u8"], "offsets": [4, 0], "itemsize": 8})


def record():
    image = {
        "Q1": [np.linspace(6.4e9, 6.6e9, 7), np.arange(7, dtype=np.int32), np.exp(1j * np.arange(7.0))],
        "Q2": OrderedDict(x=np.float32(1.5), n=np.int64(3), flag=np.bool_(True), values=[1.5, 2, None, True, "s", b"b", 1 + 1j]),
        "map": np.asfortranarray(np.arange(12.0).reshape(3, 4)),
        "fields": np.zeros(2, STRUCT),
        "union": np.arange(3, dtype=OVERLAPPING.fields["all"][0]).view(OVERLAPPING),
        "aligned": np.zeros(2, np.dtype([("a", "u1"), ("b", "<f8")], align=True)),
        "by number": {1: "a", -1: "b", -2: "c", (1, 2): "d", 0.5: "e", np.int64(7): "f"},  # -1 and -2 hash alike
        "names": np.array(["ab", "ü"]),
        "when": np.array(["2020-01-01T00:00"], "M8[ns]"),
        "type": np.dtype(">f4"),
        "empty": np.empty((0, 3)),
        "text": np.str_("x"),
    }
    return {"image": image, "shared": [image["Q1"][0]] * 3}


def same(a, b):
    assert type(a) is type(b), (type(a), type(b))
    if isinstance(a, np.ndarray):
        assert (a.dtype, a.shape, a.flags.f_contiguous) == (b.dtype, b.shape, b.flags.f_contiguous)
        assert a.dtype.isalignedstruct == b.dtype.isalignedstruct
        if a.dtype.hasobject:
            for x, y in zip(a.ravel(), b.ravel()):
                same(x, y)
        else:
            assert a.tobytes("A") == b.tobytes("A")
    elif isinstance(a, dict):
        assert list(a) == list(b)
        for key in a:
            same(a[key], b[key])
    elif isinstance(a, (list, tuple)):
        assert len(a) == len(b)
        for x, y in zip(a, b):
            same(x, y)
    else:
        assert a == b


def wrapped(value):
    box = np.empty((), dtype=object)
    box[()] = value
    return box


def load(data):
    return load_upload(io.BytesIO(data))


@pytest.mark.parametrize("protocol", range(6))
def test_pickled_record_round_trips_under_every_protocol(protocol):
    value = record()
    loaded = load(pickle.dumps(value, protocol=protocol))
    same(value, loaded)
    assert loaded["shared"][0] is loaded["shared"][1] is loaded["image"]["Q1"][0]


@pytest.mark.parametrize("protocol", [2, 3])
def test_record_written_under_numpy_1_module_paths(protocol):
    value = record()
    data = pickle.dumps(wrapped(value), protocol=protocol).replace(b"numpy._core.", b"numpy.core.")
    assert b"numpy.core.multiarray\n_reconstruct" in data
    same(wrapped(value), load(data))


ARRAYS = {
    "record": wrapped(record()),
    "floats": np.linspace(0, 1, 11),
    "fortran": np.asfortranarray(np.arange(12.0).reshape(3, 4)),
    "big-endian": np.arange(5, dtype=">i4"),
    "structured": np.arange(64, dtype=np.uint8).view(STRUCT),
    "non-Latin field": np.zeros(3, [("振幅", "<f8"), ("φ", "<c16", (2,))]),
    "many fields": np.zeros(2, [(f"field_{i:04d}", "<f4") for i in range(3000)]),
    "unicode": np.array(["ab", "日本"]),
    "0-d": np.array(2.5),
}


@pytest.mark.parametrize("name", ARRAYS)
def test_npy_versions_give_the_same_array(name):
    value = ARRAYS[name]
    twins = [load(forms.npy_bytes(value, version=v)) for v in ((1, 0), (2, 0), (3, 0)) if _writable(value, v)]
    assert twins, "no version could store the array"
    for twin in twins:
        same(value, twin)
        assert twin.flags.writeable


def _writable(value, version):
    try:
        forms.npy_bytes(value, version=version)
    except ValueError:  # version 1.0 cannot hold headers past 64 KiB, nor non-Latin names
        return False
    return True


@pytest.mark.filterwarnings("ignore:Stored array in format")
def test_numpy_picks_versions_2_and_3_by_itself_and_they_load():
    for name, version in (("many fields", 2), ("non-Latin field", 3)):
        data = forms.npy_bytes(ARRAYS[name])
        assert data[6] == version
        same(ARRAYS[name], load(data))


def test_hand_written_header_forms():
    # Python 2 writers put an L after long integers; dict entries may come in any order.
    body = b"{'shape': (2L, 3L), 'fortran_order': True, 'descr': '<f4'}\n"
    data = b"\x93NUMPY\x01\x00" + len(body).to_bytes(2, "little") + body + np.arange(6, dtype="<f4").tobytes()
    same(np.arange(6, dtype="<f4").reshape(3, 2).T, load(data))
    padded = forms.npy_header([("a", "<i2"), ("", "|V6"), ("b", "<f8")], (1,)) + bytes(16)
    assert load(padded).dtype == np.dtype({"names": ["a", "b"], "formats": ["<i2", "<f8"], "offsets": [0, 8], "itemsize": 16})


def test_archive_members_load_lazily_by_either_name():
    good = forms.npy_bytes(np.arange(4.0))
    for compression in (zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED, zipfile.ZIP_BZIP2):
        archive = load(forms.zip_bytes({"a.npy": good, "notes.txt": b"hello", "bad.npy": b"\x93NUMPY\x09\x00"}, compression))
        assert archive.files == ["a", "notes.txt", "bad"] and "a.npy" in archive
        same(np.arange(4.0), archive["a"])
        same(np.arange(4.0), archive["a.npy"])
        assert archive["notes.txt"] == b"hello"
        with pytest.raises(ValueError, match="unsupported .npy format version 9"):
            archive["bad"]  # a broken member fails only where it is read


def test_np_savez_archive_with_a_record():
    buf = io.BytesIO()
    np.savez_compressed(buf, image=wrapped(record()), axis=np.arange(3))
    archive = load(buf.getvalue())
    same(wrapped(record()), archive["image"])
    same(np.arange(3), archive["axis"])


@pytest.mark.parametrize(
    "setting, expected",
    [(None, DEFAULT_LIMIT), ("", DEFAULT_LIMIT), ("2048", 2048), ("0", None), ("1.5G", None), ("-3", None)],
)
def test_decoded_size_setting(monkeypatch, setting, expected):
    if setting is None:
        monkeypatch.delenv("VANTREL_MAX_DECODED_BYTES", raising=False)
    else:
        monkeypatch.setenv("VANTREL_MAX_DECODED_BYTES", setting)
    if expected is not None:
        assert decoded_size_limit() == expected
    else:
        with pytest.raises(ValueError, match="VANTREL_MAX_DECODED_BYTES must be a whole number of bytes"):
            decoded_size_limit()
    assert DEFAULT_LIMIT == 1 << 30


async def test_limit_refuses_one_file_and_not_the_next(monkeypatch):
    monkeypatch.setenv("VANTREL_MAX_DECODED_BYTES", str(1 << 16))
    small, large = forms.npy_bytes(np.zeros(16)), forms.npy_bytes(np.zeros(1 << 14))
    seen = []

    async def keep(data):
        seen.append(data)
        return {}

    results = await process_pipeline([Upload("large.npy", large), Upload("small.npy", small)], keep)
    assert results[0] == {
        "status": "failed",
        "error": "refused a .npy array of 131072 bytes: it exceeds the decoded-size limit "
        "of 65536 bytes (VANTREL_MAX_DECODED_BYTES)",
    }
    assert results[1] == {"status": "success"}
    same(np.zeros(16), seen[0])

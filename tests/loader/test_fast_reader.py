"""The core's fast reader of pickled records gives exactly what the Python loader gives.

It reads the common forms without the interpreter lock and leaves everything
else, every refusal included, to the Python loader: so each record here loads
identically with and without it, the usual forms really take it, and hostile
or broken streams are all left to the Python loader.
"""
import io
import pickle
import pickletools
import re
from collections import OrderedDict

import numpy as np
import pytest

from tests.loader import forms
from tests.loader.attack_records import deep_chain
from tests.loader.test_hostile import CASES
from tests.loader.test_records import ARRAYS, record, same, wrapped
from tests.service.service_helpers import s21_record
from vantrel import _loader


def python_only(monkeypatch, data):
    with monkeypatch.context() as patch:
        patch.setattr(_loader, "_read_fast", lambda stream, limit: None)
        return _loader.load_upload(io.BytesIO(data))


def fast_read(data, start=0, limit=_loader.DEFAULT_LIMIT):
    stream = io.BytesIO(data)
    stream.seek(start)
    return _loader._read_fast(stream, limit)


def plain_record():
    """A record of the forms senders write, all of which the fast reader takes."""
    x = np.linspace(6.4e9, 6.6e9, 7)
    image = {
        "Q1": [x, np.arange(7, dtype=np.int32), np.exp(1j * np.arange(7.0)), np.arange(7, dtype=">f4")],
        "Q2": OrderedDict(x=np.float32(1.5), n=np.int64(3), flag=np.bool_(True), values=[1.5, 2, -3, 2**40, None, True, "s", "日本", b"b", 1 + 1j]),
        "map": np.asfortranarray(np.arange(12.0).reshape(3, 4)),
        "cube": np.arange(24, dtype=np.uint16).reshape(2, 3, 4),
        "names": np.array(["ab", "ü"]),
        "bytes": np.array([b"ab", b"c"]),
        "flags": np.array([True, False]),
        "objects": np.array([1.5, "a", None], dtype=object),
        "type": np.dtype(">f4"),
        "empty": np.empty((0, 3)),
        "zero-d": np.array(2.5),
        "text": np.str_("x"),
        "nested": ((1, 2), [], {}, ()),
    }
    return {"image": image, "shared": [x, x, image["Q2"]["values"]]}


PLAIN_UPLOADS = {
    **{f"pickle protocol {p}": pickle.dumps(plain_record(), protocol=p) for p in (2, 3, 4, 5)},
    **{f".npy of a record, pickle protocol {p}": (
        forms.npy_header("|O", ()) + pickle.dumps(wrapped(plain_record()), protocol=p)
    ) for p in (2, 3, 4, 5)},
    "np.save of a record": forms.npy_bytes(wrapped(plain_record())),
    "np.save of an s21 record": forms.npy_bytes(wrapped(s21_record(("Q1", "Q2"), (6.45e9, 6.5e9)))),
    "NumPy 1.x module paths": pickle.dumps(wrapped(plain_record()), protocol=2).replace(b"numpy._core.", b"numpy.core."),
}


@pytest.mark.parametrize("name", PLAIN_UPLOADS)
def test_plain_records_take_the_fast_reader_and_load_identically(monkeypatch, name):
    data = PLAIN_UPLOADS[name]
    start = data.index(b"\n") + 1 if data.startswith(b"\x93NUMPY") else 0
    assert fast_read(data, start) is not None
    loaded = _loader.load_upload(io.BytesIO(data))
    same(python_only(monkeypatch, data), loaded)
    top = loaded.item() if isinstance(loaded, np.ndarray) else loaded
    same(plain_record() if "s21" not in name else s21_record(("Q1", "Q2"), (6.45e9, 6.5e9)), top)
    if "s21" not in name:
        assert top["shared"][0] is top["shared"][1] is top["image"]["Q1"][0]
        assert top["shared"][2] is top["image"]["Q2"]["values"]
        for array in (top["image"]["Q1"][0], top["image"]["map"], top["image"]["names"]):
            assert array.flags.writeable and array.base is not None


def _every_legit_upload():
    yield from PLAIN_UPLOADS.items()
    for p in range(6):
        yield f"record, protocol {p}", pickle.dumps(record(), protocol=p)
    for name, value in ARRAYS.items():
        yield f".npy {name}", forms.npy_bytes(value)
    yield "protocol 5 arrays", pickle.dumps([np.arange(6.0).reshape(2, 3), np.asfortranarray(np.ones((2, 2)))], protocol=5)
    yield "limit exactly reached", pickle.dumps(np.zeros(4), protocol=4)


@pytest.mark.parametrize("name, data", list(_every_legit_upload()), ids=lambda v: v if isinstance(v, str) else "")
def test_every_legit_record_loads_as_the_python_loader_loads_it(monkeypatch, name, data):
    same(python_only(monkeypatch, data), _loader.load_upload(io.BytesIO(data)))


def _boundaries():
    shared = pickle.dumps([np.zeros(1000)] * 3, protocol=4)  # 3 x 8000 bytes, the reference counted per use
    yield shared, 3 * 8000 + 3 * 8
    steps = pickle.dumps([None] * 100, protocol=4)  # few bytes, many steps
    yield steps, 100 * len(list(pickletools.genops(steps)))
    # 22 steps, and a 1000-character text made into bytes three times: 10 steps' worth each
    spelled = b"\x80\x04\x8c\x07_codecs\x8c\x06encode\x93\x94X\xe8\x03\x00\x00" + b"a" * 1000 + b"\x85\x94]" + b"h\x00h\x01Ra" * 3 + b"."
    yield spelled, 100 * (22 + 30)
    # Empty arrays: no dimension longer than the limit holds items of the type (objects at 8 bytes)
    for array in (np.empty((1000, 0)), np.empty((0, 1000), object), np.empty((10**5, 0), np.int8)):
        yield pickle.dumps(array, protocol=4), max(array.shape) * max(array.itemsize, 1)
    yield pickle.dumps(np.empty((0, 1000)), protocol=5), 8000  # read from a raw buffer


@pytest.mark.parametrize("data, edge", list(_boundaries()))
def test_limits_are_the_python_loaders(monkeypatch, data, edge):
    for limit in (edge, edge - 1):
        monkeypatch.setenv("VANTREL_MAX_DECODED_BYTES", str(limit))
        try:
            python_only(monkeypatch, data)
        except pickle.UnpicklingError as exc:
            assert "decoded-size limit" in str(exc)
            python_loads = False
        else:
            python_loads = True
        assert python_loads == (limit == edge)
        assert (fast_read(data, limit=limit) is not None) == python_loads


def test_a_streams_steps_are_held_to_its_length(monkeypatch):
    data = pickle.dumps([None] * 100, protocol=4)
    steps = len(list(pickletools.genops(data)))
    edge = steps - len(data) // _loader._BYTES_PER_STEP
    for base in (edge, edge - 1):
        monkeypatch.setattr(_loader, "_BASE_STEPS", base)
        try:
            python_only(monkeypatch, data)
        except pickle.UnpicklingError as exc:
            assert f"a pickle stream of {len(data)} bytes may take {steps - 1} steps" in str(exc)
            python_loads = False
        else:
            python_loads = True
        assert python_loads == (base == edge)
        assert (fast_read(data) is not None) == python_loads


@pytest.mark.parametrize("kind, deepest", [("list", 64), ("tuple", 64), ("dict", 64), ("array", 63), ("dtype", 62)])
@pytest.mark.parametrize("segment", [10, 100])
def test_nesting_counts_in_full_through_values_met_again(monkeypatch, kind, deepest, segment):
    # A chain cut into segments whose heads come first in the record: each
    # segment ends in a head decoded before. The limit holds for the whole
    # chain (an array's data type sits a level below it), and both readers
    # draw the line at the same place.
    for levels in (deepest, deepest + 1):
        data = deep_chain(levels, kind, segment)
        try:
            expected = python_only(monkeypatch, data)
        except pickle.UnpicklingError as exc:
            assert levels > deepest and "nested" in str(exc)
            with pytest.raises(pickle.UnpicklingError, match=re.escape(str(exc))):
                _loader.load_upload(io.BytesIO(data))
            assert fast_read(data) is None
        else:
            assert levels == deepest
            same(expected, _loader.load_upload(io.BytesIO(data)))
            assert (fast_read(data) is None) == (kind == "dtype")  # structured types are the Python loader's


@pytest.mark.parametrize("data", [
    b"\x80\x04}(\x8c\x01kK\x01\x8c\x01kK\x02u.",
    b"\x80\x04]\x94(}(\x8c\x01k\x94h\x00\x8c\x01xK\x02h\x01K\x03uh\x00e.",
], ids=["repeated key", "repeated key beside a value that contains the record"])
def test_repeated_keys_are_left_to_the_python_loader(monkeypatch, data):
    # The reader keeps every entry; the builder finds the repeat through
    # Python's own string hash, which a sender cannot aim, and gives up.
    assert fast_read(data) is None
    try:
        expected = python_only(monkeypatch, data)
    except pickle.UnpicklingError as exc:
        with pytest.raises(pickle.UnpicklingError, match=re.escape(str(exc))):
            _loader.load_upload(io.BytesIO(data))
    else:
        same(expected, _loader.load_upload(io.BytesIO(data)))


HOSTILE_STREAMS = [
    (name, payload, int((env or {}).get(_loader.LIMIT_SETTING, _loader.DEFAULT_LIMIT)))
    for name, payload, env, _expected in CASES
    if not callable(payload) and not payload.startswith((b"PK", b"\x93NUMPY\x02", b"\x93NUMPY\x03"))
]


@pytest.mark.parametrize("name, payload, limit", HOSTILE_STREAMS, ids=[c[0] for c in HOSTILE_STREAMS])
def test_hostile_streams_are_left_to_the_python_loader(name, payload, limit):
    start = payload.index(b"\n") + 1 if payload.startswith(b"\x93NUMPY") and b"\n" in payload else 0
    assert fast_read(payload, start, limit) is None


def test_arrays_sharing_one_buffer_stay_independent_and_show_nothing_else():
    # Item sizes 8, 1, 16, 4 and 2 share one buffer; "U3" (12 bytes) keeps its own.
    arrays = [np.arange(3.0), np.arange(5, dtype=np.int8), np.exp(1j * np.arange(2.0)),
              np.arange(7, dtype=">f4"), np.arange(6, dtype=np.uint16).reshape(2, 3), np.array(["abc", "d"])]
    data = pickle.dumps(arrays, protocol=4)
    loaded = fast_read(data)[0]
    same(arrays, loaded)
    expected = list(arrays)
    for i, array in enumerate(loaded):
        array[...] = array.flat[-1]  # writes stay within each array
        expected[i] = np.full_like(arrays[i], arrays[i].flat[-1])
        same(expected, loaded)
    pool = loaded[0].base
    while isinstance(pool, np.ndarray):
        pool = pool.base
    shown = np.frombuffer(pool, np.uint8)
    inside = np.zeros(shown.size, bool)
    for array in loaded[:5]:
        start = array.__array_interface__["data"][0] - shown.__array_interface__["data"][0]
        inside[start:start + array.nbytes] = True
    assert not shown[~inside].any()  # the gaps between arrays are zeros


@pytest.mark.parametrize("protocol", range(2, 6))
def test_the_stream_is_left_where_the_python_reader_leaves_it(monkeypatch, protocol):
    # Trailing bytes after the pickle, and for protocols 4 and 5 a frame, show
    # where each reader stops: past STOP, or past the whole frame it read.
    data = b"junk" + pickle.dumps(wrapped(plain_record()), protocol=protocol) + b"trailing"
    assert fast_read(data, 4) is not None
    ends = []
    for reader in ("fast", "python"):
        with monkeypatch.context() as patch:
            if reader == "python":
                patch.setattr(_loader, "_read_fast", lambda stream, limit: None)
            stream = io.BytesIO(data)
            stream.seek(4)
            _loader.unpickle_record(stream)
            ends.append(stream.tell())
    assert ends[0] == ends[1] == len(data) - len(b"trailing")

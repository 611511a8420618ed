"""The core's fast reader of pickled records gives exactly what the Python loader gives.

It reads the common forms without the interpreter lock and leaves everything
else to the Python loader, nearly every refusal included: so each record here
loads identically with and without it, and the usual forms really take it.
It refuses a stream only where the Python loader is certain to refuse it at
the same point (a step past the allowance, nesting past the depth limit), and
then with that loader's message, without that loader reading the stream.
"""
import io
import pickle
import pickletools
import re
import struct
from collections import OrderedDict

import numpy as np
import pytest

from tests.loader import forms
from tests.loader.attack_records import deep_chain, none_pop_stream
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


def fast_answer(data, limit=_loader.DEFAULT_LIMIT):
    """None where the fast reader leaves the stream to the Python loader; else
    "read", or the type and message of its refusal."""
    try:
        return None if fast_read(data, limit=limit) is None else "read"
    except pickle.UnpicklingError as exc:
        return type(exc), str(exc)


def python_refusal(monkeypatch, data):
    """The type and message of the Python loader's refusal of ``data``."""
    with pytest.raises(pickle.UnpicklingError) as refused:
        python_only(monkeypatch, data)
    return type(refused.value), str(refused.value)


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
    # Past the steps the limit allows, the fast reader refuses as the Python
    # loader does; past the size itself it leaves the stream to that loader.
    for limit in (edge, edge - 1):
        monkeypatch.setenv("VANTREL_MAX_DECODED_BYTES", str(limit))
        fast = fast_answer(data, limit)
        if limit == edge:
            python_only(monkeypatch, data)
            assert fast == "read"
        else:
            refusal = python_refusal(monkeypatch, data)
            assert refusal[0] is _loader.DecodedSizeExceeded and "decoded-size limit" in refusal[1]
            assert fast == (refusal if "steps" in refusal[1] else None)


_SPELLED = (b"\x80\x04\x8c\x07_codecs\x8c\x06encode\x93\x94X\xe8\x03\x00\x00" + b"a" * 1000 + b"\x85\x94]"
            + b"h\x00h\x01Ra" * 3 + b".")  # 22 steps; the three calls count 10 more each


@pytest.mark.parametrize("data, steps", [
    (pickle.dumps([None] * 100, protocol=4), None),
    (_SPELLED, 22 + 30),
    # The third call's encoding is one the Python loader refuses: it counts the text first.
    (b"\x80\x04\x8c\x07_codecs\x8c\x06encode\x93\x94X\xe8\x03\x00\x00" + b"a" * 1000 + b"\x94\x85\x94]"
     + b"h\x00h\x02Ra" * 2 + b"h\x00h\x01\x8c\x05ascii\x86Ra.", 23 + 30),
], ids=["steps", "byte strings spelled as texts", "a text spelled with an unknown encoding"])
def test_a_streams_steps_are_held_to_its_length(monkeypatch, data, steps):
    steps = steps or len(list(pickletools.genops(data)))
    edge = steps - len(data) // _loader._BYTES_PER_STEP
    for base in (edge, edge - 1):
        monkeypatch.setattr(_loader, "_BASE_STEPS", base)
        fast = fast_answer(data)
        if base == edge and b"ascii" not in data:
            python_only(monkeypatch, data)
            assert fast == "read"
        elif base == edge:
            assert "refused a byte-string constructor" in python_refusal(monkeypatch, data)[1]
            assert fast is None
        else:
            refusal = python_refusal(monkeypatch, data)
            assert f"a pickle stream of {len(data)} bytes may take {steps - 1} steps" in refusal[1]
            assert fast == refusal


@pytest.mark.parametrize("kind, deepest", [("list", 64), ("tuple", 64), ("dict", 64), ("array", 63), ("dtype", 62)])
@pytest.mark.parametrize("segment", [10, 100])
def test_nesting_counts_in_full_through_values_met_again(monkeypatch, kind, deepest, segment):
    # A chain cut into segments whose heads come first in the record: each
    # segment ends in a head decoded before. The limit holds for the whole
    # chain (an array's data type sits a level below it), and both readers
    # draw the line at the same place. Structured types are the Python loader's.
    for levels in (deepest, deepest + 1):
        data = deep_chain(levels, kind, segment)
        if levels == deepest:
            expected = python_only(monkeypatch, data)
            same(expected, _loader.load_upload(io.BytesIO(data)))
            assert fast_answer(data) == (None if kind == "dtype" else "read")
        else:
            refusal = python_refusal(monkeypatch, data)
            assert "nested" in refusal[1]
            assert fast_answer(data) == (None if kind == "dtype" else refusal)


_NESTED_70 = b"]" * 70 + b"a" * 69


@pytest.mark.parametrize("data", [
    b"\x80\x04}(\x8c\x01kK\x01\x8c\x01kK\x02u.",
    b"\x80\x04]\x94(}(\x8c\x01k\x94h\x00\x8c\x01xK\x02h\x01K\x03uh\x00e.",
    b"\x80\x04}(\x8c\x01k" + _NESTED_70 + b"\x8c\x01kK\x02u.",
    b"\x80\x04}(\x8c\x01k\x94" + _NESTED_70 + b"h\x00K\x02u.",
], ids=["repeated key", "repeated key beside a value that contains the record",
        "repeated key whose first value nests too deep", "one key node twice, its first value nesting too deep"])
def test_repeated_keys_are_left_to_the_python_loader(monkeypatch, data):
    # The reader keeps every entry; the builder finds the repeat through
    # Python's own string hash, which a sender cannot aim, and gives up. The
    # Python loader keeps the last value alone: a first one nested too deep
    # is no fault there.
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


# Past the step allowance, or nested past the depth limit: the Python loader is certain to refuse these there.
FAST_REFUSED = {
    "object arrays nested 5000 deep in segments", "lists nested 5000 deep in segments",
    "tuples nested 5000 deep in segments", "dicts nested 5000 deep in segments", "lists nested 30000 deep",
    "a megabyte of steps that build nothing", "eight million empty mappings",
    "one text spelled as bytes again and again",
}


@pytest.mark.parametrize("name, payload, limit", HOSTILE_STREAMS, ids=[c[0] for c in HOSTILE_STREAMS])
def test_hostile_streams_are_refused_as_the_python_loader_refuses_them_or_left_to_it(monkeypatch, name, payload, limit):
    monkeypatch.setenv(_loader.LIMIT_SETTING, str(limit))
    start = payload.index(b"\n") + 1 if payload.startswith(b"\x93NUMPY") and b"\n" in payload else 0
    try:
        fast = fast_read(payload, start, limit)
    except pickle.UnpicklingError as exc:
        assert name in FAST_REFUSED
        assert python_refusal(monkeypatch, payload) == (type(exc), str(exc))
    else:
        assert fast is None
        assert name not in FAST_REFUSED


_BEYOND_THE_STEPS = {
    **{f"array chain of {n} levels": deep_chain(n) for n in (5000, 10000, 20000)},
    "a megabyte of steps that build nothing, then one the fast reader leaves": none_pop_stream(1 << 20),
    "byte strings spelled as texts": (
        b"\x80\x04\x8c\x07_codecs\x8c\x06encode\x93\x94\x8d" + struct.pack("<Q", 1 << 20) + b"a" * (1 << 20)
        + b"\x85\x94]\x94" + b"h\x00h\x01Ra" * 400 + b"."),
    # In one piece, the innermost array's data type lies a level past the limit.
    "an array chain of 64 levels": deep_chain(64, segment=64),
}


@pytest.mark.parametrize("data", _BEYOND_THE_STEPS.values(), ids=_BEYOND_THE_STEPS)
def test_what_the_python_loader_would_refuse_late_is_refused_without_it(monkeypatch, data):
    # Reading such a stream again in Python would cost as long again as the
    # fast reader's whole walk, under the interpreter lock.
    refusal = python_refusal(monkeypatch, data)
    constructed = []
    monkeypatch.setattr(_loader, "RecordUnpickler", lambda *args: constructed.append(args))
    with pytest.raises(refusal[0]) as refused:
        _loader.load_upload(io.BytesIO(data))
    assert str(refused.value) == refusal[1]
    assert not constructed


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

"""Seeded, bounded fuzzing of the loader.

Inputs are real records and the hostile forms, mutated; and data types placed at
random over raw buffers. Mutated uploads also give the same answer, value or
message, whether the core's fast reader takes them or not. Whatever comes in, the loader must answer with a value
or an ordinary exception whose message holds no memory address; a crash ends the
test run. A crash or hang found here becomes a case of the hostile table in
test_hostile.py.
"""
import io
import pickle
import re
import zipfile

import numpy as np
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from tests.loader import forms
from tests.loader.attack_records import deep_chain
from tests.loader.isolation import touch
from vantrel import _loader
from vantrel._loader import RecordArchive, load_upload

FUZZ = settings(
    max_examples=300,
    deadline=None,
    derandomize=True,
    database=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)


def _seeds():
    box = np.empty((), dtype=object)
    box[()] = {"image": {"Q1": [np.linspace(0, 1, 4), np.arange(4)], "Q2": [np.zeros((2, 2), "<c8"), [1.5, None]]}}
    seeds = [forms.npy_bytes(box, version=v) for v in ((1, 0), (2, 0), (3, 0))]
    seeds += [pickle.dumps(box.item(), protocol=p) for p in (0, 2, 4, 5)]
    seeds.append(forms.npy_bytes(np.zeros(3, [("a", "<f8"), ("b", "<i2", (2,))])))
    seeds.append(forms.zip_bytes({"image.npy": seeds[0], "axis.npy": forms.npy_bytes(np.arange(5))}))
    seeds.append(forms.zip_bytes({"image.npy": seeds[0]}, zipfile.ZIP_BZIP2))
    for path in forms.NUMPY_PATHS:
        seeds += [forms.wrap(path, evil, "record") for evil in forms.memory_attacks(path).values()]
    # At the lines both readers draw: nesting through values met again, and
    # empty arrays whose dimension is as long as the limit holds.
    seeds += [deep_chain(64, "list", 10), deep_chain(63, "array", 10)]
    seeds.append(forms.wrap("numpy._core", forms.array("numpy._core", (1 << 27, 0), forms.f8(), b""), "record"))
    seeds.append(forms.dumps(forms.frombuffer("numpy._core", b"", forms.f8(), (0, 1 << 27))))
    return seeds


SEEDS = _seeds()


@st.composite
def mutated(draw):
    data = bytearray(draw(st.sampled_from(SEEDS)))
    for _ in range(draw(st.integers(1, 4))):
        op = draw(st.sampled_from(["flip", "set", "insert", "delete", "truncate", "splice"]))
        at = draw(st.integers(0, len(data)))
        if op == "flip" and at < len(data):
            data[at] ^= 1 << draw(st.integers(0, 7))
        elif op == "set" and at < len(data):
            data[at] = draw(st.sampled_from([0, 1, 0x7F, 0x80, 0xFF, ord("("), ord("O")]))
        elif op == "insert":
            data[at:at] = draw(st.binary(min_size=1, max_size=8))
        elif op == "delete":
            del data[at:at + draw(st.integers(1, 16))]
        elif op == "truncate":
            del data[at:]
        elif op == "splice":
            other = draw(st.sampled_from(SEEDS))
            start = draw(st.integers(0, len(other)))
            data[at:at + draw(st.integers(0, 32))] = other[start:start + draw(st.integers(1, 64))]
    return bytes(data)


def survives(data):
    try:
        touch(load_upload(io.BytesIO(data)))
    except MemoryError:
        raise
    except Exception as exc:  # an ordinary refusal
        assert not re.search(r"0x[0-9a-fA-F]{4,}", str(exc)), str(exc)


@FUZZ
@given(mutated())
def test_mutated_uploads_never_take_the_loader_down(data):
    survives(data)


_FIELD_TYPES = {"f8": (forms.f8, 8), "O": (forms.obj_dtype, 8), "V4": (lambda: forms.dtype("V4", (3, "|", None, None, None, 4, 1, 0)), 4)}


@st.composite
def placed_fields(draw):
    """A structured type whose fields sit anywhere, over a buffer of any length."""
    itemsize = draw(st.integers(1, 48))
    fields = {}
    for i in range(draw(st.integers(1, 3))):
        code = draw(st.sampled_from(sorted(_FIELD_TYPES)))
        fields[f"f{i}"] = (_FIELD_TYPES[code][0](), draw(st.integers(-16, 56)))
    count = draw(st.integers(0, 3))
    size = draw(st.sampled_from([count * itemsize, count * itemsize + 1, max(count * itemsize - 1, 0), 4096]))
    path = draw(st.sampled_from(forms.NUMPY_PATHS))
    dt = forms.struct_dtype(fields, itemsize)
    if draw(st.booleans()):
        evil = forms.frombuffer(path, b"\xAB" * size, dt, (count,))
    else:
        evil = forms.array(path, (count,), dt, b"\xAB" * size)
    return forms.wrap(path, evil, "record"), itemsize, count, size


@FUZZ
@given(placed_fields())
def test_fields_anywhere_load_only_when_they_fit(case):
    data, itemsize, count, size = case
    try:
        box = load_upload(io.BytesIO(data))
    except Exception as exc:
        assert "refused" in str(exc)
        return
    array = box.item()["image"]["Q1"][0]
    assert not array.dtype.hasobject
    for field_type, offset in array.dtype.fields.values():
        assert 0 <= offset and offset + field_type.itemsize <= itemsize
    assert array.nbytes == size == count * itemsize
    touch(array)


def _outcome(data):
    try:
        value = load_upload(io.BytesIO(data))
    except MemoryError:
        raise
    except Exception as exc:
        return type(exc), str(exc)
    if isinstance(value, RecordArchive):  # members are read by the Python loader alone
        return "archive"
    # Pickled again, equal values give equal bytes: types, byte order, layout and sharing included.
    return pickle.dumps(value, protocol=4)


@FUZZ
@given(mutated())
def test_mutated_uploads_give_the_same_answer_with_and_without_the_fast_reader(data):
    fast = _outcome(data)
    read_fast = _loader._read_fast
    _loader._read_fast = lambda stream, limit: None
    try:
        assert _outcome(data) == fast
    finally:
        _loader._read_fast = read_fast

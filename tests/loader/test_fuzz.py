"""Seeded, bounded fuzzing of the loader.

Inputs are real records and the hostile forms, mutated; and data types placed at
random over raw buffers. Mutated uploads also give the same answer, value or
message, whether the core's fast reader takes them or not, under step
allowances and decoded-size limits that many of them run past, so that the
fast reader's own refusals (too many steps, nesting too deep) meet the Python
loader's. Whatever comes in, the loader must answer with a value
or an ordinary exception whose message holds no memory address; a crash ends the
test run. A crash or hang found here becomes a case of the hostile table in
test_hostile.py.
"""
import io
import pickle
import re
import zipfile
from unittest import mock

import numpy as np
from hypothesis import HealthCheck, event, given, settings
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
    seeds += [deep_chain(64, "list", 10), deep_chain(63, "array", 10), deep_chain(70, "list", 10), deep_chain(64, "array", 64)]
    # Protocol 2 spells byte strings as texts, each call counted with the steps by its length: one
    # text made into bytes again and again counts far more than its length allows.
    seeds.append(pickle.dumps({"raw": [b"\x00\xff" * 150, b"b" * 250], "again": b"c" * 400}, protocol=2))
    seeds.append(b"\x80\x04\x8c\x07_codecs\x8c\x06encode\x93\x94X\xe8\x03\x00\x00" + b"a" * 1000 + b"\x85\x94]"
                 + b"h\x00h\x01Ra" * 10 + b".")
    seeds.append(forms.wrap("numpy._core", forms.array("numpy._core", (1 << 27, 0), forms.f8(), b""), "record"))
    seeds.append(forms.dumps(forms.frombuffer("numpy._core", b"", forms.f8(), (0, 1 << 27))))
    return seeds


SEEDS = _seeds()


def _fast_reader_answers(seed):
    """Whether the core's fast reader reads or refuses the seed's pickle rather than leave it to the Python loader."""
    stream = io.BytesIO(seed)
    stream.seek(seed.index(b"\n") + 1 if seed.startswith(b"\x93NUMPY") else 0)
    try:
        return _loader._read_fast(stream, _loader.DEFAULT_LIMIT) is not None
    except pickle.UnpicklingError:
        return True


# Mutated, these meet the fast reader's answers, reads and refusals, with the Python loader's most often.
FAST_SEEDS = [seed for seed in SEEDS if _fast_reader_answers(seed)]


@st.composite
def mutated(draw, seeds=SEEDS):
    data = bytearray(draw(st.sampled_from(seeds)))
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


def _watched(read_fast):
    """``read_fast``, telling Hypothesis's statistics which reader answered."""

    def watched(stream, limit):
        try:
            read = read_fast(stream, limit)
        except pickle.UnpicklingError as exc:
            event(f"refused by the fast reader: {str(exc)[:40]}")
            raise
        event("left to the Python loader" if read is None else "read by the fast reader")
        return read

    return watched


@FUZZ
@given(
    st.one_of(st.sampled_from(FAST_SEEDS), mutated(FAST_SEEDS), mutated()),
    st.one_of(st.integers(0, 250), st.just(_loader._BASE_STEPS)),
    st.sampled_from([_loader.DEFAULT_LIMIT, 1 << 16, 20_000]),
)
def test_mutated_uploads_give_the_same_answer_with_and_without_the_fast_reader(data, base_steps, limit):
    with mock.patch.object(_loader, "_BASE_STEPS", base_steps), mock.patch.object(
        _loader, "decoded_size_limit", lambda: limit
    ):
        with mock.patch.object(_loader, "_read_fast", _watched(_loader._read_fast)):
            fast = _outcome(data)
        with mock.patch.object(_loader, "_read_fast", lambda stream, limit: None):
            assert _outcome(data) == fast

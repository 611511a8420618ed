"""Result texts written by the core against json.dumps and str, byte for byte."""
import json
import math
import struct
from collections import OrderedDict

import numpy as np
import pytest

from vantrel import _core
from vantrel._texts import compact_json, escaped, json_copy, printed


def python_json(value):
    return json.dumps(value, ensure_ascii=False, allow_nan=False, indent=None, separators=(",", ":")).encode("utf-8")


def random_floats(count, seed):
    rng = np.random.default_rng(seed)
    # Every bit pattern (all magnitudes, subnormals), then the values results hold.
    bits = rng.integers(0, 2**64, count, dtype=np.uint64, endpoint=False)
    spread = [struct.unpack("<d", struct.pack("<Q", int(b)))[0] for b in bits]
    spread = [v for v in spread if math.isfinite(v)]
    confidences = rng.random(count).tolist()
    frequencies = (6.4e9 + rng.integers(0, 400, count) * 5e5).tolist()
    scaled = (rng.standard_normal(count) * 10.0 ** rng.integers(-20, 20, count)).tolist()
    return spread + confidences + frequencies + scaled


EDGE_FLOATS = [0.0, -0.0, 1.0, -1.5, 0.1, 1e-4, 1e-5, 9.999e-5, 1e15, 1e16, 1.5e16, 123456789012345678.0,
               1e22, 1e-7, 5e-324, 2.2250738585072014e-308, 1.7976931348623157e308, 0.30000000000000004]
TEXTS = ["", "peaks", "a'b", 'a"b', "back\\slash", "tab\tnew\nline", "\x00\x1f\x7f", "é中", "\U0001f600",
         "\u2028"]
PLAIN = [
    {"peaks": [[100], [], [3, 4]], "confs": [[0.98], []], "freqs_list": [[6.5e9], []]},
    {"type": "s21peak", "results": [{"status": "success", "n": None, "ok": True, "no": False}]},
    [1, -2, 2**63 - 1, -2**63, 2**64, 10**40, -10**40],
    [(), (1,), (1, 2.5), [(), {}]],
    {text: [text] for text in TEXTS},
    EDGE_FLOATS + [-v for v in EDGE_FLOATS],
    None, 2.5, "alone",  # an analysis may return a bare value
]


@pytest.mark.parametrize("value", PLAIN)
def test_plain_results_are_written_by_the_core_as_python_writes_them(value):
    # Written by the core, not handed back to Python.
    assert _core.text.repr(value) is not None
    assert _core.text.compact_json(value, json.encoder.encode_basestring) is not None
    assert _core.text.json_copy(value, json.encoder.encode_basestring) is not None
    assert printed(value) == str(value)
    assert compact_json(value) == python_json(value)
    # repr tells lists from tuples and 1 from 1.0.
    assert repr(json_copy(value)) == repr(json.loads(python_json(value)))


def test_floats_have_pythons_shortest_digits():
    values = random_floats(200_000, 3)
    assert printed(values) == str(values)
    assert compact_json(values) == python_json(values)
    assert json_copy(values) == values


class Number(float):
    def __repr__(self):
        return "number"


cycle = []
cycle.append(cycle)


@pytest.mark.parametrize("value", [
    [np.float64(0.5)], [np.int64(3)], [Number(1.5)], OrderedDict(a=1), {1: "a"}, {(1, 2): 3}, {True: 1},
    cycle, [float("nan")], [float("inf")], {"a": [-math.inf]}, ["\ud800"], [10**5000], [object()], [b"x"],
])
def test_everything_else_is_left_to_python(value):
    def outcome(write):
        try:
            return write(value)
        except Exception as exc:  # noqa: BLE001 - the error itself is compared
            return type(exc), str(exc)

    assert outcome(printed) == outcome(str)
    assert outcome(compact_json) == outcome(python_json)
    assert repr(outcome(json_copy)) == repr(outcome(lambda v: json.loads(python_json(v))))


@pytest.mark.parametrize("text, shown", [
    ("a.npy", "a.npy"),
    ("量子比特 Q1.npy", "量子比特 Q1.npy"),  # other non-ASCII text stays
    ("tab\there\r\nnext", "tab\\there\\r\\nnext"),
    ("\x00\x1b[31m\x7f", "\\x00\\x1b[31m\\x7f"),
    ("\x85\x9f\xa0", "\\x85\\x9f\xa0"),  # C1 controls; a no-break space is text
    ("\u2028\u2029", "\\u2028\\u2029"),
    ("\u202aa\u202eb\u2066c\u2069", "\\u202aa\\u202eb\\u2066c\\u2069"),
    ("lone \udc80 and \ud800", "lone \\udc80 and \\ud800"),
    ("back\\slash", "back\\slash"),
])
def test_sender_text_escaped_to_one_encodable_line(text, shown):
    assert escaped(text) == shown
    assert escaped(shown) == shown
    shown.encode("utf-8")

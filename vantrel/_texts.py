"""The JSON and printed texts of analysis results, written by the core.

A 1000-qubit result holds thousands of floats, and Python finds the shortest
digits of each with arbitrary-precision arithmetic, once for the log line and
once for every JSON encoding: most of the service's event-loop work per large
upload. The core writes the same texts byte for byte for plain data (exact
dict with text keys, list, tuple, str, int, float, bool, None); anything else
goes the Python way here, with Python's own errors.
"""
import json
import re
from json.encoder import encode_basestring

from vantrel import _core

_write_json = _core.text.compact_json
_write_repr = _core.text.repr
_copy_json = _core.text.json_copy


def _python_json(value):
    return json.dumps(value, ensure_ascii=False, allow_nan=False, indent=None, separators=(",", ":")).encode(
        "utf-8", "strict")


def compact_json(value):
    """``json.dumps(value, ensure_ascii=False, allow_nan=False, separators=(",", ":"))`` in UTF-8."""
    text = _write_json(value, encode_basestring)
    return _python_json(value) if text is None else text


def json_copy(value):
    """``json.loads(compact_json(value))``: plain containers anew, tuples as lists."""
    made = _copy_json(value, encode_basestring)
    # The core has just found it cannot write the value: Python writes it.
    return json.loads(_python_json(value)) if made is None else made[0]


def printed(value):
    """``str(value)``."""
    # str and repr agree on containers only.
    if type(value) in (dict, list, tuple):
        text = _write_repr(value)
        if text is not None:
            return text
    return str(value)


# What must not reach a message or a log line as it is: control characters
# (C0, DEL, C1), the line and paragraph separators, the bidirectional
# embeddings, overrides and isolates (which turn the text after them around
# on screen), and lone surrogates (which no encoding takes).
_UNSAFE = re.compile("[\x00-\x1f\x7f-\x9f\u2028\u2029\u202a-\u202e\u2066-\u2069\ud800-\udfff]")
_SHORT = {"\t": "\\t", "\n": "\\n", "\r": "\\r"}


def _escape(match):
    char = match.group()
    code = ord(char)
    return _SHORT.get(char) or (f"\\x{code:02x}" if code < 0x100 else f"\\u{code:04x}")


def escaped(text):
    """``text`` as one line that every encoding takes: control characters,
    line separators, bidirectional controls and lone surrogates in backslash
    form ("\\n", "\\x1b", "\\u202e", "\\udc80"), everything else (other
    non-ASCII text included) as it is.

    For whatever a sender chose (file names, qubit names, keys) on its way
    into a message or a log line.
    """
    # Printable text holds none of them: one pass in C for the usual case.
    if text.isprintable():
        return text
    return _UNSAFE.sub(_escape, text)

"""Decoding of uploaded bytes: the one place where outside data is unpickled.

Uploads come from anyone who can reach the service, so nothing here may run
code chosen by the sender, and nothing the sender wrote reaches NumPy's
constructors before it has been checked. Decoding happens in three steps:

1. Reading. ``.npy`` headers (versions 1.0, 2.0 and 3.0) are parsed here, by a
   literal reader that knows only the few forms a header holds. Pickle streams
   go through the pure-Python unpickler, whose global names resolve to inert
   stand-ins: what the stream asks NumPy to build is only recorded. Its steps
   and mapping keys are bounded as they are read, since a stream can spend
   memory and time there that the finished record never shows; the steps
   also by the stream's length, so decoding takes time in proportion to it.
2. Checking. Each recorded data type and array is turned into a plain
   description and checked (kind, byte order, item size, field layout, buffer
   length, dimensions), the nesting of the whole record is held to a depth
   limit (shared references counted in full where each sits), and its size,
   with shared references counted once per reference, to the decoded-size
   limit.
3. Building. NumPy objects are made from the checked descriptions only.

``.npz`` members are inflated as a stream, never beyond their declared size,
and the members of one archive share one decoded-size budget.

Whole pickle streams in memory are first offered to the core's reader
(``_read_fast``), which does steps 1 and 2 for the common forms without the
interpreter lock, so uploads decode side by side in the service's worker
threads. It gives up on anything else, which then goes the way above, and
on nearly everything refused here; it refuses a stream itself only where
the way above is certain to refuse it at the same point (too many steps,
nesting too deep), with the message worded here.
"""
import ast
import bz2
import contextlib
import functools
import io
import logging
import math
import os
import pickle
import re
import struct
import sys
import warnings
import zipfile
import zlib
from collections import OrderedDict
from collections.abc import Mapping
from typing import NamedTuple

import numpy as np

from vantrel import _core
from vantrel._texts import escaped

_log = logging.getLogger(__name__)

LIMIT_SETTING = "VANTREL_MAX_DECODED_BYTES"
DEFAULT_LIMIT = 1 << 30

_NPY_MAGIC = b"\x93NUMPY"
_ZIP_MAGICS = (b"PK\x03\x04", b"PK\x05\x06")
_MAX_DIMS = 32  # the smallest dimension limit of the NumPy versions we run on
_MAX_HEADER = 1 << 20  # tens of thousands of fields; a record's header holds one line
_SHORT_HEADER = 1 << 10  # headers up to this length are parsed once per process
_MAX_DEPTH = 64  # records nest a handful of levels; nothing legitimate comes near
_MAX_ITEMSIZE = (1 << 31) - 1  # NumPy 1.x keeps item sizes in a C int
# A stream can name one structured type as every field of another, and that one
# again, so a few bytes describe a type whose expansion NumPy walks (printing,
# comparing) one field at a time: count every appearance of a field.
_MAX_FIELDS = 1 << 16
_CHUNK = 1 << 16
# About the most one pickle step adds to memory: a mapping of one key (four
# steps) with the count of that key's hash comes to some 400 bytes.
_STEP_COST = 100
# Time: the pure-Python reader spends about 1 us a step on real records (reading
# and resolving), from 0.4 us (a value dropped at once) to 2.7 us (a NumPy scalar
# built at each step). A stream may take this many steps, and one more for every
# _BYTES_PER_STEP bytes it holds, so it is decoded or refused in some 50 ms plus
# 30 ns a byte. Records of arrays written by NumPy or the pickler take one step
# for 100 bytes or more; a 1000-qubit record uses a fifth of its allowance.
_BASE_STEPS = 1 << 16
_BYTES_PER_STEP = 32
_MAX_SAME_HASH = 16  # distinct keys of one hash are rare by chance
_ALIGNED_STRUCT = 0x80  # the flag a data type's state carries when it was made with align=True
_NATIVE = "<" if sys.byteorder == "little" else ">"
_MAX_MESSAGE = 400
_MAX_CALL_ARGS = 5  # the most any allowed constructor takes (_frombuffer)
_FAST_MAX_LIMIT = 1 << 62  # the core's reader counts in 64 bits; past this it is only stricter
_ADDRESS = re.compile(r"\s*at 0x[0-9a-fA-F]+")
_EXPANDED = "the record (its shared references expanded)"
_TOO_DEEP = f"refused a record nested more than {_MAX_DEPTH} levels deep"
_TYPE_TOO_DEEP = "refused a data type nested too deeply or inside itself"


class _Refused(pickle.UnpicklingError):
    """Content that a record may not hold."""


class DecodedSizeExceeded(_Refused):
    """Content that would decode to more than the decoded-size limit."""


def decoded_size_limit():
    """The most bytes one upload may decode to (the ``VANTREL_MAX_DECODED_BYTES`` setting)."""
    raw = os.environ.get(LIMIT_SETTING, "").strip()
    if not raw:
        return DEFAULT_LIMIT
    try:
        value = int(raw)
    except ValueError:
        value = 0
    if value <= 0:
        raise ValueError(
            f"{LIMIT_SETTING} must be a whole number of bytes greater than zero, not {raw[:40]!r}"
        )
    return value


def _too_large(subject, limit):
    return DecodedSizeExceeded(
        f"refused {subject}: it exceeds the decoded-size limit of {limit} bytes ({LIMIT_SETTING})"
    )


# ---------------------------------------------------------------------------
# Checked type descriptions


class _Plain(NamedTuple):
    kind: str  # one of "biufcSUVOMm"; "b" is bool
    order: str  # "<", ">" or "|"
    size: int  # bytes per item
    unit: str = ""  # datetime unit such as "10s"; empty for generic and other kinds


class _Record(NamedTuple):
    fields: tuple  # of (name, title or None, description, offset)
    size: int
    nodes: int  # of the expanded type, every nested field counted where it appears
    text: bool  # whether some field, however deep, holds text
    aligned: bool = False


class _Subarray(NamedTuple):
    base: object
    shape: tuple
    size: int


_INT_SIZES = {1, 2, 4, 8}
_LONGDOUBLE = np.dtype(np.longdouble).itemsize
_FLOAT_SIZES = {2, 4, 8, _LONGDOUBLE}
_COMPLEX_SIZES = {8, 16, 2 * _LONGDOUBLE}
_TIME_UNITS = {"Y", "M", "W", "D", "h", "m", "s", "ms", "us", "ns", "ps", "fs", "as"}


def _is_int(value):
    return type(value) is int


def _plain(kind, order, size, unit=""):
    if order not in ("<", ">", "|", "="):
        raise _Refused(f"refused a data type with byte order {order[:4]!r}")
    if not _is_int(size) or size < 0:
        raise _Refused("refused a data type with an invalid item size")
    if kind == "b":
        ok = size == 1
    elif kind in "iu":
        ok = size in _INT_SIZES
    elif kind == "f":
        ok = size in _FLOAT_SIZES
    elif kind == "c":
        ok = size in _COMPLEX_SIZES
    elif kind in "SV":
        ok = 0 < size <= _MAX_ITEMSIZE
    elif kind == "U":
        ok = 0 < size <= _MAX_ITEMSIZE and size % 4 == 0
    elif kind == "O":
        ok = size == 8
    elif kind in "Mm":
        ok = size == 8
    else:
        ok = False
    if not ok:
        raise _Refused(f"refused a data type of kind {kind!r} with {size} bytes per item")
    if unit and kind not in "Mm":
        raise _Refused("refused a time unit on a data type that is not a date or duration")
    if kind in "bSVO" or size == 1:
        order = "|"
    elif order in "|=":
        order = _NATIVE
    return _Plain(kind, order, size, unit)


def _nodes(desc):
    if isinstance(desc, _Record):
        return desc.nodes
    return 1 + (_nodes(desc.base) if isinstance(desc, _Subarray) else 0)


def _has_text(desc):
    if isinstance(desc, _Record):
        return desc.text
    return _has_text(desc.base) if isinstance(desc, _Subarray) else desc.kind == "U"


def _record(fields, size, aligned=False):
    if not _is_int(size) or not 0 < size <= _MAX_ITEMSIZE:
        raise _Refused("refused a structured data type with an invalid item size")
    seen = set()
    nodes = 1
    for name, title, desc, offset in fields:
        if type(name) is not str or not name:
            raise _Refused("refused a structured data type with an empty field name or one that is not a text")
        if title is not None and type(title) is not str:
            raise _Refused("refused a structured data type with a field title that is not a text")
        for label in (name, title):
            if label is not None:
                if label in seen:
                    raise _Refused(f"refused a structured data type that repeats the field name {label!r}")
                seen.add(label)
        if _has_object(desc):
            raise _Refused(f"refused a structured data type with an object field ({name!r})")
        if not _is_int(offset) or offset < 0 or offset + desc.size > size:
            raise _Refused(
                f"refused a structured data type whose field {name!r} lies outside its {size}-byte item"
            )
        nodes += _nodes(desc)
        if nodes > _MAX_FIELDS:
            raise _Refused(
                f"refused a structured data type of more than {_MAX_FIELDS} fields "
                "(nested fields counted each time they appear)"
            )
    text = any(_has_text(field[2]) for field in fields)
    return _Record(tuple(fields), size, nodes, text, aligned)


def _subarray(base, shape):
    if _is_int(shape):
        shape = (shape,)
    if type(shape) is not tuple or len(shape) > _MAX_DIMS or not all(_is_int(n) and n >= 0 for n in shape):
        raise _Refused("refused a subarray data type with an invalid shape")
    if _has_object(base):
        raise _Refused("refused a subarray data type of objects")
    size = math.prod(shape) * base.size
    if not 0 < size <= _MAX_ITEMSIZE:
        raise _Refused("refused a subarray data type with an invalid item size")
    return _Subarray(base, shape, size)


def _has_object(desc):
    # Structures and subarrays holding objects are refused where they are described.
    return isinstance(desc, _Plain) and desc.kind == "O"


def _to_dtype(desc):
    """Builds the NumPy data type of a checked description."""
    if isinstance(desc, _Plain):
        kind = desc.kind
        if kind == "O":
            return np.dtype("O")
        if kind == "b":
            return np.dtype("?")
        if kind == "U":
            return np.dtype(f"{desc.order}U{desc.size // 4}")
        if kind in "Mm":
            return np.dtype(f"{desc.order}{kind}8" + (f"[{desc.unit}]" if desc.unit else ""))
        return np.dtype(f"{desc.order}{kind}{desc.size}")
    if isinstance(desc, _Subarray):
        return np.dtype((_to_dtype(desc.base), desc.shape))
    names, titles, formats, offsets = [], [], [], []
    for name, title, field, offset in desc.fields:
        names.append(name)
        titles.append(title)
        formats.append(_to_dtype(field))
        offsets.append(offset)
    layout = {"names": names, "formats": formats, "offsets": offsets, "titles": titles, "itemsize": desc.size}
    if not desc.aligned:
        return np.dtype(layout)
    try:
        return np.dtype(layout, align=True)
    except ValueError:
        raise _Refused("refused an aligned structured data type whose fields are not aligned") from None


_TYPESTR = re.compile(r"([<>|=]?)([biufcSUVOMm])(\d*)(?:\[(\d*)([A-Za-z]+)\])?")


def _time_unit(count, unit):
    if unit == "generic":
        return ""
    if unit not in _TIME_UNITS or not 1 <= count < 1 << 31:
        raise _Refused("refused a date or duration data type with an unknown unit")
    return f"{count}{unit}" if count != 1 else unit


def _desc_from_typestr(text):
    """Checks a type string as ``.npy`` headers write it (``'<f8'``, ``'|S5'``, ``'<M8[ns]'``)."""
    match = _TYPESTR.fullmatch(text) if len(text) <= 40 else None
    if match is None:
        raise _Refused(f"refused the unsupported type description {text[:40]!r}")
    order, kind, digits, count, unit = match.groups()
    unit_text = _time_unit(int(count or 1), unit) if unit else ""
    if kind in "Mm":
        size = int(digits or 8)
    elif kind == "O":
        size = int(digits or 8)
    elif not digits:
        raise _Refused(f"refused the type description {text!r}, which gives no item size")
    else:
        size = int(digits) * (4 if kind == "U" else 1)
    return _plain(kind, order or "|", size, unit_text)


def _desc_from_header(descr, depth=0):
    """Checks the ``descr`` value of a ``.npy`` header: a type string or a list of fields."""
    if depth > _MAX_DEPTH:
        raise _Refused("refused a .npy type description nested too deeply")
    if type(descr) is str:
        return _desc_from_typestr(descr)
    if type(descr) is not list or not descr:
        raise _Refused("refused a .npy header whose 'descr' is neither a type string nor a list of fields")
    fields = []
    offset = 0
    for entry in descr:
        if type(entry) not in (tuple, list) or len(entry) not in (2, 3):
            raise _Refused("refused a .npy field description that is not (name, type) or (name, type, shape)")
        name, inner = entry[0], _desc_from_header(entry[1], depth + 1)
        if len(entry) == 3:
            inner = _subarray(inner, entry[2])
        # Unnamed plain-byte fields are the padding np.save writes for gaps between fields.
        if name == "" and isinstance(inner, _Plain) and inner.kind == "V":
            offset += inner.size
            continue
        title = None
        if type(name) is tuple and len(name) == 2:
            title, name = name
        fields.append((name, title, inner, offset))
        offset += inner.size
    return _record(fields, offset)


# ---------------------------------------------------------------------------
# .npy headers


_TOKEN = re.compile(
    r"""\s*(?:
        (?P<str>'(?:[^'\\\n]|\\.)*'|"(?:[^"\\\n]|\\.)*")
      | (?P<int>-?\d+)[lL]?
      | (?P<name>True|False|None)\b
      | (?P<punct>[{}()\[\],:])
    )""",
    re.VERBOSE,
)
_NAMES = {"True": True, "False": False, "None": None}


def _header_tokens(text):
    pos, end = 0, len(text.rstrip())
    while pos < end:
        match = _TOKEN.match(text, pos)
        if match is None:
            raise ValueError(
                f"malformed .npy header: unexpected text at character {pos}; "
                "a header holds only a mapping of texts, numbers, tuples and lists"
            )
        kind = match.lastgroup
        raw = match.group(kind)
        if kind == "str" and "\\" not in raw:
            value = raw[1:-1]  # what the literal means when it holds no escape
        elif kind == "str":
            try:
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    value = ast.literal_eval(raw)
            except (ValueError, SyntaxError):
                raise ValueError(f"malformed .npy header: bad text literal at character {pos}") from None
        elif kind == "int":
            value = int(raw)
        elif kind == "name":
            value = _NAMES[raw]
        else:
            value = None
        yield kind, raw, value, pos
        pos = match.end()


class _HeaderParser:
    # Tokens are read one ahead, never listed: a token costs far more memory than its text.
    def __init__(self, text):
        self._tokens = _header_tokens(text)
        self._next = next(self._tokens, None)

    def at_end(self):
        return self._next is None

    def _take(self):
        token = self._next
        if token is None:
            raise ValueError("malformed .npy header: it ends before its mapping is closed")
        self._next = next(self._tokens, None)
        return token

    def _peek(self):
        return None if self._next is None else self._next[1]

    def value(self, depth=0):
        if depth > _MAX_DEPTH:
            raise ValueError("malformed .npy header: nested too deeply")
        kind, raw, value, pos = self._take()
        if kind != "punct":
            return value
        if raw == "{":
            result = {}
            for key in self._items("}", depth):
                if type(key) is not str or self._take()[1] != ":":
                    raise ValueError(f"malformed .npy header: bad mapping entry at character {pos}")
                if key in result:
                    raise ValueError(f"malformed .npy header: the key {key!r} appears twice")
                result[key] = self.value(depth + 1)
            return result
        if raw in "([":
            close = ")" if raw == "(" else "]"
            items = [self.value(depth + 1) for _ in self._items(close, depth, parse=False)]
            return tuple(items) if raw == "(" else items
        raise ValueError(f"malformed .npy header: unexpected {raw!r} at character {pos}")

    def _items(self, close, depth, parse=True):
        # Yields once per entry; with parse=True yields the entry's first value (a mapping key).
        while True:
            if self._peek() == close:
                self._take()
                return
            yield self.value(depth + 1) if parse else None
            token = self._take()
            if token[1] == close:
                return
            if token[1] != ",":
                raise ValueError(f"malformed .npy header: expected ',' or {close!r} at character {token[3]}")


@functools.lru_cache(maxsize=32)
def _parse_short_header(text):
    # Uploads of one kind repeat one header; what it gives is immutable.
    return _parse_header(text)


def _parse_header(text):
    parser = _HeaderParser(text)
    header = parser.value()
    if not parser.at_end():
        raise ValueError("malformed .npy header: text follows the header's mapping")
    if type(header) is not dict:
        raise ValueError("malformed .npy header: it is not a mapping")
    if sorted(header) != ["descr", "fortran_order", "shape"]:
        raise ValueError("malformed .npy header: its keys must be exactly 'descr', 'fortran_order' and 'shape'")
    if not _valid_shape(header["shape"]):
        raise ValueError(
            f"malformed .npy header: 'shape' must be a tuple of at most {_MAX_DIMS} non-negative whole numbers"
        )
    if type(header["fortran_order"]) is not bool:
        raise ValueError("malformed .npy header: 'fortran_order' must be True or False")
    return _desc_from_header(header["descr"]), header["fortran_order"], header["shape"]


def _read_exact(stream, size, what):
    data = stream.read(size)
    if len(data) != size:
        raise ValueError(f"truncated .npy file: it ends inside its {what}")
    return data


def _read_npy_body(stream, available, limit):
    """Reads a .npy array after its signature: the array and its decoded size.

    ``stream`` holds ``available`` more bytes.
    """
    major, minor = _read_exact(stream, 2, "version")
    if (major, minor) == (1, 0):
        (length,) = struct.unpack("<H", _read_exact(stream, 2, "header length"))
        used = 4
    elif (major, minor) in ((2, 0), (3, 0)):
        (length,) = struct.unpack("<I", _read_exact(stream, 4, "header length"))
        used = 6
    else:
        raise ValueError(f"unsupported .npy format version {major}.{minor}")
    if length > available - used:
        raise ValueError("truncated .npy file: it ends inside its header")
    if length > _MAX_HEADER:
        raise _Refused(f"refused a .npy header of {length} bytes: headers may hold at most {_MAX_HEADER} bytes")
    raw = _read_exact(stream, length, "header")
    try:
        text = raw.decode("utf-8" if major == 3 else "latin-1")
    except UnicodeDecodeError:
        raise ValueError("malformed .npy header: a version 3.0 header must be UTF-8 text") from None
    desc, fortran_order, shape = (_parse_short_header if len(text) <= _SHORT_HEADER else _parse_header)(text)
    remaining = available - used - length
    if _has_object(desc):
        if not isinstance(desc, _Plain):
            raise _Refused("refused a .npy type description that holds objects inside a structure")
        try:
            array, size = _unpickle(stream, limit)
        except (_Refused, MemoryError):
            raise
        except Exception as exc:
            raise pickle.UnpicklingError(
                f"the .npy file's objects are not a pickled record ({_describe(exc)})"
            ) from exc
        if not isinstance(array, np.ndarray):
            raise ValueError("object array payload is not an array")
        return array, size
    count = math.prod(shape)
    needed = count * desc.size
    if needed > remaining:
        raise ValueError(
            f"truncated .npy data: header announces {needed} bytes, file holds {remaining}"
        )
    if needed > limit:
        raise _too_large(f"a .npy array of {needed} bytes", limit)
    _check_dims(shape, desc, limit)
    array = np.empty(count, dtype=_to_dtype(desc))
    target = memoryview(array.view(np.uint8))
    if stream.readinto(target) != needed:
        raise ValueError("truncated .npy data")
    _check_text(array, desc)
    return array.reshape(shape, order="F" if fortran_order else "C"), needed


# ---------------------------------------------------------------------------
# Pickle streams


class _Marker:
    """Stands for a class name the stream may pass as an argument, never as data."""

    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return self.name


_NDARRAY = _Marker("numpy.ndarray")


class _Node:
    """What the stream asked NumPy to build, kept as plain values until checked."""

    what = "value"
    takes_state = False

    def __init__(self, args):
        self.args = args
        self.state = None
        self.has_state = False

    def set_state(self, state):
        if not self.takes_state or self.has_state:
            raise _Refused(f"refused to set the state of a {self.what} twice or where none belongs")
        self.state, self.has_state = state, True

    def __repr__(self):
        return f"<{self.what}>"


class _DtypeNode(_Node):
    what = "data type"
    takes_state = True


class _ArrayNode(_Node):
    what = "array"
    takes_state = True


class _BufferNode(_Node):
    what = "array"


class _ScalarNode(_Node):
    what = "NumPy scalar"


def _stand_in(node_class):
    def build(*args):
        return node_class(args)

    return build


def _reconstruct(subtype, *args):
    if subtype is not _NDARRAY:
        raise _Refused("refused an array of a class other than numpy.ndarray")
    return _ArrayNode(args)


def _complex(*args):
    if len(args) > 2 or not all(type(a) in (int, float) for a in args):
        raise _Refused("refused a complex number built from anything but numbers")
    return complex(*args)


def _ordered_dict(*args):
    if args:
        raise _Refused("refused an ordered mapping built from arguments")
    return OrderedDict()


def _latin1_bytes(text, encoding="latin1"):
    # Protocol-2 pickles spell byte strings as _codecs.encode(text, "latin1").
    if not isinstance(text, str) or encoding not in ("latin1", "latin-1"):
        raise _Refused("refused a byte-string constructor with unexpected arguments")
    return text.encode("latin-1")


def _empty_bytes(*args):
    # Protocol 2 writes b"" as bytes(); an integer argument would allocate.
    if args:
        raise _Refused("refused a byte-string constructor with arguments")
    return b""


# Globals a record's pickle may name, under both the NumPy 1.x and 2.x module
# paths. Each resolves to a stand-in; everything else is refused.
_ALLOWED = {("numpy", "ndarray"): _NDARRAY, ("numpy", "dtype"): _stand_in(_DtypeNode)}
for _mod in ("numpy.core", "numpy._core"):
    _ALLOWED[(f"{_mod}.multiarray", "_reconstruct")] = _reconstruct
    _ALLOWED[(f"{_mod}.multiarray", "scalar")] = _stand_in(_ScalarNode)
    _ALLOWED[(f"{_mod}.numeric", "_frombuffer")] = _stand_in(_BufferNode)
for _mod in ("builtins", "__builtin__"):  # the second spelling comes from protocol <= 2
    _ALLOWED[(_mod, "complex")] = _complex
    _ALLOWED[(_mod, "bytes")] = _empty_bytes
_ALLOWED[("collections", "OrderedDict")] = _ordered_dict
_ALLOWED[("_codecs", "encode")] = _latin1_bytes


_SCALAR_KEYS = (str, bytes, int, float, complex, bool, type(None))


def _insert(mapping, key, value, hashes):
    """``mapping[key] = value`` for a key a record may hold.

    ``hashes`` counts keys by mapping and hash: ``(id(mapping), hash) -> keys``.

    Keys are texts, numbers, NumPy scalars or flat tuples of these: hashing or
    comparing a nested key recurses in C without a bound. Numbers hash the same
    way in every process, so a sender could pick thousands of keys of one hash
    and make each insertion compare with all the others; texts hash with a
    per-process secret and cannot be aimed.
    """
    kind = type(key)
    if kind is not str:
        items = key if kind is tuple else (key,)
        for item in items:
            if type(item) not in _SCALAR_KEYS and not isinstance(item, (_Node, np.generic, np.dtype)):
                raise _Refused(f"refused a mapping key of type '{type(item).__name__}'")
        code = (id(mapping), hash(key))
        hashes[code] = hashes.get(code, 0) + 1
        if hashes[code] > _MAX_SAME_HASH:
            raise _Refused(f"refused a mapping with more than {_MAX_SAME_HASH} keys of one hash")
    mapping[key] = value


def _bytes_left(stream):
    """How many bytes ``stream`` holds from where it stands."""
    if isinstance(stream, _MemberStream):
        return stream.remaining()
    here = stream.tell()
    end = stream.seek(0, io.SEEK_END)
    stream.seek(here)
    return end - here


def _step_budget(limit, length):
    """The steps a pickle stream of ``length`` bytes may take under the decoded-size limit."""
    return min(limit // _STEP_COST, _BASE_STEPS + length // _BYTES_PER_STEP)


def _out_of_steps(limit, length, subject):
    """The refusal of ``subject`` where a stream of ``length`` bytes ran out of steps."""
    steps = _step_budget(limit, length)
    if steps < limit // _STEP_COST:
        return _Refused(
            f"refused {subject}: a pickle stream of {length} bytes may take "
            f"{steps} steps ({_BASE_STEPS} and one more for every {_BYTES_PER_STEP} bytes)"
        )
    return _too_large(subject, limit)


def _too_many_steps(limit, length):
    """The refusal of a step past the allowance of a stream of ``length`` bytes."""
    steps = _step_budget(limit, length)
    if steps < limit // _STEP_COST:
        subject = "a pickle stream of more steps than its length allows"
    else:
        subject = f"a pickle stream of more than {steps} steps (counted at {_STEP_COST} bytes each)"
    return _out_of_steps(limit, length, subject)


def _spelled_bytes_over_steps(limit, length):
    """The refusal of a byte string spelled as a text whose count takes the steps past the allowance."""
    return _out_of_steps(limit, length, "the byte strings a pickle stream spells as texts, counted with its steps")


def _counted(step):
    def counted(self):
        self._steps_left -= 1
        if self._steps_left < 0:
            raise _too_many_steps(self._limit, self._length)
        step(self)

    return counted


class RecordUnpickler(pickle._Unpickler):
    """The pure-Python unpickler, restricted to what records are made of.

    The pure-Python reader is used on purpose: it keeps its memo in a mapping
    and, with byte arrays read as below, never allocates a length the stream
    claims before reading the bytes, so a short stream cannot make it reserve
    gigabytes.

    A one-byte step of the stream may add tens of bytes that the finished
    record never shows (an empty mapping left on the stack adds 72), and
    costs far more time than reading a byte does, so the number of steps is
    bounded as the stream is read: at ``_STEP_COST`` bytes each by the
    decoded-size limit, and by the stream's length (``_step_budget``).
    """

    dispatch = dict(pickle._Unpickler.dispatch)

    def __init__(self, file, limit=DEFAULT_LIMIT):
        super().__init__(file, encoding="ASCII")
        # A mapping the stream drops may pass its id on to a new one; that only ever counts more.
        self._key_hashes = {}
        self._limit = limit
        self._length = _bytes_left(file)
        self._steps_left = _step_budget(limit, self._length)

    def find_class(self, module, name):
        try:
            return _ALLOWED[(module, name)]
        except KeyError:
            raise _Refused(
                f"refused to load '{escaped(module[:80])}.{escaped(name[:80])}': uploads may only hold arrays, "
                "numbers, strings, lists, tuples and mappings"
            ) from None

    def persistent_load(self, pid):
        raise _Refused("refused to load a persistent object reference")

    def _build(self):
        state = self.stack.pop()
        target = self.stack[-1]
        if not isinstance(target, _Node):
            raise _Refused("refused to set the state of a plain value")
        target.set_state(state)

    def _construct(self):
        raise _Refused("refused an object-construction step that records never use")

    def _reduce(self):
        # A call copies its arguments, and the constructors keep them: one long
        # tuple called again and again would cost its length at every step.
        args = self.stack[-1] if self.stack else ()  # an empty stack fails as the stock step fails
        if type(args) is not tuple or len(args) > _MAX_CALL_ARGS:
            raise _Refused(f"refused a constructor call with other than a tuple of at most {_MAX_CALL_ARGS} arguments")
        if len(self.stack) > 1 and self.stack[-2] is _latin1_bytes and args and type(args[0]) is str:
            # A new byte string at every call, however often the stream repeats
            # one text: counted with the steps.
            self._steps_left -= len(args[0]) // _STEP_COST
            if self._steps_left < 0:
                raise _spelled_bytes_over_steps(self._limit, self._length)
        pickle._Unpickler.load_reduce(self)

    def _set(self):
        # Refused as soon as it starts: filling a set is where colliding hashes would cost.
        raise _Refused(
            "refused a value of type 'set': uploads may only hold arrays, numbers, strings, lists, tuples and mappings"
        )

    def _put_items(self, items):
        target = self.stack[-1]
        if type(target) not in (dict, OrderedDict):
            raise _Refused("refused to set items of a value that is not a mapping")
        for index in range(0, len(items), 2):
            _insert(target, items[index], items[index + 1], self._key_hashes)

    def _setitem(self):
        value = self.stack.pop()
        self._put_items((self.stack.pop(), value))

    def _setitems(self):
        self._put_items(self.pop_mark())

    def _dict(self):
        items = self.pop_mark()
        self.append({})
        self._put_items(items)

    def _bytearray8(self):
        # The stock reader makes the whole claimed array before reading into it.
        (size,) = struct.unpack("<Q", self.read(8))
        data = self.read(size)
        if len(data) != size:
            raise pickle.UnpicklingError(f"a byte array claims {size} bytes that the stream does not hold")
        self.append(bytearray(data))

    dispatch[pickle.BUILD[0]] = _build
    dispatch[pickle.REDUCE[0]] = _reduce
    dispatch[pickle.SETITEM[0]] = _setitem
    dispatch[pickle.SETITEMS[0]] = _setitems
    dispatch[pickle.DICT[0]] = _dict
    for _op in (pickle.EMPTY_SET, pickle.ADDITEMS, pickle.FROZENSET):
        dispatch[_op[0]] = _set
    dispatch[pickle.BYTEARRAY8[0]] = _bytearray8
    for _op in (pickle.INST, pickle.OBJ, pickle.NEWOBJ, pickle.NEWOBJ_EX, pickle.EXT1, pickle.EXT2, pickle.EXT4):
        dispatch[_op[0]] = _construct
    del _op
    dispatch = {code: _counted(step) for code, step in dispatch.items()}


def _unpickle(stream, limit):
    """The record a pickle stream holds, and its size with shared references expanded."""
    fast = _read_fast(stream, limit)
    if fast is not None:
        return fast
    raw = RecordUnpickler(stream, limit).load()
    return _Resolver(limit).value(raw)


# What the core's reader refuses, by its name for it: the refusal that
# RecordUnpickler or _Resolver makes of the same stream, from the decoded-size
# limit and the stream's length.
_FAST_REFUSALS = {
    "steps": _too_many_steps,
    "spelled_bytes": _spelled_bytes_over_steps,
    "too_deep": lambda limit, length: _Refused(_TOO_DEEP),
    "type_too_deep": lambda limit, length: _Refused(_TYPE_TOO_DEEP),
}


def _read_fast(stream, limit):
    """The record and its size as the core's reader finds them, or None.

    The core reads the common forms of a record without the interpreter lock
    and builds it as ``_Resolver`` would. It gives up (None) on anything else,
    and on nearly everything ``RecordUnpickler`` or ``_Resolver`` would
    refuse. Where it finds what they are certain to refuse at the same point
    (a step past the allowance, nesting past the depth limit), the refusal
    they would make is raised here; reading the stream again in Python would
    take as long again under the interpreter lock.
    """
    if type(stream) is not io.BytesIO:
        return None
    try:
        data = stream.getvalue()
        start = stream.tell()
        length = len(data) - start
        read = _core.loader.read_record(
            data, start, min(limit, _FAST_MAX_LIMIT), min(_step_budget(limit, length), _FAST_MAX_LIMIT),
            _plain_dtype, _object_array,
        )
        if read is None:
            return None
        if type(read) is not str:
            record, size, end = read
            stream.seek(end)  # where the Python reader leaves the stream
            return record, size
        refusal = _FAST_REFUSALS[read](limit, length)
    except Exception as exc:
        # A failure of the fast path is never the upload's answer: the Python
        # reader gives it. The reader says None where it gives up, so this is
        # a fault in the fast path, which would otherwise show only as slowness.
        _log.warning("the fast record reader failed (%s); the Python reader takes the upload",
                     type(exc).__name__)
        return None
    raise refusal  # here, where it is no fault of the fast path


@functools.lru_cache(maxsize=64)
def _plain_dtype(kind, order, size):
    return _to_dtype(_plain(kind, order, size))


def unpickle_record(stream):
    """Decodes one pickled record from ``stream`` under the decoded-size limit."""
    return _unpickle(stream, decoded_size_limit())[0]


def _valid_shape(value):
    return type(value) is tuple and len(value) <= _MAX_DIMS and all(_is_int(n) and 0 <= n < 1 << 62 for n in value)


def _shape(value, what):
    if not _valid_shape(value):
        raise _Refused(f"refused {what} with an invalid shape")
    return value


def _check_dims(shape, desc, limit):
    """Refuses a dimension longer than the decoded-size limit could hold items of ``desc``.

    Empty arrays too: code that walks one dimension (the rows of a table)
    would walk it whole, though the array holds nothing.
    """
    item = max(desc.size, 1)
    for length in shape:
        if length * item > limit:
            raise _too_large(f"an array with a dimension of {length} items ({length * item} bytes along it)", limit)


def _as_bytes(data):
    if type(data) in (bytes, bytearray):
        return data
    if type(data) is memoryview and type(data.obj) in (bytes, bytearray):
        return data.tobytes()
    if type(data) is str:  # NumPy reads the array bytes of Python 2 pickles this way
        return data.encode("latin-1")
    return None


def _owned_array(raw, desc, count):
    # A byte-for-byte copy: copying the array instead would skip the padding
    # between fields and leave whatever the allocator held there.
    array = np.frombuffer(bytearray(raw), dtype=_to_dtype(desc), count=count)
    _check_text(array, desc)
    return array


def _object_array(items, shape, fortran):
    array = np.empty(len(items), dtype=object)
    for index, item in enumerate(items):
        array[index] = item
    array = array.reshape(shape)
    return np.asfortranarray(array) if fortran else array


def _check_text(array, desc):
    """Refuses text items holding a number that is no Unicode character.

    NumPy stores such items without complaint and fails only when one is read
    as a Python string, far from the upload.
    """
    if not _has_text(desc):
        return
    if isinstance(desc, _Record):
        for name, _title, field, _offset in desc.fields:
            _check_text(array[name], field)
    elif isinstance(desc, _Subarray):
        _check_text(array, desc.base)  # a field view already spreads the subarray into its shape
    elif array.size:
        codes = array.view(np.dtype((f"{desc.order}u4", (desc.size // 4,))))
        if codes.max() > sys.maxunicode:
            raise _Refused("refused a text array holding a number that is no Unicode character")


class _Resolver:
    """Turns an unpickled tree into the record: checks, counts, then builds."""

    def __init__(self, limit):
        self.limit = limit
        self.done = {}  # id of a stream object -> (built value, expanded size, height)
        self.active = set()
        self.descs = {}  # id of a data type node -> (description, height)
        self.desc_active = set()
        # The deepest level reached so far inside the value being resolved.
        # Each value keeps its height (how many levels below it its deepest
        # part lies), so a value met again counts in full wherever it sits:
        # otherwise a chain cut into pieces resolved one by one would pass
        # the depth limit at any length, and freeing it would recurse as deep.
        self.deepest = 0

    def _met_again(self, depth, height, refusal):
        if depth + height > _MAX_DEPTH:
            raise _Refused(refusal)
        self.deepest = max(self.deepest, depth + height)

    def value(self, obj, depth=0):
        kind = type(obj)
        if obj is None or kind in (bool, float, complex):
            return obj, 8
        if kind is int:
            return obj, max(8, (obj.bit_length() + 7) // 8)
        if kind in (str, bytes, bytearray):
            return obj, len(obj)
        key = id(obj)
        if key in self.done:
            built, size, height = self.done[key]
            self._met_again(depth, height, _TOO_DEEP)
            return built, size
        if key in self.active:
            raise _Refused("refused a record that contains itself")
        if depth > _MAX_DEPTH:
            raise _Refused(_TOO_DEEP)
        outer, self.deepest = self.deepest, depth
        self.active.add(key)
        try:
            built, size = self._build(obj, depth + 1)
        finally:
            self.active.discard(key)
        if size > self.limit:
            raise _too_large(_EXPANDED, self.limit)
        self.done[key] = (built, size, self.deepest - depth)
        self.deepest = max(outer, self.deepest)
        return built, size

    def _children(self, items, depth):
        values, total = [], 0
        for item in items:
            value, size = self.value(item, depth)
            values.append(value)
            total += size
            if total > self.limit:
                raise _too_large(_EXPANDED, self.limit)
        return values, total

    def _build(self, obj, depth):
        kind = type(obj)
        if kind in (list, tuple):
            values, size = self._children(obj, depth)
            return (values if kind is list else tuple(values)), size + 8 * len(obj)
        if kind in (dict, OrderedDict):
            keys, key_size = self._children(obj.keys(), depth)
            values, value_size = self._children(obj.values(), depth)
            built, hashes = kind(), {}
            try:
                for key, value in zip(keys, values):
                    _insert(built, key, value, hashes)
            except TypeError:
                raise _Refused("refused a mapping whose key is not a plain value") from None
            return built, key_size + value_size + 16 * len(obj)
        if kind is _DtypeNode:
            return _to_dtype(self.desc(obj, depth)), 8
        if kind is _ArrayNode:
            return self._array(obj, depth)
        if kind is _BufferNode:
            return self._buffer_array(obj, depth)
        if kind is _ScalarNode:
            return self._scalar(obj, depth)
        raise _Refused(
            f"refused a value of type '{kind.__name__}': uploads may only hold arrays, "
            "numbers, strings, lists, tuples and mappings"
        )

    # -- data types ---------------------------------------------------------

    def desc(self, node, depth):
        if type(node) is not _DtypeNode:
            raise _Refused("refused a data type that is not a data type")
        key = id(node)
        if key in self.descs:
            desc, height = self.descs[key]
            self._met_again(depth, height, _TYPE_TOO_DEEP)
            return desc
        if depth > _MAX_DEPTH or key in self.desc_active:
            raise _Refused(_TYPE_TOO_DEEP)
        outer, self.deepest = self.deepest, depth
        self.desc_active.add(key)
        try:
            desc = self._desc(node, depth + 1)
        finally:
            self.desc_active.discard(key)
        self.descs[key] = (desc, self.deepest - depth)
        self.deepest = max(outer, self.deepest)
        return desc

    def _desc(self, node, depth):
        args = node.args
        if not 1 <= len(args) <= 3 or type(args[0]) is not str or not all(a in (0, 1) and type(a) in (bool, int) for a in args[1:]):
            raise _Refused("refused a data type built from unexpected arguments")
        match = re.fullmatch(r"([biufcSUVOMm])(\d{0,10})", args[0])
        if match is None:
            raise _Refused(f"refused the data type code {args[0][:20]!r}")
        kind, digits = match.group(1), match.group(2)
        state = node.state if node.has_state else (3, "|", None, None, None, -1, -1, 0)
        if type(state) is not tuple or len(state) not in (8, 9) or state[0] not in (3, 4):
            raise _Refused("refused a data type state of an unknown layout")
        _, order, sub, names, fields, elsize, _align, flags = state[:8]
        extra = state[8] if len(state) == 9 else None
        if type(order) is not str or not _is_int(elsize):
            raise _Refused("refused a data type state of an unknown layout")
        if names is not None or fields is not None:
            if kind != "V" or sub is not None:
                raise _Refused("refused a data type state that mixes fields with another kind")
            aligned = _is_int(flags) and bool(flags & _ALIGNED_STRUCT)
            return self._record_desc(names, fields, elsize, aligned, depth)
        if sub is not None:
            if kind != "V" or type(sub) is not tuple or len(sub) != 2:
                raise _Refused("refused a subarray data type state of an unknown layout")
            desc = _subarray(self.desc(sub[0], depth), sub[1])
            if desc.size != elsize:
                raise _Refused("refused a subarray data type whose item size disagrees with its shape")
            return desc
        unit = ""
        if kind in "Mm":
            if type(extra) is not tuple or len(extra) != 2 or type(extra[1]) is not tuple or len(extra[1]) != 4:
                raise _Refused("refused a date or duration data type without its unit")
            name, count, den, events = extra[1]
            if type(name) is bytes:
                name = name.decode("ascii", "replace")
            if type(name) is not str or den != 1 or events != 1 or not _is_int(count):
                raise _Refused("refused a date or duration data type with an unknown unit")
            unit = _time_unit(count, name)
            size = 8
        elif kind in "SUV":
            size = elsize
            expected = int(digits or -1) * (4 if kind == "U" else 1)
            if size != expected:
                raise _Refused("refused a data type whose item size disagrees with its code")
        else:
            size = 8 if kind == "O" else int(digits or -1)
            if elsize not in (-1, size):
                raise _Refused("refused a data type whose item size disagrees with its code")
        return _plain(kind, order, size, unit)

    def _record_desc(self, names, fields, elsize, aligned, depth):
        if type(names) is not tuple or type(fields) is not dict or not names:
            raise _Refused("refused a structured data type state of an unknown layout")
        described, titles = [], set()
        for name in names:
            entry = fields.get(name) if type(name) is str else None
            if type(entry) is not tuple or len(entry) not in (2, 3):
                raise _Refused("refused a structured data type whose fields do not match its names")
            title = entry[2] if len(entry) == 3 else None
            if title is not None:
                if type(title) is not str:
                    raise _Refused("refused a structured data type with a field title that is not a text")
                titles.add(title)
            described.append((name, title, self.desc(entry[0], depth), entry[1]))
        if set(fields) != set(names) | titles:
            raise _Refused("refused a structured data type whose fields do not match its names")
        return _record(described, elsize, aligned)

    # -- arrays and scalars -------------------------------------------------

    def _check_size(self, nbytes, shape, desc):
        if nbytes > self.limit:
            raise _too_large(f"an array of {nbytes} bytes", self.limit)
        _check_dims(shape, desc, self.limit)

    def _array(self, node, depth):
        state = node.state
        if not node.has_state or type(state) is not tuple or len(state) not in (4, 5):
            raise _Refused("refused an array without a state of the known layout")
        if len(state) == 5:
            if state[0] not in (0, 1) or type(state[0]) is not int:
                raise _Refused("refused an array state of an unknown version")
            state = state[1:]
        shape, dtype_node, fortran, data = state
        shape = _shape(shape, "an array")
        if fortran not in (0, 1) or type(fortran) not in (bool, int):
            raise _Refused("refused an array state with an invalid memory order")
        desc = self.desc(dtype_node, depth)
        count = math.prod(shape)
        if isinstance(desc, _Subarray):
            raise _Refused("refused an array whose element type is itself an array")
        if isinstance(desc, _Plain) and desc.kind == "O":
            if type(data) is not list or len(data) != count:
                raise _Refused("refused an object array whose items do not match its shape")
            self._check_size(8 * count, shape, desc)
            items, size = self._children(data, depth)
            return _object_array(items, shape, fortran), size + 8 * count
        flat, nbytes = self._flat_array(data, desc, shape)
        return flat.reshape(shape, order="F" if fortran else "C"), nbytes

    def _flat_array(self, data, desc, shape):
        """A 1-d array of the items of ``shape`` of ``desc`` from exactly the bytes they need."""
        raw = _as_bytes(data)
        count = math.prod(shape)
        nbytes = count * desc.size
        if raw is None or len(raw) != nbytes:
            raise _Refused(
                f"refused an array whose data is not the {nbytes} bytes its shape and type need"
            )
        self._check_size(nbytes, shape, desc)
        return _owned_array(raw, desc, count), nbytes

    def _buffer_array(self, node, depth):
        args = node.args
        if len(args) not in (4, 5):
            raise _Refused("refused an array built from unexpected arguments")
        data, dtype_node, shape, order = args[:4]
        axes = args[4] if len(args) == 5 else None
        shape = _shape(shape, "an array")
        if order not in ("C", "F", "K"):
            raise _Refused("refused an array with an invalid memory order")
        if axes is not None and (
            type(axes) is not tuple or not all(map(_is_int, axes)) or sorted(axes) != list(range(len(shape)))
        ):
            raise _Refused("refused an array with an invalid axis order")
        desc = self.desc(dtype_node, depth)
        if _has_object(desc) or isinstance(desc, _Subarray):
            raise _Refused("refused an array of objects or subarrays read from raw bytes")
        flat, nbytes = self._flat_array(data, desc, shape)
        if axes is not None and order == "K":  # the only form NumPy reads the axis order with
            return flat.reshape(shape).transpose(axes), nbytes
        return flat.reshape(shape, order="F" if order == "F" else "C"), nbytes

    def _scalar(self, node, depth):
        if len(node.args) != 2:
            raise _Refused("refused a NumPy scalar built from unexpected arguments")
        desc = self.desc(node.args[0], depth)
        if _has_object(desc) or isinstance(desc, _Subarray):
            raise _Refused("refused a NumPy scalar of objects or subarrays")
        raw = _as_bytes(node.args[1])
        if raw is None or len(raw) != desc.size:
            raise _Refused("refused a NumPy scalar whose data does not match its type")
        return _owned_array(raw, desc, 1)[0], desc.size


# ---------------------------------------------------------------------------
# .npz archives


class _MemberStream:
    """Reads one archive member, inflating on demand and never past its declared size."""

    def __init__(self, content, info):
        self.name = info.filename
        if info.flag_bits & 0x1:
            raise _Refused(f"refused the encrypted .npz member {self.name!r}")
        if info.compress_type == zipfile.ZIP_STORED:
            self._inflater = None
        elif info.compress_type == zipfile.ZIP_DEFLATED:
            self._inflater = zlib.decompressobj(-15)
        elif info.compress_type == zipfile.ZIP_BZIP2:
            self._inflater = bz2.BZ2Decompressor()
        else:
            raise _Refused(f"refused .npz member {self.name!r}: unsupported compression")
        start = info.header_offset
        head = bytes(content[start:start + 30]) if start >= 0 else b""
        if len(head) != 30 or head[:4] != b"PK\x03\x04":
            raise zipfile.BadZipFile(f"bad local header of .npz member {self.name!r}")
        name_length, extra_length = struct.unpack("<HH", head[26:30])
        start += 30 + name_length + extra_length
        self._source = content[start:start + info.compress_size]
        if len(self._source) != info.compress_size:
            raise zipfile.BadZipFile(f"truncated .npz member {self.name!r}")
        self._position = 0
        self._declared = info.file_size
        self._left = info.file_size
        self._crc = 0
        self._expected_crc = info.CRC
        self._pending = bytearray()

    def remaining(self):
        return len(self._pending) + self._left

    def _take_input(self):
        chunk = self._source[self._position:self._position + _CHUNK]
        self._position += len(chunk)
        return bytes(chunk)

    def _inflate(self, size):
        """Up to ``size`` more bytes of the member; empty at its end."""
        inflater = self._inflater
        if inflater is None:
            chunk = bytes(self._source[self._position:self._position + size])
            self._position += len(chunk)
            return chunk
        while not inflater.eof:
            if isinstance(inflater, bz2.BZ2Decompressor):
                data = self._take_input() if inflater.needs_input else b""
                if not data and inflater.needs_input:
                    return b""
            else:
                data = inflater.unconsumed_tail or self._take_input()
                if not data:
                    return b""
            out = inflater.decompress(data, size)
            if out:
                return out
        return b""

    def _produce(self, size):
        size = min(size, self._left)
        if size <= 0:
            return b""
        out = self._inflate(size)
        self._left -= len(out)
        self._crc = zlib.crc32(out, self._crc)
        return out

    def read(self, size=-1):
        if size is None or size < 0:
            size = self.remaining()
        out = bytearray(self._pending[:size])
        del self._pending[:size]
        while len(out) < size:
            chunk = self._produce(min(size - len(out), 1 << 20))
            if not chunk:
                break
            out += chunk
        return bytes(out)

    def readinto(self, target):
        target = memoryview(target).cast("B")
        filled = min(len(self._pending), len(target))
        target[:filled] = self._pending[:filled]
        del self._pending[:filled]
        while filled < len(target):
            chunk = self._produce(min(len(target) - filled, 1 << 20))
            if not chunk:
                break
            target[filled:filled + len(chunk)] = chunk
            filled += len(chunk)
        return filled

    def readline(self, size=-1):
        # Only new bytes are searched: a line of a gigabyte is read in linear time.
        searched = 0
        while (end := self._pending.find(b"\n", searched) + 1) == 0:
            searched = len(self._pending)
            chunk = self._produce(_CHUNK)
            if not chunk:
                end = len(self._pending)
                break
            self._pending += chunk
        if size is not None and size >= 0:
            end = min(end, size)
        line = bytes(self._pending[:end])
        del self._pending[:end]
        return line

    def finish(self, limit):
        """Inflates the rest of the member and checks its real size and checksum."""
        while self._produce(_CHUNK):
            pass
        if self._left:
            raise zipfile.BadZipFile(f"truncated .npz member {self.name!r}")
        if self._inflater is not None and not self._inflater.eof and self._inflate(1):
            raise _Refused(f"refused .npz member {self.name!r}: it inflates beyond the size it declares")
        if self._crc != self._expected_crc:
            raise zipfile.BadZipFile(f"bad checksum in .npz member {self.name!r}")


class RecordArchive(Mapping):
    """The arrays of an ``.npz`` upload, each decoded by the restricted loader on access.

    All members of one archive share one decoded-size budget, so many small
    members inflating to the same large content cannot add up past the limit.
    """

    def __init__(self, content, limit=None):
        self._content = memoryview(content)
        self._zip = zipfile.ZipFile(io.BytesIO(content))
        self._limit = decoded_size_limit() if limit is None else limit
        self._charged = {}
        self._spent = 0
        self._names = {}
        for info in self._zip.infolist():
            key = info.filename[:-4] if info.filename.endswith(".npy") else info.filename
            self._names[key] = info
        self.files = list(self._names)

    def _charge(self, name, size):
        before = self._charged.get(name, 0)
        spent = self._spent - before
        if size > self._limit - spent:
            subject = f".npz member {name!r} ({size} bytes"
            subject += f", after {spent} bytes of other members)" if spent else ")"
            raise _too_large(subject, self._limit)
        if size > before:
            self._charged[name] = size
            self._spent += size - before

    def __getitem__(self, key):
        info = self._names.get(key)
        if info is None:
            info = self._names.get(key[:-4]) if isinstance(key, str) and key.endswith(".npy") else None
            if info is None:
                raise KeyError(f"{key} is not a file in the archive")
        with _told_to_client():
            return self._decode(info)

    def _decode(self, info):
        self._charge(info.filename, info.file_size)
        member = _MemberStream(self._content, info)
        head = member.read(6)
        if head == _NPY_MAGIC:
            value, size = _read_npy_body(member, info.file_size - 6, self._limit)
            self._charge(info.filename, size)
        else:
            value = head + member.read()
        member.finish(self._limit)
        return value

    def __iter__(self):
        return iter(self._names)

    def __len__(self):
        return len(self._names)

    def __contains__(self, key):
        return key in self._names or (isinstance(key, str) and key.endswith(".npy") and key[:-4] in self._names)

    def close(self):
        self._zip.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


# ---------------------------------------------------------------------------


def _describe(exc):
    text = str(exc)
    if text:
        return text
    return "it ends early" if isinstance(exc, EOFError) else type(exc).__name__


@contextlib.contextmanager
def _told_to_client():
    """Rewrites an error's message where it is unfit to reach the client.

    An object's address says nothing to the client, and a message quotes no
    more than a snippet of the upload.
    """
    try:
        yield
    except MemoryError:
        raise _Refused("refused the upload: decoding it needs more memory than the service has") from None
    except Exception as exc:
        text = str(exc)
        clean = _ADDRESS.sub("", text)
        if len(clean) > _MAX_MESSAGE:
            clean = clean[:_MAX_MESSAGE] + " ..."
        if clean == text:
            raise
        raise type(exc)(clean) if type(exc) in (ValueError, TypeError) else _Refused(clean) from None


def load_upload(stream):
    """Decodes one upload: a .npy array, an .npz archive or a bare pickle."""
    content = stream.getvalue() if isinstance(stream, io.BytesIO) else stream.read()
    if not content:
        raise EOFError("No data left in file")
    with _told_to_client():
        limit = decoded_size_limit()
        buf = io.BytesIO(content)
        if content.startswith(_NPY_MAGIC):
            buf.seek(len(_NPY_MAGIC))
            return _read_npy_body(buf, len(content) - len(_NPY_MAGIC), limit)[0]
        if content.startswith(_ZIP_MAGICS):
            return RecordArchive(content, limit)
        try:
            return _unpickle(buf, limit)[0]
        except (_Refused, MemoryError):
            raise
        except Exception as exc:
            raise pickle.UnpicklingError(
                f"not a .npy file, an .npz archive or a pickled record ({_describe(exc)})"
            ) from exc

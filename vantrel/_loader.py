"""Decoding of uploaded bytes: the one place where outside data is unpickled.

Uploads come from anyone who can reach the service, so nothing here may run
code chosen by the sender. Plain ``.npy`` arrays are read straight from their
header and buffer; object arrays, ``.npz`` members and bare pickle streams go
through an unpickler that only builds the kinds a data record is made of.
"""
import io
import math
import pickle
import zipfile
from collections import OrderedDict
from collections.abc import Mapping

import numpy as np
from numpy.lib import format as npformat

try:  # NumPy 2.x
    from numpy._core import multiarray as _multiarray
    from numpy._core import numeric as _numeric
except ImportError:  # pragma: no cover - NumPy 1.x
    from numpy.core import multiarray as _multiarray
    from numpy.core import numeric as _numeric

_NPY_MAGIC = b"\x93NUMPY"
_ZIP_MAGICS = (b"PK\x03\x04", b"PK\x05\x06")

# Globals a record's pickle may name, under both the NumPy 1.x and 2.x module
# paths. Everything else (functions, arbitrary classes) is refused.
_ALLOWED = {}
for _mod in ("numpy.core.multiarray", "numpy._core.multiarray"):
    _ALLOWED[(_mod, "_reconstruct")] = _multiarray._reconstruct
    _ALLOWED[(_mod, "scalar")] = _multiarray.scalar
for _mod in ("numpy.core.numeric", "numpy._core.numeric"):
    _ALLOWED[(_mod, "_frombuffer")] = _numeric._frombuffer
_ALLOWED[("numpy", "ndarray")] = np.ndarray
_ALLOWED[("numpy", "dtype")] = np.dtype


class _Refused(pickle.UnpicklingError):
    """Content that names something a record may not hold."""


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


for _mod in ("builtins", "__builtin__"):  # the second spelling comes from protocol <= 2
    _ALLOWED[(_mod, "complex")] = complex
    _ALLOWED[(_mod, "bytes")] = _empty_bytes
_ALLOWED[("collections", "OrderedDict")] = OrderedDict
_ALLOWED[("_codecs", "encode")] = _latin1_bytes


class RecordUnpickler(pickle.Unpickler):
    def find_class(self, module, name):
        try:
            return _ALLOWED[(module, name)]
        except KeyError:
            raise _Refused(
                f"refused to load '{module}.{name}': uploads may only hold arrays, "
                "numbers, strings, lists, tuples and mappings"
            ) from None

    def persistent_load(self, pid):
        raise _Refused("refused to load a persistent object reference")


def unpickle_record(stream):
    return RecordUnpickler(stream, encoding="ASCII").load()


def _read_npy(stream, available):
    """Reads one .npy array from ``stream``, which holds ``available`` bytes."""
    version = npformat.read_magic(stream)
    if version == (1, 0):
        shape, fortran_order, dtype = npformat.read_array_header_1_0(stream)
    elif version in ((2, 0), (3, 0)):
        reader = getattr(npformat, "_read_array_header")
        shape, fortran_order, dtype = reader(stream, version)
    else:
        raise ValueError(f"unsupported .npy format version {version}")
    if dtype.hasobject:
        array = unpickle_record(stream)
        if not isinstance(array, np.ndarray):
            raise ValueError("object array payload is not an array")
        return array
    count = math.prod(shape)
    needed = count * dtype.itemsize
    remaining = available - stream.tell()
    if needed > remaining:
        raise ValueError(
            f"truncated .npy data: header announces {needed} bytes, file holds {remaining}"
        )
    data = stream.read(needed)
    array = np.frombuffer(data, dtype=dtype, count=count).copy()
    if fortran_order:
        return array.reshape(shape[::-1]).transpose()
    return array.reshape(shape)


class RecordArchive(Mapping):
    """The arrays of an ``.npz`` upload, each decoded by the restricted loader."""

    def __init__(self, content):
        self._zip = zipfile.ZipFile(io.BytesIO(content))
        self._names = {}
        for info in self._zip.infolist():
            key = info.filename[:-4] if info.filename.endswith(".npy") else info.filename
            self._names[key] = info
        self.files = list(self._names)

    def __getitem__(self, key):
        info = self._names[key]
        with self._zip.open(info) as member:
            content = member.read(info.file_size)
        return _read_npy(io.BytesIO(content), len(content))

    def __iter__(self):
        return iter(self._names)

    def __len__(self):
        return len(self._names)

    def close(self):
        self._zip.close()


def load_upload(stream):
    """Decodes one upload: a .npy array, an .npz archive or a bare pickle."""
    content = stream.getvalue() if isinstance(stream, io.BytesIO) else stream.read()
    if not content:
        raise EOFError("No data left in file")
    buf = io.BytesIO(content)
    if content.startswith(_NPY_MAGIC):
        return _read_npy(buf, len(content))
    if content.startswith(_ZIP_MAGICS):
        return RecordArchive(content)
    try:
        return unpickle_record(buf)
    except _Refused:
        raise
    except Exception as exc:
        raise pickle.UnpicklingError(
            f"not a .npy file, an .npz archive or a pickled record ({exc})"
        ) from exc

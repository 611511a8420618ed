"""Uploads for the loader tests: real records as NumPy writes them, and hand-made
streams that ask NumPy for things no record holds.

Hand-made streams are written by the stdlib's pure-Python pickler, with a `Ref`
standing for any global name, so a test can name NumPy's constructors under the
1.x (`numpy.core`) or 2.x (`numpy._core`) module path whatever NumPy is installed.
"""
import bz2
import io
import pickle
import struct
import zipfile
import zlib

import numpy as np

NUMPY_PATHS = ("numpy.core", "numpy._core")


class Ref:
    """A global name, written as such into a stream."""

    def __init__(self, path):
        self.module, self.name = path.rsplit(".", 1)

    def __call__(self, *args):  # the pickler only reduces to callables
        raise AssertionError("a Ref is only ever written, never called")


class Reduce:
    """An object that pickles as ``func(*args)`` followed by ``__setstate__(state)``."""

    def __init__(self, func, args, state=None):
        self.func, self.args, self.state = func, args, state

    def __reduce__(self):
        return (self.func, self.args) if self.state is None else (self.func, self.args, self.state)


class _Writer(pickle._Pickler):
    dispatch = dict(pickle._Pickler.dispatch)

    def _save_ref(self, ref):
        self.write(pickle.GLOBAL + f"{ref.module}\n{ref.name}\n".encode())

    dispatch[Ref] = _save_ref


def dumps(obj, protocol=3):
    buf = io.BytesIO()
    _Writer(buf, protocol).dump(obj)
    return buf.getvalue()


def dtype(code, state):
    return Reduce(Ref("numpy.dtype"), (code, False, True), state)


def f8():
    return dtype("f8", (3, "<", None, None, None, -1, -1, 0))


def obj_dtype():
    return dtype("O8", (3, "|", None, None, None, -1, -1, 63))


def struct_dtype(fields, itemsize, names=None):
    """A structured type whose fields (name -> (type, offset)) the caller places at will."""
    names = tuple(fields) if names is None else names
    return dtype("V%d" % itemsize, (3, "|", None, names, fields, itemsize, 1, 16))


def array(np_path, shape, dt, data, fortran=False):
    return Reduce(
        Ref(f"{np_path}.multiarray._reconstruct"),
        (Ref("numpy.ndarray"), (0,), b"b"),
        (1, shape, dt, fortran, data),
    )


def frombuffer(np_path, data, dt, shape, order="C"):
    return Reduce(Ref(f"{np_path}.numeric._frombuffer"), (data, dt, shape, order))


def scalar(np_path, dt, data):
    return Reduce(Ref(f"{np_path}.multiarray.scalar"), (dt, data))


def npy_header(descr, shape, fortran=False, version=(1, 0), pad_to=64):
    text = repr({"descr": descr, "fortran_order": fortran, "shape": shape})
    body = text.encode("utf-8" if version == (3, 0) else "latin-1")
    size_format = "<H" if version == (1, 0) else "<I"
    fixed = 6 + 2 + struct.calcsize(size_format)
    body += b" " * (-(fixed + len(body) + 1) % pad_to) + b"\n"
    return b"\x93NUMPY" + bytes(version) + struct.pack(size_format, len(body)) + body


def record_npy(np_path, record, version=(1, 0)):
    """A .npy upload of one record as np.save lays it out: a 0-d object array."""
    return npy_header("|O", (), version=version) + dumps(array(np_path, (), obj_dtype(), [record]))


def npy_bytes(value, version=None):
    buf = io.BytesIO()
    np.lib.format.write_array(buf, np.asanyarray(value), version=version, allow_pickle=True)
    return buf.getvalue()


def zip_bytes(members, compression=zipfile.ZIP_DEFLATED):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", compression) as zf:
        for name, data in members.items():
            zf.writestr(name, data)
    return buf.getvalue()


def member_zip(name, compressed, method, crc, declared):
    """A one-member archive written by hand, so its sizes and checksum can lie."""
    name = name.encode()
    local = struct.pack("<4s5H3L2H", b"PK\x03\x04", 20, 0, method, 0, 0, crc, len(compressed), declared, len(name), 0)
    central = struct.pack(
        "<4s6H3L5H2L", b"PK\x01\x02", 20, 20, 0, method, 0, 0, crc, len(compressed), declared, len(name), 0, 0, 0, 0, 0, 0
    )
    offset = len(local) + len(name) + len(compressed)
    end = struct.pack("<4s4H2LH", b"PK\x05\x06", 0, 0, 1, 1, len(central) + len(name), offset, 0)
    return local + name + compressed + central + name + end


def bomb(inflated, method=zipfile.ZIP_DEFLATED, declared=None, head=None, fill=b"\0"):
    """An .npz whose one member inflates to ``head`` (a .npy header of zeros by
    default) and ``inflated`` bytes of ``fill``.

    ``declared`` is the inflated size the archive claims, by default the true one.
    """
    head = npy_header("<f8", (inflated // 8,)) if head is None else head
    parts, crc, chunk = [], zlib.crc32(head), fill * (1 << 20)
    if method == zipfile.ZIP_DEFLATED:
        # After a full flush the compressor starts afresh, so every chunk packs to the same bytes.
        packer = zlib.compressobj(1, zlib.DEFLATED, -15)
        parts.append(packer.compress(head) + packer.flush(zlib.Z_FULL_FLUSH))
        block = packer.compress(chunk) + packer.flush(zlib.Z_FULL_FLUSH)
        parts += [block] * (inflated >> 20)
    else:
        packer = bz2.BZ2Compressor(9)
        parts.append(packer.compress(head))
        parts += [packer.compress(chunk) for _ in range(inflated >> 20)]
    for _ in range(inflated >> 20):
        crc = zlib.crc32(chunk, crc)
    parts.append(packer.flush())
    size = len(head) + ((inflated >> 20) << 20)
    return member_zip("image.npy", b"".join(parts), method, crc, size if declared is None else declared)


def shared_lists(width, depth):
    """A list of ``width`` references to a list of ``width`` references ... to ``width`` floats."""
    inner = [0.5] * width
    for _ in range(depth - 1):
        inner = [inner] * width
    return inner


def shared_struct(width, depth):
    """A structured type whose ``width`` fields are each the same structured type, ``depth`` levels down."""
    inner = f8()
    for _ in range(depth):
        inner = struct_dtype({f"f{i}": (inner, 0) for i in range(width)}, 8)
    return inner


def wrap(np_path, evil, how):
    """``evil`` placed in an upload the way a sender could: bare, in a record, in an archive."""
    record = {"image": {"Q1": [evil, np.zeros(2)]}}
    if how == "pickle":
        return dumps(evil)
    if how == "record":
        return record_npy(np_path, record)
    if how == "npz":
        return zip_bytes({"image.npy": record_npy(np_path, record)})
    raise ValueError(how)


def memory_attacks(np_path):
    """Data types and array states that would make NumPy read or write outside its buffers."""
    return {
        "object field over raw bytes": frombuffer(
            np_path, b"AAAAAAAA", struct_dtype({"a": (obj_dtype(), 0)}, 8), (), "C"
        ),
        "object field in array state": array(np_path, (), struct_dtype({"a": (obj_dtype(), 0)}, 8), b"AAAAAAAA"),
        "field past the item": array(np_path, (1,), struct_dtype({"a": (f8(), 4096)}, 8), b"A" * 8),
        "negative field offset": frombuffer(np_path, b"A" * 8, struct_dtype({"a": (f8(), -8)}, 8), (1,)),
        "subarray larger than item": array(
            np_path, (1,), dtype("V8", (3, "|", (f8(), (1000,)), None, None, 8, 1, 0)), b"A" * 8
        ),
        "item size larger than code": array(np_path, (1,), dtype("f8", (3, "<", None, None, None, 4096, 8, 0)), b"A" * 8),
        "plain bytes read as objects": frombuffer(np_path, b"AAAAAAAA", obj_dtype(), (1,)),
        "object scalar from bytes": scalar(np_path, obj_dtype(), b"AAAAAAAA"),
        "buffer shorter than shape": frombuffer(np_path, b"AA", f8(), (1 << 20,)),
        "state shorter than shape": array(np_path, (1 << 20,), f8(), b"AAAAAAAA"),
        "object list shorter than shape": array(np_path, (1 << 40,), obj_dtype(), []),
        "names without fields": array(np_path, (1,), struct_dtype({}, 8, names=("a",)), b"A" * 8),
    }

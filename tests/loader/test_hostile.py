"""Hostile and malformed uploads, each through `process_pipeline` in its own budgeted child.

Every case must come back as that file's failed entry: no crash, no hang, no
memory blow-up, and no memory address in the message.
"""
import functools
import pickle
import re
import struct
import sys
import zipfile
import zlib

import numpy as np
import pytest

from tests.loader import forms
from tests.loader.attack_records import deep_chain, none_pop_stream, zero_size_array_npy
from tests.loader.isolation import run_upload

LIMIT = "VANTREL_MAX_DECODED_BYTES"
SMALL = {LIMIT: str(16 << 20)}  # bombs are sized well past this and past the child's memory budget


class Os:
    def __reduce__(self):
        import os

        return (os.system, ("touch /tmp/vantrel-loader-pwned",))


def _cases():
    for path in forms.NUMPY_PATHS:
        for name, evil in forms.memory_attacks(path).items():
            yield f"{name} [{path}]", forms.wrap(path, evil, "record"), None, "refused"
        first = forms.memory_attacks(path)["object field over raw bytes"]
        for how in ("pickle", "npz"):
            yield f"object field over raw bytes, {how} [{path}]", forms.wrap(path, first, how), None, "refused"
        yield f"os.system in a record [{path}]", forms.wrap(path, Os(), "record"), None, "refused to load 'posix.system'"
        fields = forms.array(path, (1,), forms.shared_struct(200, 4), b"A" * 8)
        yield f"structured type nested through shared references [{path}]", forms.wrap(path, fields, "record"), None, "more than 65536 fields"
        nested = forms.shared_lists(600, 3)
        yield f"shared nested lists in a record [{path}]", forms.wrap(path, nested, "record"), None, LIMIT
        # No item, but code that walks the rows would walk 2**59 of them.
        dims = "a dimension of 576460752303423488 items"
        empty = forms.array(path, (2**59, 0), forms.f8(), b"")
        yield f"empty array of 2**59 rows [{path}]", forms.wrap(path, empty, "record"), None, dims
        empty = forms.frombuffer(path, b"", forms.f8(), (2**59, 0))
        yield f"empty array of 2**59 rows from raw bytes [{path}]", forms.wrap(path, empty, "record"), None, dims
        empty = forms.array(path, (2**60, 0), forms.obj_dtype(), [])
        yield f"empty object array of 2**60 rows [{path}]", forms.wrap(path, empty, "record"), None, "a dimension of 1152921504606846976 items"
    yield "shared nested lists, bare", forms.dumps(forms.shared_lists(600, 3)), None, LIMIT
    many = [np.zeros(1 << 17)] * 200  # 200 references to one 1 MiB array
    yield "object array of shared arrays", forms.npy_bytes(np.array(many + [None], dtype=object)), SMALL, LIMIT
    yield "raw array over the limit", forms.npy_bytes(np.zeros(1 << 18)), {LIMIT: str(1 << 20)}, LIMIT

    # Archives: every member within the limit alone, not together; lying and honest bombs.
    part = forms.npy_bytes(np.zeros((6 << 20) // 8))
    yield "archive members over the limit together", forms.zip_bytes({f"m{i}.npy": part for i in range(4)}), SMALL, LIMIT
    yield "deflate bomb", _deflate_bomb, SMALL, LIMIT
    yield "deflate bomb declaring a small size", functools.partial(_deflate_bomb, declared=4096), SMALL, "truncated"
    yield "bzip2 bomb", _bzip2_bomb, SMALL, LIMIT
    small = forms.npy_bytes(np.arange(4.0))
    packer = zlib.compressobj(1, zlib.DEFLATED, -15)
    longer = packer.compress(small + bytes(1 << 20)) + packer.flush()
    past = forms.member_zip("a.npy", longer, zipfile.ZIP_DEFLATED, zlib.crc32(small), len(small))
    yield "archive member inflating past its declared size", past, None, "beyond the size it declares"
    yield "archive member of one long text line", _long_line, None, "more memory than the service has"
    corrupt = bytearray(forms.zip_bytes({"a.npy": forms.npy_bytes(np.arange(64.0))}, 0))
    corrupt[200] ^= 0xFF
    yield "archive member with a bad checksum", bytes(corrupt), None, "bad checksum"

    # .npy headers the loader reads itself.
    head = forms.npy_header("<f8", (1,))
    call = "{'descr': os.system('x'), 'fortran_order': False, 'shape': (1,)}"
    yield "header holding a call", _raw_header(call), None, "malformed .npy header"
    yield "header nested deeply", _raw_header("(" * 5000 + ")" * 5000), None, "malformed .npy header"
    yield "header with an extra key", _raw_header("{'descr': '<f8', 'fortran_order': False, 'shape': (1,), 'x': 1}"), None, "exactly"
    yield "header with a negative dimension", _raw_header("{'descr': '<f8', 'fortran_order': False, 'shape': (-1,)}"), None, "non-negative"
    yield "header with an unknown type", _raw_header("{'descr': 'float64', 'fortran_order': False, 'shape': (1,)}"), None, "unsupported type"
    yield "header object field in a structure", _raw_header(
        "{'descr': [('a', '|O')], 'fortran_order': False, 'shape': (1,)}"
    ), None, "object field"
    yield "header of 12 MiB", _raw_header("{'descr': '<f8', 'fortran_order': False, 'shape': (" + "[]," * (1 << 22) + ")}", (2, 0)), None, "headers may hold at most 1048576 bytes"
    beyond = b"A\0\0\0" + (sys.maxunicode + 1).to_bytes(4, "little")
    yield "text beyond Unicode in a .npy field", forms.npy_header([("t", "<U2", (1,))], (1,)) + beyond, None, "no Unicode"
    text = forms.dtype("U2", (3, "<", None, None, None, 8, 4, 8))
    beyond_in_record = forms.wrap("numpy._core", forms.frombuffer("numpy._core", beyond, text, (1,)), "record")
    yield "text beyond Unicode in a record", beyond_in_record, None, "no Unicode"
    yield "header length past the end", b"\x93NUMPY\x02\x00" + struct.pack("<I", 0xFFFFFFF0) + b"{}", None, "truncated"
    yield "version 3 header not UTF-8", b"\x93NUMPY\x03\x00" + struct.pack("<I", 4) + b"\xff\xfe{\n", None, "UTF-8"
    yield "unknown format version", b"\x93NUMPY\x04\x00" + head[8:], None, "unsupported .npy format version 4.0"
    yield "header of an empty array of 2**62-1 rows", zero_size_array_npy((2**62 - 1, 0), "i1"), None, "a dimension of"

    # Chains cut into segments whose heads the record lists first: each head is
    # decoded before the segment above refers to it. Freeing a chain of object
    # arrays recurses once a level: 200000 levels crashed the process.
    too_deep = "nested more than 64 levels deep"
    yield "object arrays nested 5000 deep in segments", deep_chain(5000), None, too_deep
    for kind in ("list", "tuple", "dict"):
        yield f"{kind}s nested 5000 deep in segments", deep_chain(5000, kind), None, too_deep
    yield "data types nested 1000 deep in segments", deep_chain(1000, "dtype"), None, "data type nested too deeply"
    # Each step costs the Python loader far more than a byte costs to send.
    yield "a megabyte of steps that build nothing", none_pop_stream(1 << 20), None, "(65536 and one more for every 32 bytes)"

    # The streams below stay within the steps their length allows (65536, and one
    # more for every 32 bytes), so each meets the defence it is for.

    # Pickle streams that make C readers reserve memory they never fill.
    yield "memo index near 2**32", b"\x80\x02Nr\xff\xff\xff\xffj\x00\x00\x00\x00.", None, "not a .npy file"
    yield "byte string claiming 2**40 bytes", b"\x80\x05\x8e" + (1 << 40).to_bytes(8, "little") + b"ab.", None, "it ends early"
    # Found by the fuzzer: the stock pure-Python reader zero-fills a claimed byte array first.
    yield "byte array claiming 2**40 bytes", b"\x80\x05\x96" + (1 << 40).to_bytes(8, "little") + b"ab.", None, "claims"
    # Each one-byte step adds an empty mapping of 72 bytes: memory the finished record never shows.
    yield "eight million empty mappings", b"\x80\x02" + b"}" * (8 << 20) + b".", SMALL, "steps"
    yield "lists nested 30000 deep", b"\x80\x02" + b"]" * 30000 + b"a" * 29999 + b".", None, "nested more than"
    looped = []
    looped.append(looped)
    yield "list that contains itself", forms.dumps(looped), None, "contains itself"
    yield "set", forms.dumps({1, 2}, protocol=4), None, "type 'set'"
    # Integers hash alike in every process: each key would be compared with all before it.
    one_hash = {k * ((1 << 61) - 1): None for k in range(1, 200)}
    yield "mapping keys of one hash", forms.dumps(one_hash, protocol=2), None, "more than 16 keys of one hash"
    listed = b"".join(pickle.dumps(k, 2)[2:-1] + b"N" for k in one_hash)
    yield "mapping keys of one hash, listed before the mapping", b"\x80\x02(" + listed + b"d.", None, "keys of one hash"
    # Hashing a nested tuple recurses in C without a bound: the process would die.
    yield "tuple key nested 60000 deep", b"\x80\x02}" + b"N" + b"\x85" * 60000 + b"Ns.", None, "mapping key of type 'tuple'"
    # Each call copies its arguments and the constructors keep them: a stream of 112 KB took gigabytes.
    calls = b"\x80\x04\x8c\x05numpy\x8c\x05dtype\x93\x94(" + b"N" * 40000 + b"t\x94]\x94" + b"h\x00h\x01Ra" * 2000 + b"."
    yield "one long argument tuple called again and again", calls, None, "refused a constructor call"
    # Each call makes a new byte string from one repeated text: 1 MB took 400 MB.
    spelled = (b"\x80\x04\x8c\x07_codecs\x8c\x06encode\x93\x94\x8d" + struct.pack("<Q", 1 << 20) + b"a" * (1 << 20)
               + b"\x85\x94]\x94" + b"h\x00h\x01Ra" * 400 + b".")
    yield "one text spelled as bytes again and again", spelled, SMALL, "byte strings a pickle stream spells"
    # Memo numbers all of one bucket of a hash table keyed by them: each lookup walked 30000 entries.
    puts = b"".join(b"r" + struct.pack("<I", k * 42043) for k in range(1, 30001))
    memo = b"\x80\x02N" + puts + (b"j" + struct.pack("<I", 42043) + b"0") * 15000 + b"\x8f."
    yield "memo numbers of one hash bucket", memo, None, "type 'set'"
    quoted = b"F" + b"x" * (1 << 20) + b"\n."
    yield "text of a megabyte quoted in an error", quoted, None, "could not convert"
    member = forms.zip_bytes({"a.npy": forms.npy_header("|O", ()) + quoted})
    yield "text of a megabyte quoted in an archive member's error", member, None, "could not convert"


def _raw_header(text, version=(1, 0)):
    body = text.encode() + b"\n"
    size = struct.pack("<H" if version == (1, 0) else "<I", len(body))
    return b"\x93NUMPY" + bytes(version) + size + body + bytes(8)


def _deflate_bomb(declared=None):
    return forms.bomb(256 << 20, declared=declared)


def _long_line():
    # Pickles of protocol 0 are read line by line; this line is longer than the child's memory.
    return forms.bomb(400 << 20, head=forms.npy_header("|O", ()) + b"S'", fill=b"a")


def _bzip2_bomb():
    return forms.bomb(64 << 20, zipfile.ZIP_BZIP2)


CASES = list(_cases())


@pytest.mark.parametrize("name, payload, env, expected", CASES, ids=[c[0] for c in CASES])
def test_hostile_upload_is_that_files_failed_entry(name, payload, env, expected):
    entry = run_upload(name, payload() if callable(payload) else payload, env)
    assert entry["status"] == "failed", entry
    assert list(entry) == ["status", "error"]
    assert expected in entry["error"]
    assert not re.search(r"0x[0-9a-fA-F]{4,}", entry["error"])
    assert len(entry["error"]) < 1000  # a snippet of the upload at most

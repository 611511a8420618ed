"""Uploads that once took the loader, or the process around it, down: run by hand.

    python -m tests.loader.attack_records

prints each upload's size, how long the loader takes to decode or refuse it,
and what it answers. Each upload is decoded in a child process of its own, so
one that crashes the process shows as the signal that ended the child.

The builders are plain functions returning the bytes of an upload (or, for
`zero_size_array`, a value to place inside a record written with
`tests.loader.forms.dumps`), for use by other scripts too:

- `deep_chain`: values nested thousands of levels deep, cut into segments
  whose heads the record lists first, so that each segment refers to a head
  that is already decoded by the time it is reached;
- `zero_size_array`, `zero_size_array_pickle`, `zero_size_array_npy`: arrays
  without a single item whose first dimension is about 2**59 or 2**62;
- `none_pop_stream`: megabytes of one-byte steps that build nothing.
"""
import io
import multiprocessing
import struct
import sys
import time

from tests.loader import forms

_RECONSTRUCT = b"\x8c\x16numpy._core.multiarray\x8c\x0c_reconstruct\x93"
_DTYPE = b"\x8c\x05numpy\x8c\x05dtype\x93"
_MEMOIZE, _POP = b"\x94", b"0"


def _get(index):
    return b"j" + struct.pack("<I", index)  # LONG_BINGET


def _text(value):
    return b"\x8c" + bytes([len(value)]) + value.encode()


# Per kind: what the stream sets up first (each part memoised and dropped, so
# that part i is memo entry i), what each level writes before and after the
# level below it, and the innermost value.
_KINDS = {
    "list": ([], b"]", b"a", b"N"),
    "tuple": ([], b"", b"\x85", b"N"),
    "dict": ([], b"}" + _text("k"), b"s", b"N"),
    # A 0-d object array holding the level below: _reconstruct(ndarray, (0,), b"b")
    # with the state (1, (), object type, False, [item]).
    "array": (
        [
            _RECONSTRUCT,
            b"\x8c\x05numpy\x8c\x07ndarray\x93K\x00\x85C\x01b\x87",
            _DTYPE + _text("O8") + b"\x89\x88\x87R(K\x03" + _text("|") + b"NNNJ\xff\xff\xff\xffJ\xff\xff\xff\xffK\x3ftb",
        ],
        _get(0) + _get(1) + b"R(K\x01)" + _get(2) + b"\x89]",
        b"atb",
        b"N",
    ),
    # A structured type whose one field "a" is the type of the level below,
    # down to float64.
    "dtype": (
        [
            _DTYPE,
            _text("V8") + b"\x89\x88\x87",
            _text("|"),
            _text("a") + b"\x85",
            _text("a"),
            _DTYPE + _text("f8") + b"\x89\x88\x87R(K\x03" + _text("<") + b"NNNJ\xff\xff\xff\xffJ\xff\xff\xff\xffK\x00tb",
        ],
        _get(0) + _get(1) + b"R(K\x03" + _get(2) + b"N" + _get(3) + b"}" + _get(4) + b"(",
        b"K\x00tsK\x08K\x01K\x10tb",
        _get(5),
    ),
}


def deep_chain(levels=5000, kind="array", segment=60):
    """A pickled list of values nested ``levels`` deep in all.

    ``kind`` is what nests: "array" (0-d object arrays, each holding the next:
    the form that crashed the service when freed), "list", "tuple", "dict"
    (one text key) or "dtype" (structured data types, each the one field of
    the one above). The chain is cut into segments of ``segment`` levels; the
    list holds the segments' heads, the deepest first, and each segment ends
    in a reference to the head below it. A reader that resolves the list in
    order has decoded that head before the segment above refers to it.
    """
    setup, before, after, innermost = _KINDS[kind]
    out = [b"\x80\x04"]
    for part in setup:
        out += [part, _MEMOIZE, _POP]
    out.append(b"(")
    inner = innermost
    for head, done in enumerate(range(0, levels, segment)):
        size = min(segment, levels - done)
        out += [before * size, inner, after * size, _MEMOIZE]
        inner = _get(len(setup) + head)
    out.append(b"l.")
    return b"".join(out)


def zero_size_array(shape=(2**59, 0), code="f8"):
    """An array of ``shape`` holding no item, as a value to place in a record.

    Written with `tests.loader.forms.dumps` (alone or inside a mapping), it is
    ``numpy._core.multiarray._reconstruct`` with the given shape, a plain data
    type of ``code`` ("f8", "i1", ...) and no bytes.
    """
    order = "|" if code[1:] == "1" else "<"
    state = (3, order, None, None, None, -1, -1, 0)
    return forms.array("numpy._core", shape, forms.dtype(code, state), b"")


def zero_size_array_pickle(shape=(2**59, 0), code="f8"):
    """A bare pickle of `zero_size_array`: about 400 bytes."""
    return forms.dumps(zero_size_array(shape, code), protocol=2)


def zero_size_array_npy(shape=(2**62 - 1, 0), code="i1"):
    """A .npy file of an array of ``shape`` holding no item: a header alone, under 100 bytes."""
    order = "|" if code[1:] == "1" else "<"
    return forms.npy_header(order + code, shape, pad_to=16)


def none_pop_stream(size=10_600_000, ending=b"I1\n."):
    """A pickle of about ``size`` bytes of NONE/POP pairs, then ``ending``.

    The pairs build nothing; the default ending is a protocol-0 integer,
    which the core's fast reader leaves to the Python loader, so it is
    met only after every pair has been read.
    """
    pairs = max(0, (size - 2 - len(ending)) // 2)
    return b"\x80\x02" + b"N0" * pairs + ending


def uploads():
    """Every reproducer by name, each as a function that builds it."""
    return {
        "array chain, 5000 levels": lambda: deep_chain(5000),
        "array chain, 20000 levels": lambda: deep_chain(20000),
        # Deep enough that freeing it overflows the 8 MB stack of a main thread too.
        "array chain, 200000 levels": lambda: deep_chain(200000),
        "list chain, 20000 levels": lambda: deep_chain(20000, "list"),
        "dtype chain, 5000 levels": lambda: deep_chain(5000, "dtype"),
        "(2**59, 0) float64, pickle": lambda: zero_size_array_pickle((2**59, 0), "f8"),
        "(2**62-1, 0) int8, pickle": lambda: zero_size_array_pickle((2**62 - 1, 0), "i1"),
        "(2**59, 0) float64, .npy": lambda: zero_size_array_npy((2**59, 0), "f8"),
        "(2**62-1, 0) int8, .npy": lambda: zero_size_array_npy((2**62 - 1, 0), "i1"),
        "NONE/POP, 10.6 MB, then an integer": lambda: none_pop_stream(),
        "NONE/POP, 10.6 MB, then a set": lambda: none_pop_stream(ending=b"\x8f."),
    }


def _decode(conn, data):
    from vantrel._loader import load_upload

    value = None
    start = time.process_time()
    try:
        value = load_upload(io.BytesIO(data))
        outcome = f"decoded to a {type(value).__name__}"
    except Exception as exc:
        outcome = f"{type(exc).__name__}: {str(exc)[:160]}"
    spent = time.process_time() - start
    conn.send((spent, outcome))
    conn.close()
    del value  # freed here, where a crash ends this child only


def main():
    context = multiprocessing.get_context("fork")
    for name, build in uploads().items():
        data = build()
        receiver, sender = context.Pipe(duplex=False)
        child = context.Process(target=_decode, args=(sender, data))
        child.start()
        sender.close()
        try:
            answer = receiver.recv() if receiver.poll(600) else None
        except EOFError:  # the child died before it answered
            answer = None
        child.join(600)
        if answer is None or child.exitcode != 0:
            how = f"the child ended with exit code {child.exitcode}"
            print(f"{name:38s} {len(data):>10,d} bytes  {how}" + (f" after {answer[0]:.3f} s" if answer else ""))
        else:
            print(f"{name:38s} {len(data):>10,d} bytes  {answer[0]:7.3f} s CPU  {answer[1]}")
        sys.stdout.flush()


if __name__ == "__main__":
    main()

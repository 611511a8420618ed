"""How the service's process holds its memory between uploads.

The C library's allocator is told to keep freed memory for the next upload,
and the objects made at start are set aside from the cyclic collector.

Every upload is decoded into a few megabytes of fresh arrays, buffers and
texts, which are freed when its answer is sent. By default the allocator
hands such blocks back to the system at once (blocks above 128 KiB are
mapped and unmapped one by one, and a free top of the heap above 128 KiB is
trimmed), so the next upload touches brand-new pages again: a page fault per
4 KiB, taken partly while holding the interpreter lock, and the mapping
changes serialise the analyses running beside it. Kept for reuse, the same
memory serves upload after upload; the process holds on to at most the
trim threshold of free memory per heap.

Only the GNU C library is told anything, and only when none of its own
``MALLOC_MMAP_THRESHOLD_``, ``MALLOC_TRIM_THRESHOLD_`` or ``MALLOC_TOP_PAD_``
variables is set: those are the operator's settings and win.
"""
import ctypes
import ctypes.util
import gc
import logging
import os
import platform

# mallopt's parameter numbers in the GNU C library's malloc.h.
_M_TRIM_THRESHOLD, _M_TOP_PAD, _M_MMAP_THRESHOLD = -1, -2, -3

MMAP_THRESHOLD = 32 << 20  # the library's largest; blocks above it are still mapped one by one
TRIM_THRESHOLD = 256 << 20
TOP_PAD = 16 << 20

OPERATOR_VARIABLES = ("MALLOC_MMAP_THRESHOLD_", "MALLOC_TRIM_THRESHOLD_", "MALLOC_TOP_PAD_")

_log = logging.getLogger(__name__)


def keep_freed_memory(environ=os.environ):
    """Tunes the allocator of this process; True when it was changed."""
    if any(name in environ for name in OPERATOR_VARIABLES):
        return False
    if platform.libc_ver()[0] != "glibc":
        return False
    try:
        libc = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6", use_errno=True)
        mallopt = libc.mallopt
    except (OSError, AttributeError):
        return False
    mallopt.argtypes, mallopt.restype = (ctypes.c_int, ctypes.c_int), ctypes.c_int
    # The mapping threshold first: setting any of these ends the library's
    # own adjustment of it, which would otherwise stay at 128 KiB.
    settings = ((_M_MMAP_THRESHOLD, MMAP_THRESHOLD), (_M_TRIM_THRESHOLD, TRIM_THRESHOLD), (_M_TOP_PAD, TOP_PAD))
    changed = all(mallopt(parameter, value) == 1 for parameter, value in settings)
    if not changed:
        _log.warning("the C library refused the allocator settings; freed memory goes back to the system at once")
    return changed


def freeze_startup_objects():
    """Sets every object alive now aside from the cyclic collector for good.

    Decoding and answering an upload makes thousands of lists and mappings,
    which start the collector's full passes, and each full pass walked every
    object the imported libraries hold (some 60,000), under the interpreter
    lock: under load, most of the time of a JSON round trip of a 1000-qubit
    answer. Objects made at start live as long as the process, so the passes
    skip them from now on.
    """
    gc.collect()
    gc.freeze()

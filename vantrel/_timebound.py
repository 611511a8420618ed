"""The time bound of one qubit's analysis (the ``VANTREL_MAX_QUBIT_SECONDS`` setting).

A pipeline runs each qubit's analysis inside ``qubit_clock()``. The long
loops of the core (basin-hopping hops, local minimisations, least-squares and
Levenberg-Marquardt iterations, the multiscale peak finder's scales, the flux
band searches) then stop once that qubit's time is up, raising
``QubitTimeExceeded``, whose message names the setting. It derives from
``BaseException``, as asyncio's ``CancelledError`` does, because several
steps count any ``Exception`` as a failed fit and go on (a fallback start
estimate, a curve left out of a common peak): a stop must not turn into a
wrong answer. ``process_pipeline`` makes it the file's failed entry.

The bound is the one the caller set for the block with ``bounded`` (the
service does, with its default); else the setting in the environment; else,
as for a library caller who did not ask for one, there is none.
"""
import contextvars
import math
import os

from vantrel import _core

_clock = _core.timebound

SETTING = _clock.SETTING
QubitTimeExceeded = _clock.QubitTimeExceeded

_bound = contextvars.ContextVar("vantrel_qubit_seconds", default=None)


def qubit_seconds(environ=os.environ, default=None):
    """The setting's bound in seconds, ``default`` when it is unset or blank.

    Anything but a finite number greater than zero is refused with a
    ValueError naming the setting.
    """
    text = environ.get(SETTING, "").strip()
    if not text:
        return default
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not 0 < value < math.inf:
        raise ValueError(f"{SETTING} must be a number of seconds greater than zero, got {text[:40]!r}")
    return value


class bounded:
    """``with bounded(seconds):`` each qubit analysed in the block gets ``seconds``
    (None: as many as the setting gives, if any)."""

    __slots__ = ("_seconds", "_token")

    def __init__(self, seconds):
        self._seconds = seconds

    def __enter__(self):
        self._token = _bound.set(self._seconds)
        return self

    def __exit__(self, *exc):
        _bound.reset(self._token)
        return False


class qubit_clock:
    """``with qubit_clock():`` around one qubit's analysis starts its clock.

    Inside a block whose clock already runs it does nothing: the work belongs
    to that qubit, whose analysis is bounded as a whole.
    """

    __slots__ = ("_started",)

    def __enter__(self):
        self._started = False
        if not _clock.bounded():
            seconds = _bound.get()
            if seconds is None:
                seconds = qubit_seconds()
            if seconds is not None:
                _clock.start(seconds)
                self._started = True
        return self

    def __exit__(self, *exc):
        if self._started:
            _clock.stop()
        return False

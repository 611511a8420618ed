"""Readout threshold of two single-shot clouds.

Both clouds are turned so that the line joining their means lies along the
real axis; the threshold on that axis is where the cumulative distributions
of the two states differ most. The arithmetic runs in ``vantrel._core``.
"""
from vantrel._core import spectroscopy as _spectroscopy
from vantrel._iq import iq_parts


def get_threshold_info(s0, s1):
    """Threshold, rotation and companion values of the clouds ``s0`` and ``s1``.

    Keys: ``threshold`` and ``phi`` (radians) as floats; ``signal`` and
    ``idle``: the rotated shots' real and imaginary parts per state;
    ``center``: the two cloud means as complex numbers; ``params``: a 2 x 7
    array, columns centre 0, centre 1 (signal, idle), ellipse semi-axes of
    state 0 and state 1 (major, minor; standard deviations), spreads of state
    0 and state 1 (signal, idle), ellipse angles relative to ``phi``; ``std``:
    the signal spread of each state; ``cdf``: grid, cumulative curve of state
    0, of state 1 and their difference; ``fidelity``: the greatest difference.
    """
    re0, im0 = iq_parts(s0, "s0")
    re1, im1 = iq_parts(s1, "s1")
    return _spectroscopy.threshold_info(re0, im0, re1, im1)

"""One sample record per upload route, named after the route (``t1fit.npy``
for ``/vant/t1fit``): small synthetic measurements of two qubits that the
route analyses successfully. ``make_samples`` writes them all; ``physics``
holds the synthetic scans they are made of.
"""
from pathlib import Path

SAMPLES = Path(__file__).resolve().parent


def sample_path(task):
    """The sample file of a row of ``vantrel_serving.tasks.TASKS``."""
    return SAMPLES / f"{task.path.strip('/')}.npy"

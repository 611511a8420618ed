"""Writes the sample records of the coherence routes (two qubits each) that
the task reference's curl lines upload and the t1 debug entry reads.

    python -m tests.coherence.make_samples
"""
from pathlib import Path

import numpy as np

from tests.fixtures.coherence import damped_cosine, rb_scan, record, t1_scan, t2_scan
from tests.service.service_helpers import npy_bytes

SAMPLES = Path(__file__).resolve().parents[2] / "vantrel_serving" / "samples"


def sample_records():
    def two(make, **kw):
        return [make(**kw, noise=0.01, seed=s)[:2] for s in (1, 2)]

    t1 = [list(s) for s in two(t1_scan, t1=25_000.0)]
    ramsey = [list(s) for s in two(damped_cosine, w=0.002)]
    rabi = [list(s) for s in two(damped_cosine, w=0.005, decay=20_000.0, phi=np.pi, span=1_000.0)]
    t2 = [list(s) for s in two(t2_scan)]
    rb = [[m, y[None]] for m, y in two(rb_scan, p=0.98)]
    return {name: record(entries, names=["Q1", "Q2"]) for name, entries in
            (("t1", t1), ("ramsy", ramsey), ("rabi", rabi), ("t2", t2), ("rb", rb))}


def main():
    for name, rec in sample_records().items():
        path = SAMPLES / f"{name}_sample.npy"
        path.write_bytes(npy_bytes(rec))
        print(path)


if __name__ == "__main__":
    main()

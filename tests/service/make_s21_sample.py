"""Writes the sample record that the README's curl example uploads.

    python -m tests.service.make_s21_sample
"""
from pathlib import Path

from .service_helpers import npy_bytes, s21_record

SAMPLE = Path(__file__).resolve().parents[2] / "vantrel_serving" / "samples" / "s21peak_sample.npy"
QUBITS = ("Q1", "Q2")
DIPS = (6.45e9, 6.55e9)


def main():
    SAMPLE.write_bytes(npy_bytes(s21_record(QUBITS, DIPS)))
    print(SAMPLE)


if __name__ == "__main__":
    main()

"""The "/spectrum" route over HTTP."""
import pytest

from tests.fixtures.route_client import route_client, upload
from tests.fixtures.spectroscopy import lorentz_spectrum


@pytest.fixture(scope="module")
def client():
    with route_client() as c:
        yield c


def test_spectrum_route_finds_the_peaks_and_reports_a_bad_file(client):
    x, amp = lorentz_spectrum(((4.9, 1.0, 0.01), (5.1, 0.7, 0.01)), seed=11)
    good, bad = upload(client, "spectrum", ("good.npy", {"image": {"Q1": [x, amp]}}),
                       ("bad.npy", {"image": {"Q1": [x]}}))
    assert list(good) == ["peaks_list", "confidences_list", "mean_cut_widths_list", "status"]
    assert good["status"] == "success"
    strong = [round(p, 2) for p, c in zip(good["peaks_list"][0], good["confidences_list"][0]) if c > 0.3]
    assert strong == [4.9, 5.1]
    assert bad["status"] == "failed" and list(bad) == ["status", "error"]

"""The "/spectrum" route over HTTP."""
import pytest

from tests.fixtures.route_client import route_client, sample_file, upload
from vantrel_serving.samples.make_samples import samples


@pytest.fixture(scope="module")
def client():
    with route_client() as c:
        yield c


def test_spectrum_route_finds_the_peaks_and_reports_a_bad_file(client):
    x, _ = samples()["spectrum"].record["image"]["Q1"]
    good, bad = upload(client, "spectrum", sample_file("spectrum"), ("bad.npy", {"image": {"Q1": [x]}}))
    assert list(good) == ["peaks_list", "confidences_list", "mean_cut_widths_list", "status"]
    assert good["status"] == "success"
    # Every line of the sample, and nothing else, within a step of the 1 MHz axis.
    for peaks, truth in zip(good["peaks_list"], samples()["spectrum"].truth.values()):
        assert peaks == pytest.approx(truth, abs=1e6)
    assert all(max(confs) > 0.5 for confs in good["confidences_list"])  # the 0-1 line of each qubit
    assert bad["status"] == "failed" and list(bad) == ["status", "error"]

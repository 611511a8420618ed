"""The "/singleshot" route over HTTP."""
import numpy as np
import pytest

from tests.fixtures.route_client import route_client, sample_file, upload
from vantrel_serving.samples.make_samples import samples


@pytest.fixture(scope="module")
def client():
    with route_client() as c:
        yield c


def test_singleshot_route_scores_the_clouds_and_reports_a_bad_file(client):
    s0, s1 = samples()["singleshot"].record["image"]["Q1"]
    good, bad = upload(client, "singleshot", sample_file("singleshot"),
                       ("bad.npy", {"image": {"Q1": [s0.real, s1.real]}}))
    assert good["status"] == "success"
    assert list(good)[:-1] == ["sep_score_list", "threshold_list", "phi_list", "signal_list", "idle_list",
                               "params_list", "std_list", "cdf_list"]
    assert all(0.5 < score < 1 for score in good["sep_score_list"])
    for phi, threshold, (c0, c1) in zip(good["phi_list"], good["threshold_list"],
                                        samples()["singleshot"].truth.values()):
        # The signal axis runs from the state-0 centre to the state-1 centre,
        # and the threshold lies between them on it.
        assert phi == pytest.approx(np.angle(c1 - c0), abs=0.05)
        ends = sorted((c * np.exp(-1j * phi)).real for c in (c0, c1))
        assert ends[0] < threshold < ends[1]
    assert bad == {"status": "failed", "error": "Singular matrix"}

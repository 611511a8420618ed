"""The "/singleshot" route over HTTP."""
import pytest

from tests.fixtures.route_client import route_client, upload
from tests.fixtures.spectroscopy import iq_clouds


@pytest.fixture(scope="module")
def client():
    with route_client() as c:
        yield c


def test_singleshot_route_scores_the_clouds_and_reports_a_bad_file(client):
    s0, s1 = iq_clouds(0, 2, sigma=0.5, n0=3000, n1=3000, seed=12)
    good, bad = upload(client, "singleshot", ("good.npy", {"image": {"Q1": [s0, s1]}}),
                       ("bad.npy", {"image": {"Q1": [s0.real, s1.real]}}))
    assert good["status"] == "success"
    assert list(good)[:-1] == ["sep_score_list", "threshold_list", "phi_list", "signal_list", "idle_list",
                               "params_list", "std_list", "cdf_list"]
    assert 0.5 < good["sep_score_list"][0] < 1
    assert good["threshold_list"][0] == pytest.approx(1.0, abs=0.1)
    assert bad == {"status": "failed", "error": "Singular matrix"}

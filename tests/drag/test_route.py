"""The "/drag" route over HTTP."""
import numpy as np
import pytest

from tests.fixtures.route_client import route_client, upload


@pytest.fixture(scope="module")
def client():
    with route_client() as c:
        yield c


def test_drag_route_reports_the_crossing_and_a_bad_file(client):
    x = np.linspace(-1, 1, 41)
    good, bad = upload(client, "drag", ("good.npy", {"image": {"Q1": [x, np.vstack([0.3 - x, x - 0.3])]}}),
                       ("bad.npy", {"image": {"Q1": [x, np.zeros((2, 7))]}}))
    assert good["status"] == "success"
    assert good["intersections_list"] == [[[pytest.approx(0.3, abs=1e-9), pytest.approx(0.0, abs=1e-9)]]]
    assert good["intersections_confs_list"] == [[pytest.approx(1.0, rel=1e-9)]]
    assert len(good["x_pred_list"][0]) == 1000
    assert bad["status"] == "failed" and "same length" in bad["error"]

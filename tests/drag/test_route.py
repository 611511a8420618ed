"""The "/drag" route over HTTP."""
import numpy as np
import pytest

from tests.fixtures.route_client import route_client, sample_file, upload
from vantrel_serving.samples.make_samples import samples


@pytest.fixture(scope="module")
def client():
    with route_client() as c:
        yield c


def test_drag_route_reports_the_crossing_and_a_bad_file(client):
    x = np.linspace(-1, 1, 41)
    good, bad = upload(client, "drag", sample_file("drag"), ("bad.npy", {"image": {"Q1": [x, np.zeros((2, 7))]}}))
    assert good["status"] == "success"
    for crossings, confs, truth in zip(good["intersections_list"], good["intersections_confs_list"],
                                       samples()["drag"].truth.values()):
        [(at, _)], [conf] = crossings, confs
        assert at == pytest.approx(truth, abs=0.05) and 0.8 < conf <= 1
    assert [len(p) for p in good["x_pred_list"]] == [1000, 1000]
    assert bad["status"] == "failed" and "same length" in bad["error"]

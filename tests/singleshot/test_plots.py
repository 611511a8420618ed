"""The single-shot plot from a real pipeline result."""
import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pytest  # noqa: E402

from tests.fixtures.spectroscopy import iq_clouds, wrap  # noqa: E402
from vantrel.task.singleshot import ComplexSignalClassifyPipeline  # noqa: E402
from vantrel.utils.singleshot_plot_utils import plotEllipse, plot_results  # noqa: E402


@pytest.fixture(autouse=True)
def close_figures():
    yield
    plt.close("all")


def figure_for(image):
    pipe = ComplexSignalClassifyPipeline()
    s0_list, s1_list = pipe.preprocess(wrap(image))
    return plot_results(s0_list, s1_list, *pipe.classify_signals(s0_list, s1_list))


def test_points_below_ten_thousand_shots_image_from_there():
    few = iq_clouds(0, 2 + 1j, n0=4999, n1=5000, seed=1)
    many = iq_clouds(0, 2 + 1j, n0=5000, n1=5000, seed=1)
    fig = figure_for({"a": few, "b": many})
    assert tuple(fig.get_size_inches()) == (20, 20)
    cloud_a, dist_a, _twin_a, cloud_b = fig.axes[:4]
    assert len(cloud_a.images) == 0 and len(cloud_b.images) == 1
    assert cloud_a.texts[0].get_text().startswith("Separation Degree: 0.")
    assert fig.axes[-1].get_ylabel() == "Probability"  # the twin axis of the last qubit
    assert dist_a.get_gridspec().get_geometry() == (1, 6)


def test_four_qubits_use_two_rows():
    clouds = iq_clouds(n0=200, n1=200, seed=2)
    fig = figure_for({str(i): clouds for i in range(4)})
    assert fig.axes[0].get_gridspec().get_geometry() == (2, 6)


def test_ellipse_with_equal_axes_is_a_circle():
    fig, ax = plt.subplots()
    plotEllipse(1 + 1j, 2, 2, 0.7, ax, color="k")
    line = ax.lines[0]
    pts = line.get_xdata() + 1j * line.get_ydata()
    assert len(pts) == 1001 and np.allclose(np.abs(pts - (1 + 1j)), 2) and line.get_color() == "k"

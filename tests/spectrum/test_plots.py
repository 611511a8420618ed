"""The spectrum plot: grid, markers and labels."""
import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pytest  # noqa: E402

from vantrel.utils.spectrum_plot_utils import plot_results  # noqa: E402


@pytest.fixture(autouse=True)
def close_figures():
    yield
    plt.close("all")


@pytest.mark.parametrize("n,size,rows", [(1, (5, 4), 1), (3, (15, 4), 1), (4, (15, 8), 2)])
def test_grid_follows_the_qubit_count(n, size, rows):
    x = np.linspace(4, 6, 50)
    fig = plot_results([f"Q{i}" for i in range(n)], [x] * n, [np.sin(x)] * n, [[]] * n, [None] * n)
    assert tuple(fig.get_size_inches()) == size and len(fig.axes) == n
    assert fig.axes[0].get_subplotspec().get_gridspec().get_geometry()[0] == rows
    assert fig.axes[0].get_title() == "Qubit Q0 (algorithm:ampd)"
    assert [t.get_text() for t in fig.axes[0].get_legend().get_texts()] == ["Signal"]


def test_markers_sit_on_the_nearest_sample_and_labels_show_confidences():
    x = np.array([4.0, 4.2, 4.4, 5.0, 5.2])
    amp = np.array([0.0, 1.0, 0.2, 3.0, 0.1])
    fig = plot_results(["A"], [x], [amp], [[4.25, 5.0]], [[0.5, 0.98765]], title="t")
    ax = fig.axes[0]
    offsets = ax.collections[0].get_offsets()
    np.testing.assert_allclose(offsets, [[4.25, 1.0], [5.0, 3.0]])
    assert [t.get_text() for t in ax.texts] == ["conf: 0.5000", "conf: 0.9877"]
    assert ax.get_title() == "Qubit A t"
    fig = plot_results(["A"], [x], [amp], [[4.2, 5.125]], [None])
    assert [t.get_text() for t in fig.axes[0].texts] == ["4.2000", "5.1250"]


def test_mismatched_confidences_and_empty_input():
    with pytest.raises(ValueError, match="peaks和confidences的长度必须一致"):
        plot_results(["A"], [np.arange(3.0)], [np.ones(3)], [[1.0]], [[0.5, 0.6]])
    assert plot_results([], [], [], [], []).axes == []

"""The DRAG plots, static and interactive."""
import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import plotly.graph_objects as go  # noqa: E402
import pytest  # noqa: E402

from vantrel.utils.drag_plot_utils import plot_results, plot_results_ply  # noqa: E402


@pytest.fixture(autouse=True)
def no_windows(monkeypatch):
    shown = []
    monkeypatch.setattr(go.Figure, "show", lambda self, *a, **k: shown.append(self))
    yield shown
    plt.close("all")


def lists(n, crossings=((1.234, -0.25), (2, 0.5)), confs=(0.8567, 0.1)):
    x = np.linspace(0, 3, 10)
    return ([x] * n, [x] * n, [-x] * n, [np.linspace(0, 3, 1000)] * n, [np.zeros(1000)] * n,
            [np.ones(1000)] * n, [list(crossings)] + [[]] * (n - 1), [list(confs)] + [[]] * (n - 1))


@pytest.mark.parametrize("n,size,kept", [(3, (20, 10), 3), (4, (20, 20), 4)])
def test_static_grid_and_annotations(n, size, kept):
    fig = plot_results(*lists(n), file_save="ignored.png")
    assert tuple(fig.get_size_inches()) == size and len(fig.axes) == kept
    ax = fig.axes[0]
    assert [t.get_text() for t in ax.texts] == ["(1.23, -0.25),conf:0.86", "(2.00, 0.50),conf:0.10"]
    assert ax.collections[0].get_label() == "Intersections (2 points)"
    assert len(fig.axes[1].texts) == 0 and len(fig.axes[1].collections) == 0


def test_interactive_figure_is_shown_and_written(tmp_path, no_windows):
    path = tmp_path / "drag.html"
    fig = plot_results_ply(*lists(3), file_save=str(path))
    assert no_windows == [fig] and path.stat().st_size > 1000
    assert fig.layout.height == 600
    assert [a.text for a in fig.layout.annotations] == ["Dataset 1", "Dataset 2", "Dataset 3"]
    marks = [t for t in fig.data if t.name == "Intersections #1"][0]
    assert list(marks.text) == ["Conf: 0.86", "Conf: 0.10"]
    assert [t.name for t in fig.data if t.name.endswith("#2")] == ["Data Y0 #2", "Data Y1 #2", "Fit Y0 #2", "Fit Y1 #2"]
    assert fig.layout.xaxis4.title.text == "X Values"  # the empty last cell keeps its titles
    plot_results_ply(*lists(1), file_save="")
    assert list(tmp_path.iterdir()) == [path]


def test_empty_input_raises():
    with pytest.raises(Exception):
        plot_results([], [], [], [], [], [], [], [])
    with pytest.raises(Exception):
        plot_results_ply([], [], [], [], [], [], [], [])

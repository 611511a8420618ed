"""The power-shift result plot: grid layout, key-point order, empty input."""
import matplotlib.pyplot as plt
import numpy as np
import pytest

from tests.fixtures.powershift import JUMP, power_sweep, record
from vantrel.task.powershift import LineProcessingPipeline
from vantrel.utils.powershift_plot_utils import plot_results


def item(keypoints=(), name="Q1"):
    return {"x": np.arange(4.0), "y": np.arange(3.0), "value": np.ones((3, 4)), "keypoints": list(keypoints),
            "q_name": name}


@pytest.mark.parametrize("n, size, hidden", [(1, (6, 6), []), (2, (12, 6), []), (5, (24, 12), [5, 6, 7]),
                                             (8, (24, 12), [])])
def test_grid_layout(n, size, hidden):
    fig = plot_results([item(name=i) for i in range(n)])
    try:
        assert tuple(fig.get_size_inches()) == size
        panels = [ax for ax in fig.axes if ax.get_label() != "<colorbar>"]
        assert [i for i, ax in enumerate(panels) if not ax.axison] == hidden
        assert panels[0].get_title() == "Qubit 0 - Original Image"
        assert (panels[0].get_xlabel(), panels[0].get_ylabel()) == ("X", "Y")
    finally:
        plt.close(fig)


def test_key_points_are_joined_from_the_top_row_down():
    fig = plot_results([item([(1, 5), (3, 9), (2, 9)]), item()])
    try:
        with_points, without = fig.axes[0], fig.axes[1]
        line = with_points.get_lines()[0]
        assert list(zip(line.get_xdata(), line.get_ydata())) == [(2, 9), (3, 9), (1, 5)]
        assert with_points.get_legend().get_texts()[0].get_text() == "Key Points"
        assert without.get_lines() == [] and without.get_legend() is None
    finally:
        plt.close(fig)


def test_result_key_points_over_the_map_and_empty_input():
    s = power_sweep(JUMP)
    out = LineProcessingPipeline().run(record({"Q1": s}))
    fig = plot_results([{"x": s.freq, "y": s.amp, "value": np.abs(s.iq), "keypoints": out["keypoints_list"][0],
                         "q_name": "Q1"}])
    plt.close(fig)
    with pytest.raises(ValueError, match="没有可合并的item数据"):
        plot_results([])

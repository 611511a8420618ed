"""The three coherence plot modules: grid layout, parameter boxes and the
panel titles after a skipped qubit."""
import math

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pytest  # noqa: E402

from tests.fixtures.coherence import damped_cosine, record, t1_scan  # noqa: E402
from vantrel.task.t1 import T1FitPipeline  # noqa: E402
from vantrel.utils import rabi_plot_utils, t1_plot_utils, t2_plot_utils  # noqa: E402


def lists(n, n_params):
    x = [np.linspace(0, 1, 5)] * n
    params = [[0.5 + k for k in range(n_params)]] * n
    return [x, x, [f"q{i}" for i in range(n)], params, x, x, x, [0.987] * n]


@pytest.mark.parametrize("n, size", [(0, (0, 0)), (1, (5, 4)), (2, (10, 4)), (3, (15, 4)), (4, (15, 8)),
                                     (7, (15, 12))])
def test_grid(n, size):
    fig = t1_plot_utils.plot_results(*lists(n, 3))
    try:
        assert tuple(fig.get_size_inches()) == size and len(fig.axes) == n
        assert plt.gcf() is fig
        if n == 4:  # second row: one panel at the left
            assert math.isclose(fig.axes[3].get_position().x0, fig.axes[0].get_position().x0)
    finally:
        plt.close(fig)


@pytest.mark.parametrize("module, n_params, box", [
    (rabi_plot_utils, 5, "A=0.50\nB=1.50\nT1=2.50\nw=3.50\nphi=4.50\nR²=0.99"),
    (t1_plot_utils, 3, "A=0.50\nT1=1.50\nB=2.50\nR²=0.99"),
    (t2_plot_utils, 6, "A=0.50\nB=1.50\nT1=2.50\nT2=3.50\nw=4.50\nphi=5.50\nR²=0.99"),
])
def test_panels(module, n_params, box):
    args = lists(2, n_params)
    args[6] = [args[6][0], None]  # no fit for the second qubit
    fig = module.plot_results(*args)
    try:
        first, second = fig.axes
        assert [t.get_text() for t in first.texts] == [box]
        assert [t.get_text() for t in first.get_legend().get_texts()] == ["Data", "Fit"]
        assert first.get_title() == "Qubit q0" and first.get_xlabel() == "Time" and first.get_ylabel() == "P(|1>)"
        assert len(second.texts) == 0 and [t.get_text() for t in second.get_legend().get_texts()] == ["Data"]
    finally:
        plt.close(fig)
    short = lists(1, n_params - 1)
    with pytest.raises(IndexError):
        module.plot_results(*short)
    plt.close("all")


def test_titles_name_the_fitted_qubits():
    x, y, _ = t1_scan(n=41)
    data = record([[x, y], [x], [x, 0.9 * y]], names=["Q1", "Q2", "Q3"])
    pipeline = T1FitPipeline()
    x_list, amp_list, names = pipeline.preprocess(data)
    r = pipeline.run(data)
    fig = t1_plot_utils.plot_results(x_list, amp_list, names, r["params_list"], r["x_dense_list"],
                                     r["fit_data_dense_list"], r["fit_data_list"], r["r2_list"])
    try:
        assert [ax.get_title() for ax in fig.axes] == ["Qubit Q1", "Qubit Q3"]
    finally:
        plt.close(fig)
    # A plain list of names is used as given.
    fig = rabi_plot_utils.plot_results(*lists(1, 5)[:2], [3], *lists(1, 5)[3:])
    assert fig.axes[0].get_title() == "Qubit 3"
    plt.close(fig)

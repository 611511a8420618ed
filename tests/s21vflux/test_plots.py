"""The flux-sweep plot renders with a headless backend, in its grid and with its labels."""
import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pytest  # noqa: E402

from vantrel.utils import s21vflux_plot_utils  # noqa: E402


def _curve(xs, ys):
    return [[float(x), float(y)] for x, y in zip(xs, ys)]


@pytest.fixture
def close_figures():
    yield
    plt.close("all")


@pytest.mark.parametrize("n, size, kept", [(5, (20, 10), 5), (4, (20, 5), 4), (1, (20, 5), 1)])
def test_flux_plot_grid(n, size, kept, close_figures):
    freq, volt = np.linspace(0, 1, 101), np.linspace(4.8e9, 5.2e9, 30)
    s = np.random.default_rng(0).normal(size=(101, 30))
    arcs = [[_curve(freq, 5e9 + 1e8 * np.sin(freq))] if i == 0 else [] for i in range(n)]
    lines = [[_curve(freq, np.full(101, 4.9e9)), _curve(freq, np.full(101, 5.1e9))] if i == 0 else [] for i in range(n)]
    fig = s21vflux_plot_utils.plot_results(
        [volt] * n, [freq] * n, [s] * n, arcs, [[0.8765]] + [[]] * (n - 1), lines, [[0.6, 0.7]] + [[]] * (n - 1))
    assert tuple(fig.get_size_inches()) == size
    maps = [ax for ax in fig.axes if ax.get_xlabel() == "X-axis"]
    assert len(maps) == kept and len(fig.axes) == 2 * kept  # each map has its colour bar
    first = maps[0]
    assert [t.get_text() for t in first.texts] == ["conf:0.88", "conf:0.60", "conf:0.70"]
    assert first.texts[0].get_position() == pytest.approx((freq[50], arcs[0][0][50][1]))
    assert len(first.lines) == 3 and maps[-1].get_ylabel() == "Y-axis"


def test_flux_plot_refuses_no_qubits(close_figures):
    with pytest.raises(ValueError):
        s21vflux_plot_utils.plot_results([], [], [], [], [], [], [])

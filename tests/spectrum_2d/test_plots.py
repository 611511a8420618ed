"""The 2-D spectrum plot renders with a headless backend, in its grid and with its labels."""
import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pytest  # noqa: E402

from vantrel.utils import spectrum_2d_plot_utils  # noqa: E402


def _curve(xs, ys):
    return [[float(x), float(y)] for x, y in zip(xs, ys)]


@pytest.fixture
def close_figures():
    yield
    plt.close("all")


@pytest.mark.parametrize("n, size", [(1, (5, 4)), (2, (10, 4)), (3, (15, 4)), (4, (15, 8)), (7, (15, 12))])
def test_spectrum_plot_grid(n, size, close_figures):
    volt, freq = np.linspace(-1, 1, 20), np.linspace(4e9, 7e9, 40)
    s = np.random.default_rng(1).normal(size=(40, 20))
    arcs = [[_curve(volt, 5.5e9 + 1e9 * np.cos(volt))] if i == 0 else [] for i in range(n)]
    lines = [[_curve(volt, 5e9 + 1e8 * volt)] if i == 1 else [] for i in range(n)]
    fig = spectrum_2d_plot_utils.plot_results(
        [volt] * n, [freq] * n, [s] * n, arcs, [[0.9]] + [[]] * (n - 1), [[0.25]] + [[]] * (n - 1),
        lines, [[], [0.857]] + [[]] * (n - 2) if n > 1 else [[]])
    assert tuple(fig.get_size_inches()) == size and len(fig.axes) == n
    assert [t.get_text() for t in fig.axes[0].texts] == ["confidence: 0.90\ncompress: 0.25"]
    assert fig.axes[0].texts[0].get_position() == (volt[10], freq[20])
    if n > 1:
        assert [t.get_text() for t in fig.axes[1].texts] == ["confidence: 0.86"]
    assert all(not ax.texts for ax in fig.axes[2:])

"""Result plots of the common-peak and first-peak tasks, on a headless backend."""
import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pytest  # noqa: E402

from vantrel.utils import opt_pipulse_plot_utils, rabi_cos_peak_plot_utils  # noqa: E402

X = np.linspace(0.0, 1.0, 11)


def legend_texts(ax):
    return [t.get_text() for t in ax.get_legend().get_texts()]


def test_common_peak_plot(tmp_path):
    eight = np.array([np.cos(X + k) for k in range(8)])
    waveforms = [eight, eight[:2], eight[:1]]
    x_list = [X] * 8 + [X * 2] * 2 + [X * 3]
    path = tmp_path / "common.png"
    fig = opt_pipulse_plot_utils.plot_results(
        x_list, waveforms, str(path), "Pi pulse", peaks_list=[[0.4], []], confs_list=[[0.956], [0.0]],
        qubit_labels=["alpha"])
    assert path.stat().st_size > 1000 and fig.number in plt.get_fignums()  # left open for the caller
    assert fig._suptitle.get_text() == "Pi pulse" and tuple(fig.get_size_inches()) == (10, 8)
    first, second, third = fig.axes
    assert [a.get_title() for a in fig.axes] == ["Qubit alpha", "Qubit Q2", "Qubit Q3"]
    assert legend_texts(first) == ["Waveform", "Common Peak"]
    assert legend_texts(second) == legend_texts(third) == ["Waveform"]
    assert first.lines[7].get_color() == "b" and len(first.lines) == 9  # eight curves and the peak line
    assert [t.get_text() for t in first.texts] == ["x=0.40\nconf=0.96"]
    assert np.array_equal(second.lines[0].get_xdata(), X * 2) and np.array_equal(third.lines[0].get_xdata(), X * 3)
    plt.close(fig)

    # Peaks without confidences draw nothing; no qubits give an empty default figure and no file.
    fig = opt_pipulse_plot_utils.plot_results([X], [eight[:1]], "", peaks_list=[[0.4]])
    assert legend_texts(fig.axes[0]) == ["Waveform"] and not fig.axes[0].texts
    plt.close(fig)
    # A last qubit without curves has no axis entry and needs none.
    fig = opt_pipulse_plot_utils.plot_results([X], [eight[:1], np.empty((0, 11))], peaks_list=[[0.4], []],
                                              confs_list=[[0.9], [0.0]])
    assert [len(a.lines) for a in fig.axes] == [2, 0] and legend_texts(fig.axes[1]) == []
    plt.close(fig)
    fig = opt_pipulse_plot_utils.plot_results([], [], str(tmp_path / "none.png"))
    assert not fig.axes and fig._suptitle is None and not (tmp_path / "none.png").exists()
    plt.close(fig)


def test_first_peak_plot(tmp_path):
    y = np.sin(3 * X)
    path = tmp_path / "first.png"
    before = set(plt.get_fignums())
    fig = rabi_cos_peak_plot_utils.plot_results([X, X], [y, y], [[0.55], []], [[0.9123], [0.0]], str(path))
    assert path.stat().st_size > 1000 and set(plt.get_fignums()) == before  # closed, still returned
    marked, bare = fig.axes
    assert [a.get_title() for a in fig.axes] == ["Q0", "Q1"]
    assert legend_texts(marked) == ["Amp Curve", "Peak (conf: 0.91)"] and legend_texts(bare) == ["Amp Curve"]
    # 0.55 lies halfway between samples 5 and 6: the lower one is marked.
    assert marked.collections[0].get_offsets().tolist() == [[X[5], y[5]]]
    assert marked.lines[1].get_xdata()[0] == X[5] and [t.get_text() for t in marked.texts] == ["0.91"]


def test_first_peak_plot_that_cannot_be_saved_says_so_and_raises(tmp_path, capsys):
    path = tmp_path / "missing" / "first.png"
    before = set(plt.get_fignums())
    with pytest.raises(FileNotFoundError):
        rabi_cos_peak_plot_utils.plot_results([X], [X], [[0.5]], [[0.5]], str(path))
    assert capsys.readouterr().out.startswith(f"保存图像到 {path} 失败: ")
    assert set(plt.get_fignums()) == before

"""The two S21 plot modules render with a headless backend."""
import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import pytest  # noqa: E402

from tests.fixtures.s21 import Dip, make_record, resonator_sweep  # noqa: E402
from vantrel.task.s21peakmulti import MultiSharpPeakDetectPipeline  # noqa: E402
from vantrel.utils import s21peak_plot_utils, s21peak_plot_utils_ori  # noqa: E402


@pytest.fixture(scope="module")
def batch():
    sweeps = {
        "alpha": resonator_sweep(n=301, dips=(Dip(6.005e9), Dip(6.015e9)), seed=1),
        "beta": resonator_sweep(n=301, dips=(), seed=2),  # no dip
        "gamma": resonator_sweep(n=301, seed=3),
    }
    result = MultiSharpPeakDetectPipeline().run(make_record(sweeps))
    lists = [[s.x for s in sweeps.values()], [s.amp for s in sweeps.values()], [s.phi for s in sweeps.values()]]
    return lists + [result["peaks"], result["confs"], result["freqs_list"]]


def test_one_png_per_qubit_and_figures_closed(tmp_path, batch, monkeypatch):
    shown = []
    monkeypatch.setattr(plt, "show", lambda *a, **k: shown.append(1))
    assert batch[3][0] and batch[3][1] == []  # two dips on the first qubit, none on the second
    before = set(plt.get_fignums())
    assert s21peak_plot_utils.plot_results(*batch, tmp_path / "run7") is None
    assert sorted(p.name for p in tmp_path.iterdir()) == ["run7_Q0.png", "run7_Q1.png", "run7_Q2.png"]
    assert all(p.stat().st_size > 1000 for p in tmp_path.iterdir())
    assert set(plt.get_fignums()) == before
    assert shown == []  # never shown on a headless backend


def test_empty_batch_writes_nothing(tmp_path):
    s21peak_plot_utils.plot_results([], [], [], [], [], [], tmp_path / "none")
    assert list(tmp_path.iterdir()) == []
    fig = s21peak_plot_utils_ori.plot_results([], [], [], [], [], [])
    assert tuple(fig.get_size_inches()) == (20, 20) and fig.axes == []
    plt.close(fig)


def test_stacked_figure(batch):
    fig = s21peak_plot_utils_ori.plot_results(*batch)
    try:
        assert len(fig.axes) == 3
        tops = [ax.get_position().y1 for ax in fig.axes]
        assert tops == sorted(tops, reverse=True)  # qubit i in row i + 1 from the top
        first = fig.axes[0]
        x, amp, peaks, confs, freqs = batch[0][0], batch[1][0], batch[3][0], batch[4][0], batch[5][0]
        texts = [t.get_text() for t in first.get_legend().get_texts()]
        assert texts == [f"freq: {f / 1e9:.2f}GHz)" for f in freqs]
        notes = [a for a in first.texts]
        assert [a.get_text() for a in notes] == [f"{c:.6f}" for c in confs]
        assert [tuple(a.xy) for a in notes] == [(x[p], amp[p]) for p in peaks]
        assert fig.axes[1].get_legend() is None  # a qubit without dips still gets its panel
        assert [ln.get_label() for ln in first.lines[:2]] == ["Amp Curve", "Phi Curve"]
    finally:
        plt.close(fig)


def test_bad_lists_raise(tmp_path, batch):
    x, amp, phi, peaks, confs, freqs = batch
    with pytest.raises(IndexError):
        s21peak_plot_utils.plot_results(x, amp, phi, peaks, [[]] * 3, freqs, tmp_path / "bad")
    with pytest.raises(IndexError):
        s21peak_plot_utils_ori.plot_results(x, amp, phi, [[len(x[0]) + 5]] * 3, [[0.5]] * 3, [[1e9]] * 3)
    plt.close("all")

"""Each qubit's curves with the common peak found on them, one panel per qubit."""
from math import ceil, sqrt

import matplotlib.pyplot as plt
import numpy as np  # noqa: F401  (part of the module's surface)

_COLORS = ("b", "g", "r", "c", "m", "y", "k")


def plot_results(x_list, waveforms_list, save_path=None, title="Waveform Results", peaks_list=None,
                 confs_list=None, qubit_labels=None):
    """Draw the curves of every qubit and its common peaks; write the figure
    at 300 dpi when ``save_path`` is given. Returns the figure (left open)."""
    n = len(waveforms_list)
    if n == 0:
        return plt.figure()
    cols = ceil(sqrt(n))
    rows = ceil(n / cols)
    fig = plt.figure(figsize=(5 * cols, 4 * rows))
    fig.suptitle(title, fontsize=14)
    x_idx = 0
    for i in range(n):
        curves = waveforms_list[i]
        k = len(curves)
        # A qubit without curves owns no entry of x_list and draws none.
        x = x_list[x_idx] if k else None
        label = qubit_labels[i] if qubit_labels and len(qubit_labels) > i else f"Q{i + 1}"
        ax = fig.add_subplot(rows, cols, i + 1)
        for j in range(k):
            ax.plot(x, curves[j], color=_COLORS[j % len(_COLORS)], linestyle="-", alpha=0.8, linewidth=1,
                    label="Waveform" if j == 0 else "")
        if peaks_list is not None and confs_list is not None and i < len(peaks_list):
            peaks = peaks_list[i]
            for peak, conf in zip(peaks, confs_list[i]):
                ax.axvline(x=peak, color="red", linestyle="--", label="Common Peak" if peak == peaks[0] else "")
                ax.annotate(f"x={peak:.2f}\nconf={conf:.2f}", xy=(peak, ax.get_ylim()[0]), xytext=(0, 10),
                            textcoords="offset points", ha="center", va="bottom", fontsize=8,
                            bbox=dict(boxstyle="round,pad=0.3", facecolor="yellow"))
        ax.set_title(f"Qubit {label}")
        ax.set_xlabel("Position/Time")
        ax.set_ylabel("Amplitude")
        ax.grid(True, linestyle="--")
        handles, labels = ax.get_legend_handles_labels()
        first = {}
        for h, lab in zip(handles, labels):
            first.setdefault(lab, h)
        ax.legend(list(first.values()), list(first.keys()), loc="lower right", fontsize=6)
        x_idx += k
    plt.tight_layout(rect=[0, 0, 1, 0.95])
    if save_path:
        fig.savefig(save_path, dpi=300, bbox_inches="tight")
    return fig

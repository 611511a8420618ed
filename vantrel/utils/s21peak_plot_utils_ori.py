"""All qubits of an S21 dip detection stacked in one figure."""
import matplotlib
import matplotlib.pyplot as plt
from matplotlib.figure import Figure

from ._s21_draw import draw_qubit


def plot_results(x_list, amp_list, phi_list, peaks_list, confs_list, freqs_list) -> Figure:
    n = len(x_list)
    fig = plt.figure(figsize=(20, 20))
    for i in range(n):
        ax = fig.add_subplot(n, 1, i + 1)
        handles, texts = draw_qubit(
            ax, x_list[i], amp_list[i], phi_list[i], peaks_list[i], confs_list[i], freqs_list[i])
        # Matplotlib rejects an empty handle list; a panel without dips needs no legend.
        if handles:
            ax.legend(handles=handles, labels=texts, loc="upper left", bbox_to_anchor=(1, 1), fontsize=10)
    plt.tight_layout()
    return fig

"""Each qubit's scan with its first peak marked, one panel per qubit."""
import matplotlib.pyplot as plt
import numpy as np


def plot_results(x_list, amp_list, peaks_list, confs_list, save_path=None):
    """Draw every qubit's scan and mark its first peak at the nearest sample;
    write the figure at 300 dpi when ``save_path`` is given. Returns the
    figure, closed. A figure that cannot be written raises after saying so."""
    n = len(x_list)
    row = -(-n // 3)
    col = min(n, 3)
    fig = plt.figure(figsize=(5 * col, 4 * row))
    try:
        for i in range(n):
            x = np.asarray(x_list[i])
            y = np.asarray(amp_list[i])
            peaks, confs = peaks_list[i], confs_list[i]
            ax = fig.add_subplot(row, col, i + 1)
            ax.plot(x, y, "b-", alpha=0.5, label="Amp Curve")
            for j, p in enumerate(peaks):
                idx = np.argmin(np.abs(x - p))
                ax.scatter(x[idx], y[idx], color="red", marker="*", s=100, zorder=5,
                           label=f"Peak (conf: {confs[j]:.2f})" if j == 0 else None)
                ax.annotate(f"{confs[j]:.2f}", (x[idx], y[idx]), textcoords="offset points", xytext=(0, 15),
                            ha="center", fontsize=10, color="darkred")
                ax.axvline(x[idx], color="red", linestyle="--", alpha=0.8)
            ax.set_title(f"Q{i}")
            ax.set_xlabel("Position/Time")
            ax.set_ylabel("Amplitude")
            ax.grid(True, linestyle="--", alpha=0.7)
            ax.legend()
        plt.tight_layout()
        if save_path:
            try:
                fig.savefig(save_path, dpi=300, bbox_inches="tight")
            except Exception as exc:
                print(f"保存图像到 {save_path} 失败: {exc}")
                # A caller must not take an unwritten file for a written one.
                raise
    finally:
        plt.close(fig)
    return fig

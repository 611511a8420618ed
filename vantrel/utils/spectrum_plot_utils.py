"""One panel per qubit of a spectrum peak search: the smoothed sweep, its peaks and their confidences."""
import matplotlib.pyplot as plt
import numpy as np


def plot_results(q_name_list, x_list, smoothed_amp_list, peaks_list, confidences_list, title="(algorithm:ampd)"):
    nums = len(x_list)
    col = min(nums, 3)
    row = nums // 3 + (1 if nums % 3 else 0)
    fig = plt.figure(figsize=(5 * col, 4 * row))
    for i in range(nums):
        x = np.asarray(x_list[i])
        amp = np.asarray(smoothed_amp_list[i])
        peaks = peaks_list[i]
        confidences = confidences_list[i]
        ax = fig.add_subplot(row, col, i + 1)
        plt.plot(x, amp, color="blue", label="Signal")
        if len(peaks) > 0:
            if confidences is None:
                confidences = [None] * len(peaks)
            elif len(confidences) != len(peaks):
                raise ValueError("peaks和confidences的长度必须一致")
            peak_amps = [amp[np.argmin(np.abs(x - peak))] for peak in peaks]
            plt.scatter(peaks, peak_amps, color="red", s=50, zorder=3, label="Peak")
            for peak, conf in zip(peaks, confidences):
                amp_val = amp[np.argmin(np.abs(x - peak))]
                if conf is not None:
                    plt.annotate(f"conf: {conf:.4f}", (peak, amp_val), xytext=(5, 5),
                                 textcoords="offset points", fontsize=8,
                                 bbox=dict(boxstyle="round,pad=0.3", facecolor="yellow", alpha=0.5))
                else:
                    plt.annotate(f"{peak:.4f}", (peak, amp_val), xytext=(5, 5), textcoords="offset points")
        ax.set_xlabel("X")
        ax.set_ylabel("Amplitude")
        ax.grid(True, linestyle="--", alpha=0.7)
        ax.legend(loc="upper right", fontsize=8)
        ax.set_title(f"Qubit {q_name_list[i]} {title}")
    plt.tight_layout()
    return fig

"""Drawing of one qubit's S21 curves and dips, shared by both S21 plot modules.

Each plot module loads this helper and not the other plot module.
"""
import matplotlib


def draw_qubit(ax, x, amp, phi, peaks, confs, freqs):
    """Curves and dip markers of one qubit on ax; returns the legend handles and texts."""
    ax.plot(x, amp, "b-", label="Amp Curve", linewidth=2)
    ax.plot(x, phi, color="green", label="Phi Curve")
    m = len(peaks)
    handles, texts = [], []
    if m == 0:
        return handles, texts
    cmap = matplotlib.colormaps["viridis"].resampled(m)
    for j in range(m):
        p = peaks[j]
        marker = ax.scatter(
            x[p], amp[p], color=cmap(j / m), marker="*", s=100, zorder=5,
            label=f"peak (conf: {confs[j]:.2f})",
        )
        ax.annotate(
            f"{confs[j]:.6f}", xy=(x[p], amp[p]), xytext=(0, 15), textcoords="offset points",
            ha="center", fontsize=10, color="darkred", label=f"(final (conf: {confs[j]:.2f})",
        )
        ax.axvline(x[p], color="red", linestyle="--", alpha=0.8)
        handles.append(marker)
        texts.append(f"freq: {freqs[j] / 1e9:.2f}GHz)")
    return handles, texts

"""One figure per qubit of an S21 dip detection, saved as PNG."""
import matplotlib
import matplotlib.pyplot as plt
from matplotlib.figure import Figure  # noqa: F401  (part of the module's surface)


def _backend_is_interactive():
    try:
        from matplotlib.backends import BackendFilter, backend_registry

        headless = backend_registry.list_builtin(BackendFilter.NON_INTERACTIVE)
    except ImportError:  # older Matplotlib
        from matplotlib import rcsetup

        headless = rcsetup.non_interactive_bk
    return matplotlib.get_backend().lower() not in {b.lower() for b in headless}


def draw_qubit(ax, x, amp, phi, peaks, confs, freqs=None):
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
        if freqs is not None:
            texts.append(f"freq: {freqs[j] / 1e9:.2f}GHz)")
    return handles, texts


def plot_results(x_list, amp_list, phi_list, peaks_list, confs_list, freqs_list, file_save):
    for i in range(len(x_list)):
        fig = plt.figure()
        handles, texts = draw_qubit(
            plt.gca(), x_list[i], amp_list[i], phi_list[i], peaks_list[i], confs_list[i], freqs_list[i])
        if handles:
            plt.gca().legend(handles=handles, labels=texts, loc="upper left",
                             bbox_to_anchor=(1, 1), fontsize=10)
        plt.tight_layout()
        # A headless backend cannot show anything; calling show there only warns.
        if _backend_is_interactive():
            plt.show()
        fig.savefig(str(file_save) + "_Q" + str(i) + ".png")
        plt.close(fig)

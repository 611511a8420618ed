"""One figure per qubit of an S21 dip detection, saved as PNG."""
import matplotlib
import matplotlib.pyplot as plt
from matplotlib.figure import Figure  # noqa: F401  (part of the module's surface)

from ._s21_draw import draw_qubit


def _backend_is_interactive():
    try:
        from matplotlib.backends import BackendFilter, backend_registry

        headless = backend_registry.list_builtin(BackendFilter.NON_INTERACTIVE)
    except ImportError:  # older Matplotlib
        from matplotlib import rcsetup

        headless = rcsetup.non_interactive_bk
    return matplotlib.get_backend().lower() not in {b.lower() for b in headless}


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

"""The panel grid the coherence plot modules share; each module names the
lines of its parameter box."""
import matplotlib.pyplot as plt


def _panel_names(q_names, count):
    # A fitter's name list also carries the qubits it skipped; the panels
    # belong to the qubits it kept.
    fitted = getattr(q_names, "fitted", None)
    return fitted if fitted is not None and len(fitted) == count else q_names


def draw(labels, x_list, amp_list, q_names, params_list, x_dense_list, fit_data_dense_list, fit_data_list,
         r2_list):
    """One panel per qubit, three to a row: data, dense fit and a box with
    `labels` (one per parameter, in order) and R²."""
    n = len(x_list)
    row = n // 3 + (1 if n % 3 else 0)
    col = min(n, 3)
    fig = plt.figure(figsize=(5 * col, 4 * row))
    names = _panel_names(q_names, n)
    for i in range(n):
        ax = fig.add_subplot(row, col, i + 1)
        ax.plot(x_list[i], amp_list[i], color="orange", label="Data", linestyle="-", marker="o", markersize=4,
                alpha=0.7)
        if fit_data_list[i] is not None:
            ax.plot(x_dense_list[i], fit_data_dense_list[i], color="blue", label="Fit", linestyle="-")
            p = params_list[i]
            lines = [f"{label}={p[k]:.2f}" for k, label in enumerate(labels)]
            lines.append(f"R²={r2_list[i]:.2f}")
            ax.text(0.05, 0.95, "\n".join(lines), transform=ax.transAxes, verticalalignment="top", fontsize=8,
                    bbox=dict(boxstyle="round", facecolor="white", alpha=0.8))
        ax.set_xlabel("Time")
        ax.set_ylabel("P(|1>)")
        ax.grid(True, linestyle="--", alpha=0.7)
        ax.legend(loc="upper right", fontsize=8)
        ax.set_title("Qubit " + str(names[i]))
    plt.tight_layout()
    return fig

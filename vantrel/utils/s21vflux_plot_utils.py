"""Flux-sweep maps of several qubits side by side, with their arcs and constant lines."""
import matplotlib.pyplot as plt
import numpy as np

_COLUMNS = 4


def _label_curves(ax, curves, confs, centcol):
    for j, curve in enumerate(curves):
        xs = [p[0] for p in curve]
        ys = [p[1] for p in curve]
        ax.plot(xs, ys, "r")
        if centcol < len(xs):
            ax.text(xs[centcol], ys[centcol], f"conf:{confs[j]:.2f}", color="r", fontsize=12)


def plot_results(volt_list, freq_list, s_list, coscurves_list, cosconfs_list, lines_list, lineconfs_list):
    """The figure (4 maps per row, 20 x 5 inches per row); the caller saves or shows it."""
    n = len(volt_list)
    rows = n // _COLUMNS + (1 if n % _COLUMNS else 0)
    fig, axes = plt.subplots(rows, _COLUMNS, figsize=(20, 5 * rows), squeeze=False)
    for i in range(n):
        ax = axes[i // _COLUMNS][i % _COLUMNS]
        freq = freq_list[i]
        # Rows of the map follow the second axis, columns the first: draw
        # the map transposed so each cell sits at (freq[k], volt[m]).
        mesh = ax.pcolormesh(freq, volt_list[i], np.asarray(s_list[i]).T, shading="auto", cmap="viridis")
        fig.colorbar(mesh, ax=ax, label="Intensity")
        centcol = len(freq) // 2
        if coscurves_list[i]:
            _label_curves(ax, coscurves_list[i], cosconfs_list[i], centcol)
        if lines_list[i]:
            _label_curves(ax, lines_list[i], lineconfs_list[i], centcol)
        ax.set_xlabel("X-axis")
        ax.set_ylabel("Y-axis")
    for k in range(n, rows * _COLUMNS):
        fig.delaxes(axes[k // _COLUMNS][k % _COLUMNS])
    fig.tight_layout()
    return fig

"""2-D spectra of several qubits in a grid, with the accepted line or arc and its figures."""
import matplotlib.pyplot as plt


def plot_results(volt_list, freq_list, s_list, coslines_list, cosconfs_list, coscompress_list,
                 lines_list, lineconfs_list):
    """The figure (at most 3 spectra per row, 5 x 4 inches each); the caller saves or shows it."""
    n = len(volt_list)
    row = n // 3 if n % 3 == 0 else n // 3 + 1
    col = min(n, 3)
    fig = plt.figure(figsize=(5 * col, 4 * row))
    for i in range(n):
        ax = fig.add_subplot(row, col, i + 1)
        volt, freq = volt_list[i], freq_list[i]
        ax.pcolormesh(volt, freq, s_list[i], cmap="viridis")
        # Every label of a qubit sits at the centre sample of its map.
        anchor = (volt[len(volt) // 2], freq[len(freq) // 2])
        if lines_list[i]:
            for j, line in enumerate(lines_list[i]):
                ax.plot([p[0] for p in line], [p[1] for p in line], color="r")
                ax.text(*anchor, f"confidence: {lineconfs_list[i][j]:.2f}", color="red", size=15)
        if coslines_list[i]:
            for j, arc in enumerate(coslines_list[i]):
                ax.plot([p[0] for p in arc], [p[1] for p in arc], color="r")
                ax.text(*anchor, f"confidence: {cosconfs_list[i][j]:.2f}\ncompress: {coscompress_list[i][j]:.2f}",
                        color="red", size=15)
    fig.tight_layout()
    return fig

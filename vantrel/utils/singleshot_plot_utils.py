"""Per qubit, the two single-shot clouds in the IQ plane and their distributions along the readout axis."""
import matplotlib.pyplot as plt
import numpy as np


def _normal_fit(values):
    """Maximum-likelihood mean and standard deviation (divisor n)."""
    values = np.asarray(values, dtype=float)
    return values.mean(), values.std()


def _normal_pdf(x, mu, sigma):
    return np.exp(-0.5 * ((x - mu) / sigma) ** 2) / (sigma * np.sqrt(2 * np.pi))


def plotEllipse(c0, a, b, phi, ax, **kwds):
    t = np.linspace(0, 1, 1001) * np.pi * 2
    c = np.exp(1j * t)
    s = c0 + (c.real * a + 1j * c.imag * b) * np.exp(1j * phi)
    ax.plot(s.real, s.imag, **kwds)


def _cloud_panel(ax1, s0, s1, sep_score, thr, phi, idle, params):
    s0 = np.asarray(s0)
    s1 = np.asarray(s1)
    both = np.hstack([s0, s1])
    _, xedges, yedges = np.histogram2d(both.real, both.imag, bins=50)
    bins = (xedges, yedges)
    H0, _, _ = np.histogram2d(s0.real, s0.imag, bins=bins, density=True)
    H1, _, _ = np.histogram2d(s1.real, s1.imag, bins=bins, density=True)
    vlim = max(np.max(np.abs(H0)), np.max(np.abs(H1)))
    if len(s0) + len(s1) < 10000:
        ax1.plot(s0.real, s0.imag, ".", alpha=0.8)
        ax1.plot(s1.real, s1.imag, ".", alpha=0.8)
    else:
        ax1.imshow(H1.T - H0.T, alpha=np.clip(np.fmax(H0.T, H1.T) / vlim, 0, 1), interpolation="nearest",
                   origin="lower", cmap="coolwarm", vmin=-vlim, vmax=vlim,
                   extent=(xedges[0], xedges[-1], yedges[0], yedges[-1]))
    ax1.text(0.95, 0.95, f"Separation Degree: {sep_score:.3f}", transform=ax1.transAxes, ha="right", va="top",
             bbox=dict(facecolor="white", alpha=0.8, edgecolor="gray"))
    ax1.axis("equal")
    for spine in ax1.spines.values():
        spine.set_visible(False)
    r0, i0 = params[0][0], params[1][0]
    r1, i1 = params[0][1], params[1][1]
    a0, b0 = params[0][2], params[1][2]
    a1, b1 = params[0][3], params[1][3]
    phi0 = phi + params[0][6]
    phi1 = phi + params[1][6]
    c0 = (r0 + 1j * i0) * np.exp(1j * phi)
    c1 = (r1 + 1j * i1) * np.exp(1j * phi)
    plotEllipse(c0, 2 * a0, 2 * b0, phi0, ax1)
    plotEllipse(c1, 2 * a1, 2 * b1, phi1, ax1)
    im0, im1 = idle
    joined = np.hstack([np.asarray(im0), np.asarray(im1)])
    lim = (np.min(joined), np.max(joined))
    t = (np.linspace(lim[0], lim[1], 3) + 1j * thr) * np.exp(-1j * phi)
    ax1.plot(t.imag, t.real, "k--")
    ax1.plot(c0.real, c0.imag, "o", color="C3")
    ax1.plot(c1.real, c1.imag, "o", color="C4")
    ax1.axis("off")


def _distribution_panel(ax2, signal, cdf, thr):
    re0, re1 = signal
    re0 = np.asarray(re0)
    re1 = np.asarray(re1)
    x, a, b, c = cdf
    x = np.asarray(x)
    joined = np.hstack([re0, re1])
    xrange = (np.min(joined), np.max(joined))
    ax2.hist(re0, bins=100, density=True, range=xrange, alpha=0.5)
    ax2.hist(re1, bins=100, density=True, range=xrange, alpha=0.5)
    mu1_y, std1_y = _normal_fit(re0)
    mu2_y, std2_y = _normal_fit(re1)
    y_range = np.linspace(xrange[0], xrange[1], 100)
    ax2.plot(y_range, _normal_pdf(y_range, mu1_y, std1_y), "b-", linewidth=2)
    ax2.plot(y_range, _normal_pdf(y_range, mu2_y, std2_y), "r-", linewidth=2)
    ax3 = ax2.twinx()
    ax3.plot(x, a, "--", lw=1, color="C0")
    ax3.plot(x, b, "--", lw=1, color="C1")
    ax3.plot(x, c, "k--", alpha=0.5, lw=1)
    ax3.set_ylim(0, 1.1)
    ax3.vlines(thr, 0, 1.1, "k", alpha=0.5)
    ax3.set_ylabel("Probability")
    ax2.axis("off")


def plot_results(s0_list, s1_list, sep_score_list, threshold_list, phi_list, signal_list, idle_list,
                 center_list, params_list, std_list, cdf_list):
    n = len(s0_list)
    nums = 2 * n
    row = nums // 6 + (1 if nums % 6 else 0)
    col = 6
    fig = plt.figure(figsize=(20, 20))
    for i in range(n):
        ax1 = fig.add_subplot(row, col, 2 * i + 1)
        _cloud_panel(ax1, s0_list[i], s1_list[i], sep_score_list[i], threshold_list[i], phi_list[i],
                     idle_list[i], params_list[i])
        ax2 = fig.add_subplot(row, col, 2 * i + 2)
        _distribution_panel(ax2, signal_list[i], cdf_list[i], threshold_list[i])
    plt.tight_layout()
    return fig

"""DRAG results per qubit: the measured curves and the crossings of their fits, static or interactive."""
import matplotlib.pyplot as plt
from matplotlib.figure import Figure


def plot_results(x_list, y0_list, y1_list, x_pred_list, y0_pred_list, y1_pred_list, intersections_list,
                 intersections_confs_list, file_save=None) -> Figure:
    n = len(x_list)
    cols = 3
    rows = n // cols + (1 if n % cols else 0)
    fig, axes = plt.subplots(rows, cols, figsize=(20, 10 * rows))
    axes = axes.flatten()
    for k in range(n):
        x, y0, y1 = x_list[k], y0_list[k], y1_list[k]
        x_pred, y0_pred, y1_pred = x_pred_list[k], y0_pred_list[k], y1_pred_list[k]
        intersections, confs = intersections_list[k], intersections_confs_list[k]
        ax = axes[k]
        ax.plot(x, y0, color="green", label="Data", linestyle="-", marker="o", markersize=4, alpha=0.7)
        ax.plot(x, y1, color="blue", label="Data", linestyle="-", marker="o", markersize=4, alpha=0.7)
        if len(intersections) > 0:
            ax.scatter([p[0] for p in intersections], [p[1] for p in intersections], color="green", s=100,
                       zorder=5, marker="o", edgecolors="black", linewidth=1,
                       label=f"Intersections ({len(intersections)} points)")
        for i, (x_i, y_i) in enumerate(intersections):
            ax.annotate(f"({x_i:.2f}, {y_i:.2f}),conf:{confs[i]:.2f}", (x_i, y_i), xytext=(10, 10),
                        textcoords="offset points",
                        bbox=dict(boxstyle="round,pad=0.3", facecolor="yellow", alpha=0.7),
                        arrowprops=dict(arrowstyle="->", connectionstyle="arc3,rad=0"))
    for ax in axes[n:]:
        fig.delaxes(ax)
    plt.tight_layout()
    return fig


def plot_results_ply(x_list, y0_list, y1_list, x_pred_list, y0_pred_list, y1_pred_list, intersections_list,
                     intersections_confs_list, file_save=None):
    import plotly.graph_objects as go
    from plotly.subplots import make_subplots

    n = len(x_list)
    cols = 2
    rows = n // cols + (1 if n % cols else 0)
    fig = make_subplots(rows=rows, cols=cols, subplot_titles=[f"Dataset {k + 1}" for k in range(n)],
                        vertical_spacing=0.01, horizontal_spacing=0.01)
    for k in range(n):
        x, y0, y1 = x_list[k], y0_list[k], y1_list[k]
        x_pred, y0_pred, y1_pred = x_pred_list[k], y0_pred_list[k], y1_pred_list[k]
        intersections, confs = intersections_list[k], intersections_confs_list[k]
        row, col = k // cols + 1, k % cols + 1
        m = k + 1
        fig.add_trace(go.Scatter(x=x, y=y0, mode="markers", marker=dict(color="green", size=6, opacity=0.7),
                                 name=f"Data Y0 #{m}", showlegend=False), row=row, col=col)
        fig.add_trace(go.Scatter(x=x, y=y1, mode="markers", marker=dict(color="blue", size=6, opacity=0.7),
                                 name=f"Data Y1 #{m}", showlegend=False), row=row, col=col)
        fig.add_trace(go.Scatter(x=x_pred, y=y0_pred, mode="lines", line=dict(color="red", width=2),
                                 name=f"Fit Y0 #{m}", showlegend=False), row=row, col=col)
        fig.add_trace(go.Scatter(x=x_pred, y=y1_pred, mode="lines", line=dict(color="orange", width=2),
                                 name=f"Fit Y1 #{m}", showlegend=False), row=row, col=col)
        if len(intersections) > 0:
            texts = []
            for (_x_i, _y_i), conf in zip(intersections, confs):
                texts.append(f"Conf: {conf:.2f}")
            fig.add_trace(go.Scatter(
                x=[p[0] for p in intersections], y=[p[1] for p in intersections], mode="markers+text",
                marker=dict(color="purple", size=12, symbol="circle", line=dict(color="black", width=2)),
                text=texts, textposition="top center", textfont=dict(size=12, color="black"),
                hovertemplate="%{text}<extra></extra>", name=f"Intersections #{m}", showlegend=False),
                row=row, col=col)
    fig.update_layout(height=300 * rows, showlegend=False, hovermode="closest", font=dict(size=12))
    for r in range(1, rows + 1):
        for c in range(1, cols + 1):
            fig.update_xaxes(title_text="X Values", row=r, col=c)
            fig.update_yaxes(title_text="Y Values", row=r, col=c)
    fig.show()
    if file_save:
        fig.write_html(file_save)
    return fig

"""Power-sweep maps with their key points, one panel per item, in one figure."""
import matplotlib.pyplot as plt


def plot_results(items):
    """合并所有item的ax1图像到一张图中（多行多列布局）

    参数:
        items: 包含多个item的列表，每个item应包含'x', 'y', 'value', 'keypoints', 'q_name'键

    返回:
        fig: 合并后的matplotlib figure对象
    """
    n = len(items)
    if n == 0:
        raise ValueError("没有可合并的item数据")
    rows = (n + 4 - 1) // 4
    cols = min(n, 4)
    fig, axes = plt.subplots(rows, cols, figsize=(6 * cols, 6 * rows))
    axes = axes.flatten() if rows * cols > 1 else [axes]
    for i, item in enumerate(items):
        ax = axes[i]
        x, y, value, keypoints, q_name = (
            item["x"], item["y"], item["value"], item["keypoints"], item["q_name"])
        mesh = ax.pcolormesh(x, y, value, cmap="viridis")
        fig.colorbar(mesh, ax=ax)
        if len(keypoints) > 0:
            ordered = sorted(keypoints, key=lambda kp: (-kp[1], kp[0]))
            kp_x = [kp[0] for kp in ordered]
            kp_y = [kp[1] for kp in ordered]
            ax.scatter(kp_x, kp_y, color="red", s=50, marker="*", label="Key Points")
            ax.plot(kp_x, kp_y, "r--", linewidth=2)
            ax.legend()
        ax.set_title("Qubit " + str(q_name) + " - Original Image")
        ax.set_xlabel("X")
        ax.set_ylabel("Y")
    for i in range(n, rows * cols):
        axes[i].axis("off")
    plt.tight_layout()
    return fig

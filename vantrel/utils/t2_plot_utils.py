"""T2 fits of one record as a grid of panels."""
import matplotlib.pyplot as plt  # noqa: F401  (the figures live in pyplot's registry)
import numpy as np  # noqa: F401

from ._coherence_draw import draw


def plot_results(x_list, amp_list, q_names, params_list, x_dense_list, fit_data_dense_list, fit_data_list, r2_list):
    """Returns the figure (neither shown, saved nor closed): per qubit the
    data, the dense fit and a box with the parameters A, B, T1, T2, w, phi and R²."""
    return draw(("A", "B", "T1", "T2", "w", "phi"), x_list, amp_list, q_names, params_list, x_dense_list, fit_data_dense_list,
                fit_data_list, r2_list)

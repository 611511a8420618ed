import os

# Plots render to files in tests; nothing may open a window or block.
os.environ.setdefault("MPLBACKEND", "Agg")

from .base.cos_fit import get_freq_range_from_cycles
from .base.cos_fit import CosinRegressionGrid

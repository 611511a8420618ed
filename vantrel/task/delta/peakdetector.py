"""Common-peak detector of the delta task, over this package's cosine fitter."""
from vantrel.task._common_peak import define_peak_detector

from .optimize import Cos_Fit

PeakDetector = define_peak_detector(Cos_Fit, __name__)

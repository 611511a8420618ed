from vantrel.task._coherence_steps import rabi_fit_class

from .optimize import Rabi_Fit

RabiFit = rabi_fit_class(Rabi_Fit, __name__)

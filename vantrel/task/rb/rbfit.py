from vantrel.task import _coherence_steps as steps

from .optimize import RB_Fit


class RBFit:
    """Randomized-benchmarking decay fit of every qubit of a record: [A, B, p]."""

    _model = RB_Fit

    def __init__(self):
        self.fitter = RB_Fit()

    preprocess = steps.preprocess_rb
    fit_single_rb = steps.fit_rb
    run = steps.fitter_run("fit_single_rb")

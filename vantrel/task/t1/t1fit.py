from vantrel.task import _coherence_steps as steps

from .optimize import T1_Fit


class T1Fit:
    """Exponential-decay fit of every qubit of a record: [A, T1, B]."""

    _model = T1_Fit
    _variant = "clip_only"

    def __init__(self):
        self.fitter = T1_Fit()

    preprocess = steps.preprocess_raw
    fit_single_t1 = steps.fit_t1
    run = steps.fitter_run("fit_single_t1")

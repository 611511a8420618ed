from vantrel.task import BaseAnalysis
from vantrel.task import _coherence_steps as steps

from .t2fit import T2Fit


class T2FitPipeline(BaseAnalysis):
    """T2 fit per qubit: params [A, B, T1, T2, w, phi]."""

    def __init__(self):
        super().__init__()
        self.fitter = T2Fit(funcname="gauss", envelopemethod="hilbert")

    preprocess = steps.pipeline_preprocess
    run = steps.pipeline_run

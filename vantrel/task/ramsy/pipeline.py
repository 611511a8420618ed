from vantrel.task import BaseAnalysis
from vantrel.task import _coherence_steps as steps

from .rabifit import RabiFit


class RamsyFitPipeline(BaseAnalysis):
    """Damped-cosine fit per qubit of a Ramsey scan: params [A, B, T1, w, phi]."""

    def __init__(self):
        super().__init__()
        self.fitter = RabiFit()

    preprocess = steps.pipeline_preprocess
    run = steps.pipeline_run

from vantrel.task import BaseAnalysis
from vantrel.task import _coherence_steps as steps

from .rbfit import RBFit


class RBFitPipeline(BaseAnalysis):
    """Randomized-benchmarking fit per qubit: params [A, B, p]."""

    def __init__(self, fit_type="rb"):
        super().__init__()
        self.fitter = RBFit()

    preprocess = steps.pipeline_preprocess
    run = steps.pipeline_run

from pathlib import Path

from vantrel.task import BaseAnalysis
from vantrel.task import _coherence_steps as steps

from .t1fit import T1Fit

# A two-qubit T1 record (delays in ns) shipped with the service.
SAMPLE = Path(__file__).resolve().parents[3] / "vantrel_serving" / "samples" / "t1fit.npy"


class T1FitPipeline(BaseAnalysis):
    """Energy-relaxation fit per qubit: params [A, T1, B]."""

    def __init__(self):
        super().__init__()
        self.fitter = T1Fit()

    preprocess = steps.pipeline_preprocess
    run = steps.pipeline_run


if __name__ == "__main__":
    pipeline = T1FitPipeline()
    print(pipeline.debug(file_list=[str(SAMPLE)], params={"curve_type": "auto"}, device="cuda"))

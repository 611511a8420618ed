from vantrel import _core
from vantrel.task import _coherence_steps as steps

from .optimize import T2_Fit


class T2Fit:
    """Gaussian-damped cosine fit of every qubit of a record:
    [A, B, T1, T2, w, phi]."""

    _model = T2_Fit
    _variant = "hardened"

    # The T2 start estimate needs the four-parameter "gauss" envelope model;
    # any other form cannot fit.
    def __init__(self, funcname="gauss", envelopemethod="hilbert"):
        self.fitter = T2_Fit(funcname=funcname, envelopemethod=envelopemethod)

    preprocess = steps.preprocess_clipped
    fit_single_t2 = steps.oscillation_fit("fitT2", _core.coherence.fit_t2_qubit)
    run = steps.fitter_run("fit_single_t2")

"""The fitters' library variants and constructors, and fits served through
replaced model methods."""
import numpy as np
import pytest

from tests.coherence.reference import guess_t1 as reference_guess_t1
from tests.fixtures.coherence import damped_cosine, t1_scan, t2_scan
from vantrel.task.rabi import optimize as rabi_optimize
from vantrel.task.rabi.rabifit import RabiFit
from vantrel.task.ramsy import optimize as ramsy_optimize
from vantrel.task.ramsy.rabifit import RabiFit as RamseyFit
from vantrel.task.rb import optimize as rb_optimize
from vantrel.task.t1 import optimize as t1_optimize
from vantrel.task.t1.t1fit import T1Fit
from vantrel.task.t2.t2fit import T2Fit


@pytest.mark.parametrize("module", [t1_optimize, rb_optimize])
@pytest.mark.parametrize("x, y", [
    t1_scan(20_000.0, noise=0.02, seed=5)[:2],
    (np.linspace(0, 100, 13), 2.0 * np.exp(-np.linspace(0, 100, 13) / 30)),   # 13 samples, max 2
    (np.linspace(0, 100, 40), 1 - np.exp(-np.linspace(0, 100, 40) / 30)),     # rising
    (np.linspace(0, 100, 40), np.full(40, 0.4)),                              # constant
])
def test_clip_only_t1_estimate(module, x, y):
    got = module.T1_Fit().guessT1(x, y)
    np.testing.assert_allclose(got, reference_guess_t1(x, y), rtol=1e-8)
    assert got[1] > 0
    if np.ptp(y) == 0:
        assert got[:2] == [0.4, 99000.0] and got[2] == pytest.approx(1.0)


def test_clip_only_helpers():
    rtr = t1_optimize.RowToRipe()
    np.testing.assert_array_equal(rtr.safe_log_data(np.array([0, -1, 2.5])), [1e-10, 1e-10, 2.5])
    np.testing.assert_array_equal(rtr.safe_log_data(np.array([0, -1, 2.5]), epsilon=0.5), [0.5, 0.5, 2.5])
    with pytest.raises(ValueError):
        t1_optimize.T1_Fit().guessT1(np.arange(12.0), np.exp(-np.arange(12.0)))
    # the estimate's limit: |1/slope| equal to the limit is replaced
    x = np.linspace(0, 100, 30)
    t1_est = t1_optimize.T1_Fit().guessT1(x, np.exp(-x / 30))[1]
    assert t1_optimize.T1_Fit(T1_limt=t1_est).guessT1(x, np.exp(-x / 30))[1] == 0.99 * t1_est
    assert t1_optimize.T1_Fit(T1_limt=t1_est * (1 + 1e-12)).guessT1(x, np.exp(-x / 30))[1] == t1_est


def test_each_package_carries_its_own_library():
    assert rabi_optimize.Rabi_Fit is not ramsy_optimize.Rabi_Fit
    assert type(RabiFit().fitter) is rabi_optimize.Rabi_Fit and type(RamseyFit().fitter) is ramsy_optimize.Rabi_Fit
    assert type(T1Fit().fitter) is t1_optimize.T1_Fit
    assert not hasattr(t1_optimize, "RB_Fit") and list(vars(rb_optimize))[-1] == "RB_Fit"


def test_constructors():
    rabi = RabiFit()
    assert (rabi.fitter.funcname, rabi.fitter.envelopemethod, rabi.fitter.T1, rabi.fitter.phi) == \
           (None, "hilbert", 20000, np.pi / 2)
    x, y, _ = damped_cosine(n=41)
    with pytest.raises(ValueError):  # the damped-cosine estimate takes three envelope parameters
        RabiFit(funcname="gauss").fit_single_rabi(x, y)
    t2 = T2Fit()
    assert (t2.fitter.funcname, t2.fitter.envelopemethod, t2.fitter.T1, t2.fitter.phi) == ("gauss", "hilbert", 35000, 0)
    x, y, truth = t2_scan()
    rec = t2.fit_single_t2(x, y)
    assert rec["params"][3] == pytest.approx(truth[3], rel=0.05) and rec["r2"] > 0.99
    with pytest.raises(ValueError):
        T2Fit(funcname=None).fit_single_t2(x, y)


@pytest.mark.parametrize("fitter, method, scan, name", [
    (RabiFit, "func_Rabi", damped_cosine(0.003, n=61), "fit_single_rabi"),
    (T2Fit, "func_T2", t2_scan(n=61), "fit_single_t2"),
    (T1Fit, "func", t1_scan(n=61), "fit_single_t1"),
])
def test_replaced_model_is_used(fitter, method, scan, name):
    """A fitter whose model method is replaced fits and scores with it."""
    x, y, truth = scan
    f = fitter()
    calls = []
    original = getattr(f.fitter, method)

    def traced(t, p):
        calls.append(len(np.atleast_1d(t)))
        return original(t, p)

    setattr(f.fitter, method, traced)
    rec = getattr(f, name)(x, y)
    assert 200 in calls and len(x) in calls  # dense curve and R² went through it
    assert rec["r2"] > 0.99 and len(rec["x_dense"]) == 200
    reference = getattr(fitter(), name)(x, y)
    assert rec["r2"] == pytest.approx(reference["r2"], abs=0.01)

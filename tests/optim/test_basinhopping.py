import numpy as np
import pytest
from scipy.optimize import basinhopping as scipy_bh

from vantrel._core.optim import basinhopping

from .conftest import Box, decay_sse, rastrigin


def _reference(fun, x0, seed, args=(), **kwargs):
    return scipy_bh(
        fun,
        x0,
        minimizer_kwargs={"method": "Nelder-Mead", "args": args},
        seed=np.random.RandomState(seed),
        **kwargs,
    )


def _assert_lockstep(ours, ref):
    # Same random draws in the same order and identical local searches: the
    # runs agree on every hop, so the outcomes are equal, not merely close.
    np.testing.assert_allclose(ours["x"], ref.x, rtol=1e-12)
    assert ours["fun"] == pytest.approx(ref.fun, rel=1e-12)
    assert ours["nfev"] == ref.nfev
    assert ours["nit"] == ref.nit
    assert ours["minimization_failures"] == ref.minimization_failures
    assert ours["message"] == ref.message
    assert ours["success"] == ref.success


@pytest.mark.parametrize(
    "kwargs",
    [
        {"niter": 25},
        # a short interval so the step size is adapted several times
        {"niter": 30, "interval": 4, "stepsize": 1.5},
        {"niter": 20, "T": 0.3, "target_accept_rate": 0.3, "stepwise_factor": 0.7, "interval": 5},
        {"niter": 60, "niter_success": 3},
    ],
)
@pytest.mark.parametrize("seed", [0, 5, 2024])
def test_lockstep_with_scipy_on_rastrigin(kwargs, seed):
    x0 = [2.3, -1.7]
    ours = basinhopping(rastrigin, x0, seed=seed, **kwargs)
    ref = _reference(rastrigin, x0, seed, **kwargs)
    _assert_lockstep(ours, ref)


@pytest.mark.parametrize("seed", [1, 3])
def test_lockstep_with_accept_box_on_decay_fit(decay_trace, seed):
    t, y = decay_trace
    # The fits' convention: start estimate, box accept test, fixed hop count.
    p0 = [0.8, 20000.0, 0.0]
    xmin, xmax = [0.5, 0.0, -0.2], [1.1, 100000.0, 0.2]
    ours = basinhopping(decay_sse, p0, args=(t, y), niter=15, accept_test=Box(xmin, xmax), seed=seed)
    ref = _reference(decay_sse, p0, seed, args=(t, y), niter=15, accept_test=Box(xmin, xmax))
    _assert_lockstep(ours, ref)
    np.testing.assert_allclose(ours["x"], [0.9, 30000.0, 0.05], rtol=0.1, atol=0.02)

    fast = basinhopping(decay_sse, p0, args=(t, y), niter=15, xmin=xmin, xmax=xmax, seed=seed)
    np.testing.assert_array_equal(fast["x"], ours["x"])


def test_rejecting_box_keeps_first_minimum():
    # Every hop is rejected; the unjudged first minimisation is the answer.
    ours = basinhopping(rastrigin, [0.9, 0.1], niter=10, xmin=[50.0], xmax=[60.0], seed=4)
    ref = _reference(rastrigin, [0.9, 0.1], 4, niter=10, accept_test=Box([50.0], [60.0]))
    _assert_lockstep(ours, ref)
    np.testing.assert_allclose(ours["x"], ours["lowest_optimization_result"]["x"])


def test_unseeded_runs_draw_fresh_seeds():
    runs = [basinhopping(rastrigin, [2.3, -1.7], niter=3)["nfev"] for _ in range(6)]
    assert len(set(runs)) > 1


def test_accept_test_sees_the_keywords_scipy_passes():
    seen = {"ours": [], "ref": []}

    def recorder(key):
        def test(**kw):
            seen[key].append((sorted(kw), kw["f_new"], kw["f_old"], tuple(kw["x_old"])))
            return kw["f_new"] < kw["f_old"] + 1.0

        return test

    ours = basinhopping(rastrigin, [2.3, -1.7], niter=8, accept_test=recorder("ours"), seed=9)
    ref = _reference(rastrigin, [2.3, -1.7], 9, niter=8, accept_test=recorder("ref"))
    _assert_lockstep(ours, ref)
    assert seen["ours"] == seen["ref"]
    assert seen["ours"][0][0] == ["f_new", "f_old", "x_new", "x_old"]


def test_accept_test_must_answer():
    with pytest.raises(ValueError, match="accept_tests must return True, False"):
        basinhopping(rastrigin, [1.0, 1.0], niter=2, accept_test=lambda **kw: None, seed=0)
    with pytest.raises(KeyError):
        basinhopping(rastrigin, [1.0, 1.0], niter=2, accept_test=lambda **kw: kw["missing"], seed=0)

"""Each coherence task on multi-qubit records of known physics, with and
without noise. The basin-hopping fits draw fresh random steps, so only the
physics is asserted: parameters within tolerance, R² near 1."""
import numpy as np
import pytest

from tests.fixtures.coherence import damped_cosine, rb_scan, record, t1_scan, t2_scan, wrapped
from vantrel.task.rabi import RabiFitPipeline
from vantrel.task.ramsy import RamsyFitPipeline
from vantrel.task.rb import RBFitPipeline
from vantrel.task.t1 import T1FitPipeline
from vantrel.task.t2 import T2FitPipeline

KEYS = ["params_list", "fit_data_list", "r2_list", "x_dense_list", "fit_data_dense_list"]

# (pipeline, scans, entry builder, checked parameter indices with relative
# tolerances, number of fit_data values per sample)
T1_SCANS = [t1_scan(t1, noise=noise, seed=i) for i, (t1, noise) in
            enumerate([(10_000.0, 0), (30_000.0, 0.01), (50_000.0, 0.02)])]
RAMSEY_SCANS = [damped_cosine(w, noise=noise, seed=i) for i, (w, noise) in
                enumerate([(0.001, 0), (0.003, 0.02), (0.005, 0.02)])]
RABI_SCANS = [damped_cosine(w, decay=20_000.0, phi=np.pi, span=1_000.0, noise=noise, seed=i)
              for i, (w, noise) in enumerate([(0.004, 0), (0.008, 0.01)])]
T2_SCANS = [t2_scan(w, t2, noise=noise, seed=i) for i, (w, t2, noise) in
            enumerate([(0.002, 1_500.0, 0), (0.004, 1_000.0, 0.01)])]
RB_SCANS = [rb_scan(p, noise=noise, seed=i) for i, (p, noise) in
            enumerate([(0.95, 0), (0.99, 0.005), (0.999, 0.002)])]

CASES = {
    "t1": (T1FitPipeline, T1_SCANS, lambda x, y: [x, y], {0: 0.03, 1: 0.05}, 1),
    "ramsy": (RamsyFitPipeline, RAMSEY_SCANS, lambda x, y: [x, y], {0: 0.05, 1: 0.02, 2: 0.15, 3: 0.01}, 2),
    "rabi": (RabiFitPipeline, RABI_SCANS, lambda x, y: (x, y), {0: 0.05, 1: 0.02, 3: 0.01}, 2),
    "t2": (T2FitPipeline, T2_SCANS, lambda x, y: [x, y], {0: 0.05, 1: 0.02, 3: 0.05, 4: 0.01}, 2),
    "rb": (RBFitPipeline, RB_SCANS, lambda x, y: [x, np.vstack([y, y[::-1]])], {2: 0.002}, 1),
}


@pytest.mark.parametrize("task", sorted(CASES))
def test_fits_recover_the_physics(task):
    pipeline, scans, entry, tolerances, per_sample = CASES[task]
    result = pipeline().run(wrapped(record([entry(x, y) for x, y, _ in scans])))
    assert list(result) == KEYS
    assert all(len(v) == len(scans) for v in result.values())
    for i, (x, y, truth) in enumerate(scans):
        params = result["params_list"][i]
        assert len(params) == len(truth) and all(type(v) is float for v in params)
        for k, tol in tolerances.items():
            assert params[k] == pytest.approx(truth[k], rel=tol, abs=1e-3), (task, i, k, params)
        assert 0.95 < result["r2_list"][i] <= 1.0
        assert len(result["fit_data_list"][i]) == per_sample * len(x)
        assert len(result["x_dense_list"][i]) == len(result["fit_data_dense_list"][i]) == 200
        assert result["x_dense_list"][i][0] == x.min() and result["x_dense_list"][i][-1] == x.max()


def test_rabi_and_ramsey_fit_alike():
    x, y, truth = damped_cosine(0.003, noise=0.01)
    data = record([[x, y]])
    rabi, ramsey = RabiFitPipeline().run(data), RamsyFitPipeline().run(data)
    assert [len(v[0]) if isinstance(v[0], list) else 1 for v in rabi.values()] == \
           [len(v[0]) if isinstance(v[0], list) else 1 for v in ramsey.values()]
    np.testing.assert_allclose(rabi["params_list"][0], ramsey["params_list"][0], rtol=0.05, atol=0.01)


@pytest.mark.parametrize("pipeline, scan", [(T1FitPipeline, t1_scan()), (RBFitPipeline, rb_scan())])
def test_model_at_the_samples_follows_their_order(pipeline, scan):
    """fit_data is the model at x as uploaded; the dense axis still ascends."""
    x, y, _ = scan
    order = np.random.default_rng(4).permutation(len(x))
    ys = y[order] if pipeline is T1FitPipeline else y[order][None]
    result = pipeline().run(record([[x[order], ys]]))
    fit = np.array(result["fit_data_list"][0])
    assert np.all(np.diff(fit[np.argsort(x[order])]) < 0)  # decays along the sorted axis
    np.testing.assert_allclose(fit, y[order], atol=1e-3)
    dense = result["x_dense_list"][0]
    assert dense == sorted(dense) and dense[0] == x.min() and dense[-1] == x.max()

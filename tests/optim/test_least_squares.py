import numpy as np
import pytest
from scipy.optimize import least_squares as scipy_ls

from vantrel._core.optim import least_squares

INF = np.inf


def rosen_res(p):
    return np.array([10 * (p[1] - p[0] ** 2), 1 - p[0]])


def decay_res(p, t, y):
    return p[0] * np.exp(-t / p[1]) + p[2] - y


def damped_cosine_res(p, t, y):
    A, B, T, W, phi = p
    return A * np.exp(-t / T) * np.cos(2 * np.pi * W * t + phi) + B - y


def rb_res(p, x, y):
    return p[0] * p[2] ** x + p[1] - y


def cos_res(p, x, y):
    return p[0] * np.cos(2 * np.pi * p[2] * x + p[3]) + p[1] - y


def _compare(ours, ref):
    np.testing.assert_allclose(ours["x"], ref.x, rtol=1e-6, atol=1e-12)
    assert ours["success"] == ref.success
    assert ours["status"] == ref.status
    assert ours["message"] == ref.message
    assert ours["cost"] == pytest.approx(ref.cost, rel=1e-6, abs=1e-20)
    np.testing.assert_allclose(ours["fun"], ref.fun, rtol=1e-5, atol=max(1e-6 * np.max(np.abs(ref.fun)), 1e-12))
    np.testing.assert_array_equal(ours["active_mask"], ref.active_mask)


@pytest.fixture(scope="module")
def traces():
    rs = np.random.RandomState(3)
    t = np.linspace(0, 80000, 50)
    decay = 0.85 * np.exp(-t / 25000.0) + 0.08 + rs.normal(0, 0.01, t.size)
    x = np.linspace(0, 1, 61)  # volts
    cos = 0.4 * np.cos(2 * np.pi * 2.3 * x + 0.6) + 0.5 + rs.normal(0, 0.02, x.size)
    n = np.arange(1, 200, 8).astype(float)  # Clifford lengths
    rb = 0.45 * 0.985**n + 0.5 + rs.normal(0, 0.005, n.size)
    return {"decay": (t, decay), "cos": (x, cos), "rb": (n, rb)}


CASES = [
    # name, residual, data key, start, least-squares keywords
    ("rosen", rosen_res, None, [-1.2, 1.0], {}),
    ("rosen-bounded", rosen_res, None, [-1.2, 1.0], {"bounds": ([-2.0, -2.0], [0.5, 2.0])}),
    ("decay", decay_res, "decay", [1.0, 10000.0, 0.0], {}),
    ("decay-bounded", decay_res, "decay", [1.0, 10000.0, 0.0], {"bounds": ([0.95, 0, 0], [1.1, 1e5, 0.05])}),
    ("cos", cos_res, "cos", [0.3, 0.4, 2.2, 0.3], {}),
    ("rb", rb_res, "rb", [0.4, 0.45, 0.98], {"bounds": ([0, -INF, 0], [INF, INF, 1.1]), "ftol": 1e-10, "xtol": 1e-10}),
    # a start on the lower bound is moved just inside it first
    ("rb-on-bound", rb_res, "rb", [0.0, 0.5, 0.98], {"bounds": ([0, -INF, 0], [INF, INF, 1.1])}),
    ("rb-scalar-bounds", rb_res, "rb", [0.4, 0.45, 0.98], {"bounds": (-1.0, 2.0)}),
    ("decay-max-nfev", decay_res, "decay", [1.0, 10000.0, 0.0], {"max_nfev": 4}),
    ("decay-gtol-only", decay_res, "decay", [1.0, 10000.0, 0.0], {"ftol": None, "xtol": None, "gtol": 1e-6}),
]


@pytest.mark.parametrize("name,fun,key,x0,kwargs", CASES, ids=[c[0] for c in CASES])
def test_matches_scipy(traces, name, fun, key, x0, kwargs):
    args = () if key is None else traces[key]
    ours_kwargs = {k: (0.0 if v is None else v) for k, v in kwargs.items()}
    ours = least_squares(fun, x0, args=args, **ours_kwargs)
    ref = scipy_ls(fun, x0, args=args, **kwargs)
    _compare(ours, ref)
    assert ours["nfev"] == ref.nfev


def test_damped_cosine_with_and_without_bounds():
    rs = np.random.RandomState(8)
    t = np.linspace(0, 4000, 120)  # ns
    truth = np.array([0.45, 0.5, 1500.0, 0.0021, 0.4])
    y = damped_cosine_res(truth, t, np.zeros_like(t)) + rs.normal(0, 0.01, t.size)
    x0 = np.array([0.4, 0.45, 1200.0, 0.0020, 0.3])
    for bounds in (None, ([0, 0, 100, 0, -np.pi], [1, 1, 1e5, 0.01, np.pi])):
        kw = {} if bounds is None else {"bounds": bounds}
        ours = least_squares(damped_cosine_res, x0, args=(t, y), **kw)
        ref = scipy_ls(damped_cosine_res, x0, args=(t, y), **kw)
        _compare(ours, ref)
        np.testing.assert_allclose(ours["x"], truth, rtol=0.05)


@pytest.mark.parametrize(
    "x0,kwargs,message",
    [
        ([2.0, 1.0], {"bounds": ([0, 0], [1, 1])}, "Initial guess is outside of provided bounds"),
        ([0.5, 0.5], {"bounds": ([0, 1], [1, 1])}, "Each lower bound must be strictly less"),
        ([0.5, 0.5], {"bounds": ([0, 0, 0], [1, 1, 1])}, "Inconsistent shapes between bounds"),
        ([0.5, 0.5], {"max_nfev": 0}, "`max_nfev` must be None or positive integer."),
        ([0.5, 0.5], {"ftol": 0.0, "xtol": 0.0, "gtol": 0.0}, "At least one of the tolerances"),
        ([1e200, 0.5], {}, "Residuals are not finite in the initial point."),  # p0**2 overflows
    ],
)
@pytest.mark.filterwarnings("ignore:Setting `")
@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_rejects_what_scipy_rejects(x0, kwargs, message):
    with pytest.raises(ValueError, match=message):
        least_squares(rosen_res, x0, **kwargs)
    with pytest.raises(ValueError, match=message):
        scipy_ls(rosen_res, x0, **kwargs)


def test_non_finite_trial_points_shrink_the_region():
    # log() is NaN for p < 0: a long first step lands there and is retried.
    def res(p):
        return np.array([np.log(p[0]) - 2.0, p[1] - 1.0])

    with np.errstate(invalid="ignore"):
        ours = least_squares(res, [0.05, 0.0])
        ref = scipy_ls(res, [0.05, 0.0])
    _compare(ours, ref)
    assert ours["x"][0] == pytest.approx(np.exp(2.0), rel=1e-7)


def test_never_evaluates_outside_the_open_box():
    # log(p) needs p > 0: a start on the bound and every Jacobian step must
    # stay strictly inside, as in SciPy.
    x = np.linspace(1, 5, 20)
    y = np.log(0.3) + 0.2 * x
    seen = []

    def res(p):
        seen.append(p[0])
        if p[0] <= 0:
            raise AssertionError("evaluated on or below the bound")
        return np.log(p[0]) + p[1] * x - y

    ours = least_squares(res, [0.0, 0.0], bounds=([0.0, -1.0], [1.0, 1.0]))
    ref = scipy_ls(res, [0.0, 0.0], bounds=([0.0, -1.0], [1.0, 1.0]))
    _compare(ours, ref)
    assert min(seen) > 0
    np.testing.assert_allclose(ours["x"], [0.3, 0.2], rtol=1e-7)

import warnings

import numpy as np
import pytest

from vantrel.fit import CosinRegressionGrid, get_freq_range_from_cycles

pytestmark = pytest.mark.core


def numpy_scan(x, y, grid):
    """The scan done the plain NumPy way: one lstsq per grid value."""
    best, chosen = np.inf, None
    for w in grid:
        X = np.column_stack([np.cos(w * x), np.sin(w * x), np.ones_like(x)])
        coef, res, _, _ = np.linalg.lstsq(X, y, rcond=None)
        rss = res[0] if res.size else np.sum((y - X @ coef) ** 2)
        if rss < best:
            best, chosen = rss, (coef, w)
    return best, chosen


@pytest.fixture
def sine():
    x = np.linspace(0, 10, 100)
    return x, 2.5 * np.sin(1.5 * x + 0.5) + 0.2


def test_linear_scan_recovers_sine(sine):
    x, y = sine
    model = CosinRegressionGrid(freq_min=0.5, freq_max=2.5, n_grid=21)
    loss = model.fit(x, y)
    assert loss < 1e-20
    np.testing.assert_allclose(model.coeffs, [2.5, 1.5, 0.5, 0.2], rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(model(x), y, atol=1e-10)
    assert model.freq_grid.shape == (21,)


def test_single_grid_value_is_reported(sine):
    x, y = sine
    model = CosinRegressionGrid(freq_min=0.5, freq_max=2.5, n_grid=1)
    model.fit(x, y)
    assert model.coeffs[1] == 0.5


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("n", [4, 7, 50])
def test_scan_matches_numpy_lstsq(seed, n):
    rng = np.random.default_rng(seed)
    x = np.sort(rng.uniform(-3, 8, n))
    y = 1.3 * np.cos(2.1 * x) - 0.4 * np.sin(2.1 * x) + 0.7 + rng.normal(0, 0.3, n)
    grid = np.linspace(0.0, 4.0, 301)  # includes w = 0, where the design is rank deficient
    model = CosinRegressionGrid(freq_min=0.0, freq_max=4.0, n_grid=301)
    loss = model.fit(x, y)
    rss, (coef, w) = numpy_scan(x, y, grid)
    assert model.coeffs[1] == w
    np.testing.assert_allclose(loss, rss / n, rtol=1e-8, atol=1e-20)
    a, b, c = coef
    np.testing.assert_allclose(model.coeffs[0], np.hypot(a, b), rtol=1e-8, atol=1e-12)
    np.testing.assert_allclose(model.coeffs[3], c, rtol=1e-8, atol=1e-12)


@pytest.mark.parametrize("n", [1, 2, 3])
def test_three_points_or_fewer_are_interpolated(n):
    # Every grid value fits exactly, so only rounding separates them: the
    # winner is arbitrary, but it must reproduce the points.
    x = np.array([0.3, 1.7, 2.2])[:n]
    y = np.array([1.0, -0.5, 2.0])[:n]
    model = CosinRegressionGrid(freq_min=0.1, freq_max=3.0, n_grid=50)
    assert model.fit(x, y) < 1e-20
    np.testing.assert_allclose(model(x), y, atol=1e-9)


def test_rank_deficient_grid_gives_minimum_norm_solution():
    # Integer x and w = pi make sin(w x) vanish and cos(w x) alternate; w = 0
    # makes the cosine column equal the constant one.
    x = np.arange(6.0)
    y = np.array([1.0, 2.0, 0.5, 3.0, 1.0, 2.5])
    model = CosinRegressionGrid(freq_min=0.0, freq_max=0.0, n_grid=1)
    loss = model.fit(x, y)
    X = np.column_stack([np.ones(6), np.zeros(6), np.ones(6)])
    coef = np.linalg.lstsq(X, y, rcond=None)[0]
    np.testing.assert_allclose(model.coeffs[3], coef[2], rtol=1e-12)
    np.testing.assert_allclose(model.coeffs[0], abs(coef[0]), rtol=1e-12)
    np.testing.assert_allclose(loss, np.mean((y - X @ coef) ** 2), rtol=1e-12)


def test_equal_rss_keeps_earlier_grid_value(sine):
    x, y = sine
    # w and -w span the same functions: equal RSS, the earlier value wins.
    up = CosinRegressionGrid(freq_min=-1.5, freq_max=1.5, n_grid=2)
    up.fit(x, y)
    assert up.coeffs[1] == -1.5
    down = CosinRegressionGrid(freq_min=1.5, freq_max=-1.5, n_grid=2)
    down.fit(x, y)
    assert down.coeffs[1] == 1.5


def test_prob_map_points():
    m = np.zeros((10, 8))
    m[2, 5] = 1
    m[7, 1] = 0.3
    seen = {}

    class Spy(CosinRegressionGrid):
        def _fit_linear_scan(self, x, y, n, M):
            seen["xy"] = (list(x), list(y), n, M)
            return super()._fit_linear_scan(x, y, n, M)

    Spy(n_grid=5).fit(prob_map=m)
    assert seen["xy"] == ([5.0, 1.0], [2.0, 7.0], 2, 5)


def test_empty_inputs_and_all_zero_map():
    model = CosinRegressionGrid(n_grid=5)
    assert model.fit(prob_map=np.zeros((3, 3))) == np.inf
    assert model.coeffs == [0, 0, 0, 0] and model.freq_grid is None
    np.testing.assert_array_equal(model(np.arange(3.0)), 0.0)
    odd = CosinRegressionGrid(method="nonsense")
    assert odd.fit(np.array([]), np.array([])) == np.inf


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"prob_map": np.ones((2, 2)), "x_data": np.ones(4)}, "Invalid input data, using prob_map or x_data and y_data."),
        ({}, "Invalid input data, using prob_map or x_data and y_data."),
        ({"x_data": np.ones(3), "y_data": np.ones(4)}, "x_data and y_data must have the same length."),
    ],
)
def test_input_errors(kwargs, message):
    with pytest.raises(ValueError) as err:
        CosinRegressionGrid().fit(**kwargs)
    assert str(err.value) == message


def test_map_with_both_sequences_fits_sequences(sine):
    x, y = sine
    model = CosinRegressionGrid(freq_min=0.5, freq_max=2.5, n_grid=21)
    model.fit(x, y, prob_map=np.zeros((2, 2)))
    assert model.coeffs[1] == pytest.approx(1.5)


def test_unknown_method_after_grid(sine):
    x, y = sine
    model = CosinRegressionGrid(n_grid=7, method="Linear_Scan")
    with pytest.raises(ValueError, match="^Unknown method: Linear_Scan$"):
        model.fit(x, y)
    assert model.freq_grid.shape == (7,)


def test_forward_before_fit():
    with pytest.raises(ValueError, match="^Model not fitted yet.$"):
        CosinRegressionGrid()(1.0)


def test_sin_fit_override_changes_forward(sine):
    class Shifted(CosinRegressionGrid):
        def sin_fit(self, x, A, freq, phi, offset):
            return super().sin_fit(x, A, freq, phi, offset) + 100

    x, y = sine
    model = Shifted(freq_min=0.5, freq_max=2.5, n_grid=21)
    model.fit(x, y)
    np.testing.assert_allclose(model(x), y + 100, atol=1e-9)


def test_integer_and_float32_inputs(sine):
    x, y = sine
    ref = CosinRegressionGrid(freq_min=0.5, freq_max=2.5, n_grid=21)
    ref.fit(x.astype(np.float32).astype(float), y.astype(np.float32).astype(float))
    model = CosinRegressionGrid(freq_min=0.5, freq_max=2.5, n_grid=21)
    model.fit(x.astype(np.float32), y.astype(np.float32))
    np.testing.assert_allclose(model.coeffs, ref.coeffs, rtol=1e-12)


def test_plain_lists_are_accepted():
    x = [float(v) for v in np.linspace(0, 10, 50)]
    y = [2.0 * np.sin(1.5 * v) for v in x]
    model = CosinRegressionGrid(freq_min=0.5, freq_max=2.5, n_grid=21)
    assert model.fit(x, y) < 1e-20
    np.testing.assert_allclose(model(np.asarray(x)), y, atol=1e-9)


def test_freq_range_from_cycles():
    x = np.linspace(0, 10, 11)
    lo, hi = get_freq_range_from_cycles(x, 1, 5)
    assert lo == pytest.approx(2 * np.pi / 10) and hi == pytest.approx(np.pi)
    with np.errstate(divide="ignore", invalid="ignore"):
        lo, hi = get_freq_range_from_cycles(np.ones(4), 0, 2)
    assert np.isnan(lo) and np.isinf(hi)


def numpy_group_lasso_objective(x, y, grid, lam, p, q, c):
    C = np.cos(np.outer(x, grid))
    S = np.sin(np.outer(x, grid))
    r = y - C @ p - S @ q - c
    return r @ r + lam * np.sum(np.hypot(p, q))


def conic_group_lasso(x, y, grid, lam):
    """The same problem through CVXPY and Clarabel: its status with default
    settings, and the better of that point and one solved to tight tolerances
    (objective recomputed from the variables), so the reference is not itself
    the looser of the two."""
    cp = pytest.importorskip("cvxpy")
    M = len(grid)
    C, S = np.cos(np.outer(x, grid)), np.sin(np.outer(x, grid))
    bc, bs, c = cp.Variable(M), cp.Variable(M), cp.Variable()
    obj = cp.sum_squares(y - C @ bc - S @ bs - c) + lam * cp.sum(cp.norm(cp.vstack([bc, bs]), 2, axis=0))
    prob = cp.Problem(cp.Minimize(obj))
    best = None
    for tight in (False, True):
        opts = dict(tol_gap_abs=1e-12, tol_gap_rel=1e-12, tol_feas=1e-12, tol_ktratio=1e-10) if tight else {}
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            prob.solve(solver=cp.CLARABEL, **opts)
        if not tight:
            status = prob.status
        if bc.value is None:
            continue
        value = numpy_group_lasso_objective(x, y, grid, lam, bc.value, bs.value, c.value)
        if best is None or value < best[0]:
            best = (value, np.hypot(bc.value, bs.value))
    return status, *best


def _points(kind, n, noise, seed=0):
    rng = np.random.default_rng(seed)
    x = np.linspace(0, 12, n)
    if kind == "few_x":  # x on four distinct values: many identical rows
        x = rng.integers(0, 4, n).astype(float)
    return x, 1.7 * np.sin(1.4 * x + 0.3) + 0.1 + noise * rng.normal(size=n)


# (kind, n, n_grid, lambda_, noise); the grid always runs from 0.5 to 2.5.
GROUP_LASSO_CASES = [
    ("plain", 150, 21, 0.05, 0.0),     # clean sine, small penalty
    ("plain", 150, 11, 1e-4, 0.0),     # almost no penalty
    ("plain", 150, 5, 0.001, 0.3),
    ("plain", 20, 5, 10.0, 0.3),       # heavy penalty on few points
    ("plain", 400, 1, 0.05, 0.3),      # a single group
    ("plain", 1000, 21, 0.1, 0.3),
    ("plain", 20, 60, 1e-4, 0.0),      # 2M + 1 far above n
    ("plain", 20, 200, 0.05, 0.3),
    ("plain", 20, 200, 0.01, 0.3),     # groups switch on late: long centring steps
    ("repeat", 40, 21, 0.05, 0.1),     # one grid value twice: identical columns
    ("few_x", 40, 21, 0.05, 0.1),
    ("plain", 60, 21, 1e4, 0.3),       # penalty above every correlation: all zero
    ("plain", 60, 160, 1e-4, 0.0),     # wide and clean: many groups barely nonzero
    ("plain", 35, 160, 5e-4, 0.0),
    ("repeat", 150, 200, 2e-4, 0.0),
    ("few_x", 400, 80, 1e-3, 0.0),
    ("plain", 2000, 21, 1e-4, 0.3),    # noise dominates a tiny penalty
]


@pytest.mark.parametrize("kind, n, M, lam, noise", GROUP_LASSO_CASES)
def test_group_lasso_matches_conic_solver(kind, n, M, lam, noise):
    x, y = _points(kind, n, noise)
    model = CosinRegressionGrid(freq_min=0.5, freq_max=2.5, n_grid=M, lambda_=lam, method="group_lasso")
    if kind == "repeat":
        grid = np.linspace(0.5, 2.5, M)
        grid[8] = grid[7]
        model.freq_grid = grid
        model._fit_group_lasso(x, y, n, M)  # the grid is set by hand; fit would rebuild it
        loss = np.mean((y - model(x)) ** 2)
    else:
        loss = model.fit(x, y)
        grid = model.freq_grid
    ref_status, ref_value, ref_amp = conic_group_lasso(x, y, grid, lam)
    assert ref_status == "optimal"

    from vantrel import _core
    sol = _core.fit.group_lasso(x, y, grid, lam)
    assert sol["status"] == "optimal"
    ours = numpy_group_lasso_objective(x, y, grid, lam, sol["beta_cos"], sol["beta_sin"], sol["offset"])
    assert abs(ours - ref_value) <= 1e-6 * abs(ref_value)

    top = np.sort(ref_amp)[::-1]
    if M == 1 or top[0] - top[1] > 1e-3 * max(top[0], 1e-9):
        assert model.coeffs[1] == grid[np.argmax(ref_amp)]
    assert loss == pytest.approx(np.mean((y - model(x)) ** 2))


def test_group_lasso_accepts_inaccurate_and_falls_back_on_failure(sine, monkeypatch):
    from vantrel import _core

    x, y = sine
    real = _core.fit.group_lasso
    for status, expect_fit in [("optimal_inaccurate", True), ("solver_error", False)]:
        sol = real(x, y, np.linspace(0.5, 2.5, 21), 0.05)
        sol["status"] = status
        monkeypatch.setattr(_core.fit, "group_lasso", lambda *a, sol=sol: sol)
        model = CosinRegressionGrid(freq_min=0.5, freq_max=2.5, n_grid=21, lambda_=0.05, method="group_lasso")
        loss = model.fit(x, y)
        if expect_fit:
            assert model.coeffs[1] == pytest.approx(1.5) and loss < 0.01
        else:
            assert model.coeffs == [0, 0, 0, 0] and loss == np.inf

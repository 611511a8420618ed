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


@pytest.mark.parametrize("seed, lam", [(0, 0.5), (1, 2.0), (2, 5.0), (3, 0.2)])
def test_group_lasso_matches_conic_solver(seed, lam):
    cp = pytest.importorskip("cvxpy")
    rng = np.random.default_rng(seed)
    x = np.linspace(0, 10, 60)
    y = 1.8 * np.sin(1.2 * x + 0.3) + 0.4 + rng.normal(0, 0.2, x.size)
    grid = np.linspace(0.5, 2.0, 16)
    model = CosinRegressionGrid(freq_min=0.5, freq_max=2.0, n_grid=16, lambda_=lam, method="group_lasso")
    loss = model.fit(x, y)

    C, S = np.cos(np.outer(x, grid)), np.sin(np.outer(x, grid))
    bc, bs, c = cp.Variable(16), cp.Variable(16), cp.Variable()
    res = y - C @ bc - S @ bs - c
    obj = cp.sum_squares(res) + lam * sum(cp.norm(cp.hstack([bc[j], bs[j]]), 2) for j in range(16))
    prob = cp.Problem(cp.Minimize(obj))
    prob.solve(solver=cp.CLARABEL)
    ref_amp = np.hypot(bc.value, bs.value)

    from vantrel import _core
    sol = _core.fit.group_lasso(x, y, grid, lam)
    assert sol["status"] == "optimal"
    ours = numpy_group_lasso_objective(x, y, grid, lam, sol["beta_cos"], sol["beta_sin"], sol["offset"])
    assert abs(ours - prob.value) <= 1e-6 * abs(prob.value)
    assert model.coeffs[1] == grid[np.argmax(ref_amp)]
    assert model.coeffs[1] == pytest.approx(1.2)
    y_pred = model(x)
    assert loss == pytest.approx(np.mean((y - y_pred) ** 2))

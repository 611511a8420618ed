"""Every model recovers known parameters from synthetic traces in realistic
units (delays in ns), with and without noise."""

import numpy as np
import pytest

from vantrel._fitlib import hardened, main

NOISE = np.random.default_rng(99)


def noisy(y, sigma):
    return y + (NOISE.normal(0.0, sigma, y.shape) if sigma else 0.0)


@pytest.mark.parametrize("sigma", [0.0, 0.005])
def test_exp_recovers_decay(sigma):
    x = np.linspace(0, 60000, 120)
    y = noisy(0.8 * np.exp(-x * 5e-5) + 0.1, sigma)
    res, func = main.Exp_Fit().fitExp(x, y)
    A, B, k = res.x
    assert A == pytest.approx(0.8, rel=0.03) and B == pytest.approx(0.1, abs=0.01) and k == pytest.approx(5e-5, rel=0.05)
    assert res.fun == pytest.approx(main.Exp_Fit().errExp(res.x, x, y), rel=1e-12)
    np.testing.assert_allclose(func(x, res.x), main.Exp_Fit().func(x, res.x))


def test_exp_gauss_form_and_growing_curve():
    x = np.arange(100.0)
    y = 2 * np.exp(-0.001 * x**2 - 0.05 * x) + 0.5
    f = main.Exp_Fit("gauss")
    np.testing.assert_allclose(f.guessExp(x, y), [2, 0.5, 0.05, 0.001], rtol=0.15, atol=0.01)
    res, _ = f.fitExp(x, y)
    np.testing.assert_allclose(res.x, [2, 0.5, 0.05, 0.001], rtol=0.05, atol=1e-3)
    grow = np.exp(0.05 * x)
    assert main.Exp_Fit().guessExp(x, grow)[2] == pytest.approx(-0.05, rel=0.05)
    assert main.Exp_Fit().fitExp(x, grow)[0].x[2] == pytest.approx(-0.05, rel=0.05)


def test_exp_form_selection_and_errors():
    x = np.arange(50.0)
    y = np.exp(-0.1 * x)
    for name in (None, "exp", "Gauss"):
        assert len(main.Exp_Fit(name).guessExp(x, y)) == 3
    with pytest.raises(ValueError):
        main.Exp_Fit().func(x, [1, 2, 3, 4])
    with pytest.raises(TypeError):
        main.Exp_Fit().guessExp(x, np.ones(50))  # constant: empty selection
    with pytest.raises(AttributeError):
        main.Exp_Fit().guessExp(x, list(y))


def test_exp_selection_threshold_is_strict():
    # Samples exactly at 5 % of the shifted maximum are left out.
    x = np.arange(6.0)
    y = np.array([1.0, 0.5, 0.25, 0.05, 0.05, 0.0])
    want = np.polyfit(x[:3], np.log(y[:3]), 1)
    got = main.Exp_Fit().guessExp(x, y)
    assert got[2] == pytest.approx(-want[0]) and got[0] == pytest.approx(np.exp(want[1]))


@pytest.mark.parametrize("sigma", [0.0, 0.05])
def test_cos_recovers_oscillation(sigma):
    x = np.linspace(0, 1.0, 101)
    y = noisy(3 * np.cos(2 * np.pi * 2.5 * x + 0.7) + 1, sigma)
    res, func = main.Cos_Fit().fitCos(x, y)
    A, C, W, phi = res.x
    assert res.success and res.fun.shape == x.shape
    assert abs(A) == pytest.approx(3, rel=0.02) and C == pytest.approx(1, abs=0.02) and W == pytest.approx(2.5, rel=0.01)
    np.testing.assert_allclose(func(x, res.x), 3 * np.cos(2 * np.pi * 2.5 * x + 0.7) + 1, atol=0.05 + 3 * sigma)


def test_cos_estimate_phase_and_guard():
    x = np.arange(200.0)
    y = 3 * np.cos(2 * np.pi * 0.05 * x) + 1
    Ag, Cg, Wg, phig = main.Cos_Fit().guessCos(x, y)
    assert (Ag, Cg, Wg) == pytest.approx((3, 1, 0.05)) and phig == 0
    f = main.Cos_Fit()
    assert f.errCos([3, 1, 0.05, 0], x, y, "bh") == pytest.approx(0, abs=1e-20)
    p = [2.9, 1.1, 0.05, 0.1]
    assert f.errCos(p, x, y, "bh") == pytest.approx(np.sum(f.errCos(p, x, y, "ls") ** 2), rel=1e-12)
    assert f.errCos(p, x, y, "other") is None
    with pytest.raises(TypeError):
        f.fitCos(np.linspace(1.000001e9, 2e9, 50), np.ones(50))
    with pytest.raises(IndexError):
        f.fitCos(np.array([]), np.array([]))
    xs = np.linspace(1e9, 1.2e9, 60) / 1.2e9 * 1e9  # first value exactly 1e9 is allowed
    xs[0] = 1e9
    f.fitCos(np.linspace(0, 1, 40), np.cos(np.linspace(0, 6, 40)))
    assert f.fitCos(xs, np.cos(2 * np.pi * xs / 5e7))[0].x.shape == (4,)


@pytest.mark.parametrize("T1,sigma", [(10000.0, 0.0), (30000.0, 0.0), (50000.0, 0.02)])
def test_t1_recovers_relaxation_time(T1, sigma):
    x = np.linspace(0, 150000, 100)
    y = noisy(np.exp(-x / T1), sigma)
    res, func, zero = main.T1_Fit().fitT1(x, y)
    assert zero == 0 and isinstance(zero, int)
    assert res.x[1] == pytest.approx(T1, rel=0.02 + 2 * sigma)
    assert 0.95 <= res.x[0] <= 1.1


def test_t1_model_forms_and_scan():
    f = main.T1_Fit(b_lim=0.5)
    x = np.linspace(0, 10, 11)
    np.testing.assert_allclose(f.func(x, [1.0, 2.0, 3.0]), np.exp(-x / 2) + 1.5)
    y = f.func(x, [1.0, 2.0, 3.0])
    assert f.errT1([1.0, 2.0, 3.0], x, y) == 0
    np.testing.assert_array_equal(f.errT1_ls([1.0, 2.0, 3.0], x, y), np.zeros(11))
    np.testing.assert_allclose(f.errT1_cf(x, 1.0, 2.0, 3.0), y)
    with pytest.raises(ValueError):
        f.func(x, [1, 2])

    t = np.linspace(0, 100000, 60)
    s = np.array([0.9 * np.exp(-t / T) for T in (12000.0, 25000.0, 40000.0)])
    T1_lst, pcov = main.T1_Fit().fitT1(np.arange(3), t, s)
    np.testing.assert_allclose(T1_lst, [12000, 25000, 40000], rtol=0.1)
    assert len(pcov) == 6 and all(isinstance(b, bool) for b in pcov[1::2])
    with pytest.raises(IndexError):
        main.T1_Fit().fitT1(np.arange(4), t, s)


@pytest.mark.parametrize("lib", [main, hardened])
@pytest.mark.parametrize("sigma", [0.0, 0.01])
def test_t2_recovers_ramsey(lib, sigma):
    x = np.linspace(0, 3000, 151)
    truth = [0.45, 0.5, 35000.0, 1500.0, 0.004, 0.0]
    f = lib.T2_Fit(funcname="gauss", envelopemethod="hilbert")
    y = np.clip(noisy(f.func_T2(x, truth), sigma), 0, None)
    res, func, xo, yo, xi, yi = f.fitT2(x, y)
    assert xo is x and yo is y and len(xi) == 2 * len(x)
    assert res.x[4] == pytest.approx(0.004, rel=0.01)
    assert res.x[3] == pytest.approx(1500, rel=0.15)
    assert np.sqrt(res.fun / len(xi)) < 0.01 + 2 * sigma
    np.testing.assert_allclose(func(x, res.x), f.func_T2(x, truth), atol=0.03 + 3 * sigma)


def test_t2_peak_follower_envelope_and_default_form_fails():
    x = np.linspace(0, 3000, 151)
    f = main.T2_Fit(funcname="gauss")
    y = f.func_T2(x, [0.45, 0.5, 35000.0, 1500.0, 0.004, 0.0])
    assert f.fitT2(x, y)[0].x[4] == pytest.approx(0.004, rel=0.02)
    with pytest.raises(ValueError):
        main.T2_Fit().fitT2(x, y)


def test_t2_envelope_recovers_decay():
    x = np.linspace(0, 4000, 120)
    f = main.T2Envelope_Fit("gauss")
    truth = [0.6, 0.2, 3000.0, 1800.0]
    y = f.func_T2Envelope(x, truth)
    assert f.errT2Envelope(truth, x, y) == 0
    assert f.func_T2Envelope(0.0, truth) == pytest.approx(0.8)
    res, func = f.fitT2Envelope(x, y)
    np.testing.assert_allclose(func(x, res.x), y, atol=2e-3)
    assert res.x[3] == pytest.approx(1800, rel=0.1)
    with pytest.raises(ValueError):
        main.T2Envelope_Fit().fitT2Envelope(x, y)


@pytest.mark.parametrize("lib", [main, hardened])
@pytest.mark.parametrize("period,sigma", [(200.0, 0.0), (350.0, 0.02), (120.0, 0.01)])
def test_rabi_recovers_oscillation(lib, period, sigma):
    x = np.linspace(0, 1000, 101)
    truth = [0.45, 0.5, 3000.0, 1 / period, np.pi]
    f = lib.Rabi_Fit(envelopemethod="hilbert")
    y = np.clip(noisy(f.func_Rabi(x, truth), sigma), 0, None)
    res, func, xo, yo, xi, yi = f.fitRabi(x, y)
    assert res.x[3] == pytest.approx(1 / period, rel=0.01)
    np.testing.assert_allclose(func(x, res.x), f.func_Rabi(x, truth), atol=0.02 + 3 * sigma)


def test_rabi_defaults_and_gauss_form_fails():
    x = np.linspace(0, 1000, 101)
    f = main.Rabi_Fit()
    assert (f.T1, f.phi, f.funcname, f.envelopemethod) == (20000, np.pi / 2, None, None)
    y = f.func_Rabi(x, [0.45, 0.5, 3000.0, 0.005, np.pi])
    assert f.fitRabi(x, y)[0].x[3] == pytest.approx(0.005, rel=0.01)
    with pytest.raises(ValueError):
        main.Rabi_Fit(funcname="gauss").fitRabi(x, y)
    with pytest.raises(ValueError):
        f.func_Rabi(x, [1, 2, 3, 4])

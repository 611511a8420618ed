"""A subclass that replaces a model, objective or estimate sees its
replacement used by the inherited fit methods."""

import numpy as np
import pytest

from vantrel._fitlib import hardened, library, main


def test_overridden_model_drives_cos_fit():
    class SquareWave(main.Cos_Fit):
        calls = 0

        def func(self, x, paras):
            SquareWave.calls += 1
            A, C, W, phi = paras
            return A * np.tanh(5 * np.cos(2 * np.pi * W * x + phi)) + C

    x = np.linspace(0, 1, 120)
    f = SquareWave()
    y = f.func(x, [1.0, 0.2, 3.0, 0.3])
    res, func = f.fitCos(x, y)
    assert SquareWave.calls > 100 and func == f.func
    np.testing.assert_allclose(f.func(x, res.x), y, atol=1e-3)


def test_overridden_estimates_are_called():
    seen = []

    class FixedStart(main.Exp_Fit):
        def guessExp(self, x, y):
            seen.append("guessExp")
            return [1.0, 0.0, 0.01]

    x = np.arange(60.0)
    res, _ = FixedStart().fitExp(x, 3 * np.exp(-0.05 * x) + 1)
    assert seen == ["guessExp"]
    np.testing.assert_allclose(res.x, [3, 1, 0.05], rtol=1e-3)

    class MyRabi(hardened.Rabi_Fit):
        def guessRabi(self, x, y_new, y):
            seen.append("guessRabi")
            return 0.4, 0.5, 3000.0, 0.005, 0.0

    x = np.linspace(0, 1000, 101)
    r = MyRabi()
    y = r.func_Rabi(x, [0.45, 0.5, 3000.0, 0.005, np.pi])
    out = r.fitRabi(x, y)
    assert seen[-1] == "guessRabi" and len(out) == 6
    assert out[0].x[3] == pytest.approx(0.005, rel=0.01)


def test_overridden_objective_and_exp_model_inside_t2_estimate():
    used = set()

    class LoggedT1(main.T1_Fit):
        def errT1(self, paras, x, y):
            used.add("errT1")
            return super().errT1(paras, x, y)

    x = np.linspace(0, 100000, 50)
    res, _, _ = LoggedT1().fitT1(x, np.exp(-x / 20000))
    assert "errT1" in used and res.x[1] == pytest.approx(20000, rel=0.05)

    class ExpSpy(main.T2_Fit):
        def func(self, x, paras):
            used.add("func")
            return main.Exp_Fit.func(self, x, paras)

    t = np.linspace(0, 3000, 80)
    f = ExpSpy(funcname="gauss", envelopemethod="hilbert")
    y = f.func_T2(t, [0.45, 0.5, 35000.0, 1500.0, 0.004, 0.0])
    assert len(f.guessT2(t, np.abs(y - 0.5) + 0.5, y)) == 6 and "func" in used


def test_unrelated_override_keeps_the_fused_call(monkeypatch):
    def no_python_search(*args, **kwargs):
        raise AssertionError("the fit should not call back into Python")

    monkeypatch.setattr(library, "bh", no_python_search)

    class Extra(main.Rabi_Fit):
        def fitT2(self, x, y):
            return "unused"

    x = np.linspace(0, 1000, 101)
    f = Extra()
    y = f.func_Rabi(x, [0.45, 0.5, 3000.0, 0.005, np.pi])
    assert f.fitRabi(x, y)[0].x.shape == (5,)
    with pytest.raises(AssertionError):

        class Other(main.Rabi_Fit):
            def errRabi(self, paras, x, y):
                return super().errRabi(paras, x, y)

        Other().fitRabi(x, y)


def test_hardened_exp_estimate_takes_its_logarithm_through_self():
    calls = []

    def shifted_log(self, y, epsilon=1e-10):
        calls.append(len(y))
        return hardened.RowToRipe.safe_log_data(self, y, epsilon) + 1.0

    Shifted = type("Shifted", (hardened.Exp_Fit,), {"safe_log_data": shifted_log})

    class Broken(hardened.Exp_Fit):
        def safe_log_data(self, y, epsilon=1e-10):
            raise ValueError("no logarithm today")

    class Interrupted(hardened.Exp_Fit):
        def safe_log_data(self, y, epsilon=1e-10):
            raise KeyboardInterrupt

    x = np.arange(80.0)
    for funcname in (None, "gauss"):
        y = 2 * np.exp(-0.04 * x) + 0.5
        plain = hardened.Exp_Fit(funcname).guessExp(x, y)
        shifted = Shifted(funcname).guessExp(x, y)
        assert shifted[0] == pytest.approx(np.e * plain[0], rel=1e-12)
        np.testing.assert_allclose(shifted[1:], plain[1:], rtol=1e-9, atol=1e-12)
        assert Broken(funcname).guessExp(x, y) == [0.5, y.min()] + [0.001] * (2 if funcname else 1)
        with pytest.raises(KeyboardInterrupt):
            Interrupted(funcname).guessExp(x, y)

    calls.clear()
    Shifted().fitExp(x[:20], 2 * np.exp(-0.04 * x[:20]) + 0.5)
    assert calls
    calls.clear()
    t = np.linspace(0, 1000, 30)
    r = type("ShiftedRabi", (hardened.Rabi_Fit,), {"safe_log_data": shifted_log})()
    r.fitRabi(t, r.func_Rabi(t, [0.45, 0.5, 3000.0, 0.005, np.pi / 2]))
    assert calls

"""Seeded fused fits run lock-step with the same fits written with SciPy's
basin hopping, least squares, interpolation and Hilbert transform: the hops
draw from NumPy's legacy RandomState stream, so equal seeds give the same
search."""

import numpy as np
import pytest
from scipy import interpolate as sinterp
from scipy import optimize, signal

from vantrel import _core
from vantrel._fitlib import hardened, main

k = _core.fitting
NM = "Nelder-Mead"
# SciPy's Nelder-Mead warns on inf - inf when a simplex meets an overflowing exponential.
pytestmark = pytest.mark.filterwarnings("ignore:invalid value encountered:RuntimeWarning")


def bh(func, p0, niter, args, rs, bounds=None):
    return optimize.basinhopping(
        func, p0, niter=niter, minimizer_kwargs={"method": NM, "args": args}, accept_test=bounds, seed=rs
    )


def ref_fit_exp(lib, funcname, x, y, rs):
    f = lib.Exp_Fit(funcname)
    return bh(f.errExp, f.guessExp(x, y), 500, (x, y), rs)


def ref_fit_rabi(lib, x, y, rs):
    f = lib.Rabi_Fit(envelopemethod="hilbert")
    xi = np.linspace(x.min(), x.max(), 2 * len(x))
    yi = sinterp.interp1d(x, y, kind="cubic")(xi)
    env = np.abs(signal.hilbert(signal.detrend(yi, type="constant"))) + yi.mean()
    e = ref_fit_exp(lib, None, xi[5:-5], env[5:-5], rs).x
    w = np.abs(np.fft.rfftfreq(len(yi), (xi.max() - xi.min()) / (len(xi) - 1))[np.argmax(np.abs(np.fft.rfft(yi - yi.mean())))])
    amp, m = (yi.max() - yi.min()) / 2, yi.mean()
    A = e[0] if abs(e[0] - amp) < 0.1 * amp else amp
    B = e[1] if abs(e[1] - m) < 0.1 * m else m
    box = lib.MyBounds(xmin=[0, -np.inf, 100, 0, 0], xmax=[np.inf, np.inf, 100000.0, 1.5 * w, 2 * np.pi])
    return bh(f.errRabi, (A, B, 20000, w, np.pi / 2), 30, (xi, yi), rs, box)


def same(ours, theirs):
    np.testing.assert_allclose(ours["x"], theirs.x, rtol=1e-6, atol=1e-12)
    assert ours["fun"] == pytest.approx(theirs.fun, rel=1e-6, abs=1e-15)


@pytest.mark.parametrize("seed", [3, 11])
def test_t1_lockstep(seed):
    x = np.linspace(0, 150000, 100)
    y = np.exp(-x / 25000) + np.random.default_rng(seed).normal(0, 0.01, 100)
    f = main.T1_Fit()
    ours = k.fit_t1(x, y, 100000.0, 0.0, "main", seed=seed)
    box = main.MyBounds(xmin=[0.95, 0, 0], xmax=[1.1, 100000.0, 0.0])
    same(ours, bh(f.errT1, f.guessT1(x, y), 50, (x, y), np.random.RandomState(seed), box))


@pytest.mark.parametrize("seed,phi", [(5, None), (8, 1.2)])
def test_cos_lockstep_with_polish(seed, phi):
    x = np.linspace(0, 1.0, 81)
    y = 0.3 * np.cos(2 * np.pi * 2.2 * x + 0.4) + 0.5 + np.random.default_rng(seed).normal(0, 0.02, 81)
    f = main.Cos_Fit()
    glob, polish = k.fit_cos(x, y, phi, seed=seed)
    Ag, Cg, Wg, phig = f.guessCos(x, y)
    phig = phig if phi is None else phi
    box = main.MyBounds(xmin=[-np.inf, -np.inf, 0, -np.pi], xmax=[np.inf, np.inf, 1.5 * Wg, np.pi])
    ref = optimize.basinhopping(
        f.errCos, (Ag, Cg, Wg, phig), niter=80, minimizer_kwargs={"method": NM, "args": (x, y, "bh")},
        accept_test=box, seed=np.random.RandomState(seed),
    )
    same(glob, ref)
    ref_ls = optimize.least_squares(f.errCos, ref.x, args=(x, y, "ls"))
    np.testing.assert_allclose(polish["x"], ref_ls.x, rtol=1e-6)
    np.testing.assert_allclose(polish["fun"], ref_ls.fun, atol=1e-8)


def test_exp_gauss_lockstep():
    x = np.linspace(0, 3000, 60)
    y = 0.4 * np.exp(-((x / 1400) ** 2) - x / 30000) + 0.5
    same(k.fit_exp(x, y, True, "hardened", seed=21), ref_fit_exp(hardened, "gauss", x, y, np.random.RandomState(21)))


@pytest.mark.parametrize("lib", [main])
def test_rabi_lockstep(lib):
    x = np.linspace(0, 1000, 61)
    y = 0.45 * np.exp(-x / 3000) * np.cos(2 * np.pi * 0.004 * x + np.pi) + 0.5
    ours, xi, yi = k.fit_rabi(x, y, 20000.0, np.pi / 2, False, True, lib.__name__.rsplit(".", 1)[1], seed=4)
    np.testing.assert_allclose(xi, np.linspace(0, 1000, 122))
    same(ours, ref_fit_rabi(lib, x, y, np.random.RandomState(4)))

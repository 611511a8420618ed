"""Basin hopping and least squares with the calling convention the fitting
library's models were written against, run by the C++ optimisers."""

from __future__ import annotations

import numpy as np

from vantrel import _core

from .result import OptimizeResult

__all__ = ["basinhopping", "least_squares"]


def basinhopping(
    func,
    x0,
    niter=100,
    T=1.0,
    stepsize=0.5,
    minimizer_kwargs=None,
    take_step=None,
    accept_test=None,
    callback=None,
    interval=50,
    disp=False,
    niter_success=None,
    seed=None,
    *,
    target_accept_rate=0.5,
    stepwise_factor=0.9,
):
    """Global minimisation of ``func(x, *args)`` by random hops, each followed
    by a Nelder-Mead local search; ``accept_test`` is called with the
    keywords ``x_new`` and ``f_new``. ``seed`` None draws a fresh seed."""
    if take_step is not None or callback is not None:
        raise NotImplementedError("custom take_step and callback are not supported")
    kwargs = dict(minimizer_kwargs or {})
    method = kwargs.pop("method", "Nelder-Mead")
    if str(method).lower() != "nelder-mead":
        raise ValueError(f"only the Nelder-Mead local minimiser is available, not {method!r}")
    args = kwargs.pop("args", ())
    if not isinstance(args, tuple):
        args = (args,)
    raw = _core.optim.basinhopping(
        func,
        np.asarray(x0, dtype=float).ravel(),
        args,
        niter=int(niter),
        T=float(T),
        stepsize=float(stepsize),
        interval=int(interval),
        target_accept_rate=float(target_accept_rate),
        stepwise_factor=float(stepwise_factor),
        niter_success=niter_success,
        accept_test=accept_test,
        seed=seed,
    )
    return OptimizeResult(raw)


def least_squares(fun, x0, args=(), bounds=None, ftol=1e-8, xtol=1e-8, gtol=1e-8, max_nfev=None):
    """Trust-region reflective least squares of the residuals ``fun(x, *args)``
    with a forward-difference Jacobian."""
    if bounds is not None:
        lo, hi = bounds
        if np.all(np.isneginf(lo)) and np.all(np.isposinf(hi)):
            bounds = None
    raw = _core.optim.least_squares(
        fun,
        np.asarray(x0, dtype=float).ravel(),
        tuple(args),
        bounds=bounds,
        ftol=ftol,
        xtol=xtol,
        gtol=gtol,
        max_nfev=max_nfev,
    )
    return OptimizeResult(raw)

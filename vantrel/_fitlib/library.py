"""The fitting library, built once per variant and per carrying module.

`build` creates the classes `MyBounds`, `RowToRipe`, `Exp_Fit`, `Cos_Fit`,
`T1_Fit`, `T2_Fit`, `T2Envelope_Fit` and `Rabi_Fit` afresh, so every task
package's ``optimize`` module owns its own classes with the library's
inheritance. Methods are thin: each is one call into ``vantrel._core.fitting``.

A fit method runs as one fused C++ call (estimate, basin hopping and
corrections without returning to Python) as long as none of the methods it
relies on has been replaced on the instance's class or the instance; when a
subclass overrides one, the fit is composed from the methods of ``self`` and
its searches run in C++ driven by those Python callables.
"""

from __future__ import annotations

import operator
from collections import Counter
from collections.abc import Iterable

import numpy as np

from vantrel import _core

from .optimizers import basinhopping as bh
from .optimizers import least_squares as ls
from .result import OptimizeResult

__all__ = ["build", "VARIANTS", "runs_fused", "uses_own_methods"]

VARIANTS = ("main", "hardened", "clip_only")

_k = _core.fitting

# Method names each fused fit reads through `self`.
# The hardened exponential estimate takes its logarithm through
# `safe_log_data` of `self`.
_EXP_CHAIN = ("fitExp", "guessExp", "errExp", "func", "safe_log_data")
_NEEDS = {
    "fitExp": ("guessExp", "errExp", "func", "safe_log_data"),
    "fitCos": ("guessCos", "errCos", "func"),
    "fitT1": ("guessT1", "errT1", "func"),
    "guessT2": _EXP_CHAIN + ("guessCos",),
    "fitT2": ("interpolate", "space", "envelope", "envelope_Hilbert", "guessT2", "func_T2", "errT2")
    + _EXP_CHAIN
    + ("guessCos",),
    "guessRabi": _EXP_CHAIN + ("guessCos",),
    "fitRabi": ("interpolate", "envelope", "envelope_Hilbert", "guessRabi", "func_Rabi", "errRabi")
    + _EXP_CHAIN
    + ("guessCos",),
    "guessT2Envelope": _EXP_CHAIN,
    "fitT2Envelope": ("guessT2Envelope", "errT2Envelope", "func_T2Envelope") + _EXP_CHAIN,
}


def _own(obj, lib_cls, method):
    """True when every method `method` relies on is the library's own."""
    return uses_own_methods(obj, lib_cls, _NEEDS[method])


def _vec(v):
    return np.asarray(v, dtype=float).ravel()


def _params(paras, count):
    """The parameter vector as unpacking into `count` names would accept it."""
    p = np.asarray(paras, dtype=float)
    if p.ndim == 0:
        raise TypeError(f"cannot unpack non-iterable {type(paras).__name__} object")
    n = len(p)
    if n > count:
        raise ValueError(f"too many values to unpack (expected {count})")
    if n < count:
        raise ValueError(f"not enough values to unpack (expected {count}, got {n})")
    return p.ravel()


def _evaluate(model, x, paras, count, b_lim=0.0):
    p = _params(paras, count)
    xa = np.asarray(x, dtype=float)
    out = _k.evaluate(model, p, xa.ravel(), b_lim)
    if xa.ndim == 0:
        return out[0]
    return out.reshape(xa.shape)


def _sse(model, paras, count, x, y, b_lim=0.0):
    p = _params(paras, count)
    xa = np.asarray(x, dtype=float)
    ya = np.asarray(y, dtype=float)
    if xa.shape != ya.shape:
        f, yb = np.broadcast_arrays(_evaluate(model, xa, p, count, b_lim), ya)
        return _k.sse_of(_vec(f), _vec(yb))
    return _k.sse(model, p, xa.ravel(), ya.ravel(), b_lim)


def _residuals(model, paras, count, x, y, b_lim=0.0):
    p = _params(paras, count)
    xa = np.asarray(x, dtype=float)
    ya = np.asarray(y, dtype=float)
    if xa.shape != ya.shape:
        return _evaluate(model, xa, p, count, b_lim) - ya
    return _k.residuals(model, p, xa.ravel(), ya.ravel(), b_lim).reshape(xa.shape)


def _exp_model(obj):
    return ("exp_gauss", 4) if obj.funcname == "gauss" else ("exp", 3)


def _sum_sq(f, y):
    f, y = np.broadcast_arrays(np.asarray(f, dtype=float), np.asarray(y, dtype=float))
    return _k.sse_of(_vec(f), _vec(y))


def _hops(result):
    return OptimizeResult(result)


def _maybe_none(v):
    return None if v is None else float(v)


def _own_method(obj, lib_cls, name):
    return name not in getattr(obj, "__dict__", {}) and getattr(type(obj), name, None) is getattr(lib_cls, name, None)


def uses_own_methods(obj, lib_cls, names):
    """True when none of the methods `names` is replaced on `obj` or its
    class, so a caller may run them as one C++ call."""
    return all(_own_method(obj, lib_cls, name) for name in names)


def runs_fused(obj, lib_cls, method):
    """True when `method` of `obj` and every method it relies on are the
    library's own."""
    return uses_own_methods(obj, lib_cls, (method,) + _NEEDS[method])


def _hardened_guess_exp(obj, x, y):
    """The hardened exponential estimate composed in Python, for a subclass
    whose `safe_log_data` replaces the library's."""
    ymin = y.min()
    y_offset = (y - ymin) + 1e-10
    y_normalized = y_offset / y_offset.max()
    mask = y_normalized > 0.05
    if np.sum(mask) < 3:
        mask = y_normalized > 0.01
    gauss = obj.funcname == "gauss"
    try:
        log_y = obj.safe_log_data(y_normalized[mask])
        a = _core.linalg.polyfit(_vec(x[mask]), _vec(log_y), 2 if gauss else 1)[0]
        if gauss:
            return [float(np.maximum(np.exp(a[2]), 1e-10)), float(ymin), float(-a[1]), float(-a[0])]
        return [float(np.maximum(np.exp(a[1]), 1e-10)), float(ymin), float(-a[0])]
    except Exception:
        # Ordinary failures of the estimate fall back; an interrupt does not.
        return [0.5, float(ymin), 0.001, 0.001] if gauss else [0.5, float(ymin), 0.001]


def _to_rows(y, axis):
    """y with `axis` moved last, as a C-contiguous 2-D array of rows."""
    moved = np.moveaxis(y, axis, -1)
    return moved, np.ascontiguousarray(moved.reshape(-1, moved.shape[-1]) if moved.ndim else moved)


_FOURIER_DOC = """
        x: linear time array or sample_rate
        y: 1d or 2d array
        axis: FFT along the axis
        detrend: detrend the offset of y if True ,default True.
        zeroPadding: append zero for y along the axis
        cycleExtension: cycleExtend y along the axis
        window: str or tuple. Desired window to use.
            it is passed to get_window to generate the window values,
            which are DFT-even by default. See get_window for a list of
            windows and required parameters. Defaults to a boxcar window.
        """

_INTERPOLATE_DOC = """
        对输入数据进行插值，生成更密集的点
        参数:
        x: 输入时间数据
        y: 输入幅度数据
        num_points: 插值后每个原始点之间的插值点数
        返回:
        x_new: 插值后的时间数据
        y_new: 插值后的幅度数据
        """

_T2_CLASS_DOC = """
    fT2 = T2_Fit(funcname='gauss', envelopemethod='hilbert')
    res, func, x_orig, y_orig, x_interp, y_interp = fT2.fitT2(t, y)
    """

_T2ENV_CLASS_DOC = """
    fT2 = T2_Fit(funcname='gauss', envelopemethod='hilbert')
    A,B,T1,T2,w,phi = fT2.fitT2(t,y)
    """

_FIT_T2_DOC = """几个参数的限制范围还需要考究，A，T1，T2

        return:
            res, func, x_orig, y_orig, x_interp, y_interp
        """

_FIT_T2ENV_DOC = """几个参数的限制范围还需要考究，A，T1，T2
        """

_FIT_T1_DOC = """[fit T1 or 2d-T1]

        Args:
            x: time axis when s is None; the qubit's voltage or frequency for a 2-D scan
            y: population of |1> when s is None; the time axis for a 2-D scan
            s: 2-D array of the population of |1>. Defaults to None.
        """


def build(variant="main", module_name=None):
    """Create the library's namespace for one carrying module.

    Returns a dict of the module-level names, in binding order: ``np``,
    ``Counter``, ``Iterable``, ``ls``, ``bh``, ``MyBounds``, ``RowToRipe``,
    ``Exp_Fit``, ``func_willBeused``, ``Cos_Fit``, ``T1_Fit``, ``T2_Fit``,
    ``T2Envelope_Fit``, ``Rabi_Fit``.
    """
    if variant not in VARIANTS:
        raise ValueError(f"unknown library variant {variant!r}")
    V = variant

    class MyBounds(object):
        def __init__(self, xmax=[1.1, 1.1], xmin=[-1.1, -1.1]):
            self.xmax = np.array(xmax)
            self.xmin = np.array(xmin)

        def __call__(self, **kwargs):
            x = kwargs["x_new"]
            tmax = bool(np.all(x <= self.xmax))
            tmin = bool(np.all(x >= self.xmin))
            return tmax and tmin

    class RowToRipe:
        def __init__(self):
            pass

        def space(self, y):
            return int(_k.space(_vec(y), len(y)))

        def smooth(self, y, f0=0.1, axis=-1):
            ya = np.asarray(y, dtype=float)
            moved, rows = _to_rows(ya, axis)
            out = _k.smooth_rows(rows, float(f0)).reshape(moved.shape)
            return np.moveaxis(out, -1, axis)

        def fourier(
            self, x, y, axis=-1, detrend=True, zeroPadding=0, cycleExtension=1, window="boxcar", printinfo=False
        ):
            ya = np.asarray(y, dtype=float)
            if ya.ndim not in (1, 2):
                raise ValueError("fourier expects 1-D or 2-D data")
            if ya.ndim == 2 and axis not in (0, 1, -1):
                raise np.exceptions.AxisError(axis - 1, 2)
            pad = operator.index(zeroPadding)
            reps = operator.index(cycleExtension)
            if isinstance(window, tuple):
                wname, wparams = str(window[0]), [float(p) for p in window[1:]]
            else:
                wname, wparams = str(window), []
            n0 = ya.shape[axis]
            sample = _k.sample_interval(_vec(x)) if isinstance(x, Iterable) else x
            if printinfo:
                print("Computation resolution:" + str(sample / n0))
            moved, rows = _to_rows(ya, axis)
            peaks, yt, amp = _k.fourier_rows(float(sample), rows, bool(detrend), pad, reps, wname, wparams)
            if printinfo:
                print("Computation resolution after zeroPadding:", sample / (n0 + pad))
                print("Computation resolution after resample:", sample / (reps * n0 + pad))
            if ya.ndim == 1:
                return peaks[0], yt, amp[0]
            if axis in (0, -2):
                amp = amp.T
            return peaks, yt, amp

        def envelope(self, y, responsetime=100):
            ya = np.asarray(y, dtype=float)
            if ya.ndim > 1 and ya[0].size > 1:
                raise ValueError(
                    "The truth value of an array with more than one element is ambiguous. Use a.any() or a.all()"
                )
            return _k.envelope(ya.ravel(), float(responsetime)).tolist()

        def envelope_Hilbert(self, y, axis=0):
            ya = np.asarray(y, dtype=float)
            if not hasattr(y, "mean"):
                raise AttributeError(f"'{type(y).__name__}' object has no attribute 'mean'")
            level = None if ya.ndim == 1 else float(y.mean())
            moved, rows = _to_rows(ya, axis)
            out = _k.envelope_hilbert_rows(rows, level).reshape(moved.shape)
            return np.moveaxis(out, -1, axis)

        def poly(self, x, y, num=1):
            if np.ndim(y) == 2:
                raise ValueError("Polynomial must be 1d only.")
            z = _core.linalg.polyfit(_vec(x), _vec(y), operator.index(num))[0]
            return z, np.poly1d(z)

        def interpolate(self, x, y, num_points=100):
            if not (hasattr(x, "min") and hasattr(x, "max")):
                raise AttributeError(f"'{type(x).__name__}' object has no attribute 'min'")
            xa = np.asarray(x, dtype=float)
            ya = np.asarray(y, dtype=float)
            if ya.shape[-1:] != xa.shape:
                raise ValueError("x and y arrays must be equal in length along interpolation axis.")
            x_new, rows = _k.interpolate_rows(xa, np.ascontiguousarray(ya.reshape(-1, xa.shape[0])), int(num_points))
            return x_new, rows.reshape(ya.shape[:-1] + (x_new.shape[0],))

        if V != "main":

            def safe_log_data(self, y, epsilon=1e-10):
                ya = np.asarray(y, dtype=float)
                kernel = _k.safe_log if V == "hardened" else _k.clip_below
                out = kernel(ya.ravel(), float(epsilon)).reshape(ya.shape)
                return out[()] if ya.ndim == 0 else out

            if V == "hardened":
                safe_log_data.__doc__ = "安全地处理取对数的数据，避免log(0)或log(负数)"

    if V == "main":
        RowToRipe.fourier.__doc__ = _FOURIER_DOC
        RowToRipe.interpolate.__doc__ = _INTERPOLATE_DOC

    class Exp_Fit(RowToRipe):
        def __init__(self, funcname=None):
            self.funcname = funcname

        def func(self, x, paras):
            model, n = _exp_model(self)
            return _evaluate(model, x, paras, n)

        def errExp(self, paras, x, y):
            if _own_func(self, Exp_Fit):
                model, n = _exp_model(self)
                return _sse(model, paras, n, x, y)
            return _sum_sq(self.func(x, paras), y)

        def guessExp(self, x, y):
            if not hasattr(y, "min"):
                raise AttributeError(f"'{type(y).__name__}' object has no attribute 'min'")
            if V == "hardened" and not _own_method(self, RowToRipe, "safe_log_data"):
                return _hardened_guess_exp(self, x, y)
            if not isinstance(x, np.ndarray):
                if V != "hardened":
                    raise TypeError("only integer scalar arrays can be converted to a scalar index")
                # A list cannot take the boolean selection: the guarded block
                # fails and the estimate falls back.
                x = np.empty(0)
            return _k.guess_exp(_vec(x), _vec(y), self.funcname == "gauss", V)

        def fitExp(self, x, y):
            # Plain lists take the composed path, where the estimate treats
            # them exactly as it does on its own.
            arrays = isinstance(x, np.ndarray) and isinstance(y, np.ndarray)
            if arrays and _own(self, Exp_Fit, "fitExp"):
                res = _hops(_k.fit_exp(_vec(x), _vec(y), self.funcname == "gauss", V))
                return res, self.func
            p0 = self.guessExp(x, y)
            res = bh(self.errExp, p0, niter=500, minimizer_kwargs={"method": "Nelder-Mead", "args": (x, y)})
            return res, self.func

    def _own_func(obj, lib_cls):
        return "func" not in getattr(obj, "__dict__", {}) and type(obj).func is lib_cls.func

    func_willBeused = {"Expfunc": Exp_Fit().func}

    class Cos_Fit(RowToRipe):
        def __init__(self, phi=None):
            self.phi = phi

        def func(self, x, paras):
            return _evaluate("cos", x, paras, 4)

        def errCos(self, paras, x, y, kind):
            own = _own_func(self, Cos_Fit)
            if kind == "bh":
                return _sse("cos", paras, 4, x, y) if own else _sum_sq(self.func(x, paras), y)
            if kind == "ls":
                return _residuals("cos", paras, 4, x, y) if own else self.func(x, paras) - y
            return None

        def guessCos(self, x, y):
            Ag, Cg, Wg, _ = _k.guess_cos(_vec(x), _vec(y))
            return Ag, Cg, Wg, 0

        def fitCos(self, volt, s):
            x, y = volt, s
            if _own(self, Cos_Fit, "fitCos"):
                xa, ya = _vec(x), _vec(y)
                if xa.size and xa[0] / 1e9 > 1:
                    raise TypeError("fitCos expects the x axis in GHz or smaller units, not in Hz")
                _, polish = _k.fit_cos(xa, ya, _maybe_none(self.phi))
                return OptimizeResult(polish), self.func
            if x[0] / 1e9 > 1:
                raise TypeError("fitCos expects the x axis in GHz or smaller units, not in Hz")
            Ag, Cg, Wg, phig = self.guessCos(x, y)
            if self.phi is not None:
                phig = self.phi
            p0 = (Ag, Cg, Wg, phig)
            mybounds = MyBounds(xmin=[-np.inf, -np.inf, 0, -np.pi], xmax=[np.inf, np.inf, 1.5 * Wg, np.pi])
            res = bh(
                self.errCos,
                p0,
                niter=80,
                minimizer_kwargs={"method": "Nelder-Mead", "args": (x, y, "bh")},
                accept_test=mybounds,
            )
            res = ls(self.errCos, res.x, args=(x, y, "ls"))
            return res, self.func

    class T1_Fit:
        """A, T1"""

        def __init__(self, T1_limt=100000.0, b_lim=0.0):
            self.T1_limt = T1_limt
            self.b_lim = b_lim

        def func(self, x, paras):
            return _evaluate("t1", x, paras, 3, float(self.b_lim))

        def errT1(self, paras, x, y):
            if _own_func(self, T1_Fit):
                return _sse("t1", paras, 3, x, y, float(self.b_lim))
            return _sum_sq(self.func(x, paras), y)

        def errT1_ls(self, paras, x, y):
            if _own_func(self, T1_Fit):
                return _residuals("t1", paras, 3, x, y, float(self.b_lim))
            return self.func(x, paras) - y

        def errT1_cf(self, x, A, T1, B):
            return self.func(x, (A, T1, B))

        def guessT1(self, x, y):
            return _k.guess_t1(_vec(x), _vec(y), float(self.T1_limt), V)

        def fitT1(self, x, y, s=None):
            own = _own(self, T1_Fit, "fitT1")
            if s is None:
                if own:
                    raw = _k.fit_t1(_vec(x), _vec(y), float(self.T1_limt), float(self.b_lim), V)
                    return _hops(raw), self.func, 0
                p0 = self.guessT1(x, y)
                mybounds = MyBounds(xmin=[0.95, 0, 0], xmax=[1.1, self.T1_limt, self.b_lim])
                res = bh(
                    self.errT1,
                    p0,
                    niter=50,
                    minimizer_kwargs={"method": "Nelder-Mead", "args": (x, y)},
                    accept_test=mybounds,
                )
                return res, self.func, 0
            if own:
                sa = np.asarray(s, dtype=float)
                return _k.fit_t1_scan(
                    _vec(y), np.ascontiguousarray(sa.reshape(sa.shape[0], -1)), len(x),
                    float(self.T1_limt), float(self.b_lim), V,
                )
            T1_lst, pcov_lst = [], []
            for i in range(len(x)):
                data = s[i] / np.max(s[i])
                p0 = self.guessT1(y, data)
                mybounds = MyBounds(xmin=[0.95, 0, 0], xmax=[1.1, self.T1_limt, self.b_lim])
                res = bh(
                    self.errT1,
                    p0,
                    niter=50,
                    minimizer_kwargs={"method": "Nelder-Mead", "args": (y, s[i])},
                    accept_test=mybounds,
                )
                T1_lst.append(res.x[1])
                pcov_lst.append(res.fun)
                pcov_lst.append(res.success)
            return T1_lst, pcov_lst

    if V == "main":
        T1_Fit.fitT1.__doc__ = _FIT_T1_DOC

    def _envelope_of(self, y_interp):
        if self.envelopemethod == "hilbert":
            return self.envelope_Hilbert(y_interp)
        return np.array(self.envelope(y_interp))

    class T2_Fit(Exp_Fit, Cos_Fit):
        def __init__(self, responsetime=100, T1=35000, phi=0, funcname=None, envelopemethod=None):
            Exp_Fit.__init__(self, funcname)
            self.responsetime = responsetime
            self.T1 = T1
            self.phi = phi
            self.envelopemethod = envelopemethod

        def guessT2(self, x, y_new, y):
            if _own(self, T2_Fit, "guessT2"):
                return tuple(
                    _k.guess_t2(_vec(x), _vec(y_new), _vec(y), _maybe_none(self.T1), self.funcname == "gauss", V)
                )
            res = self.fitExp(x[5:-5], y_new[5:-5])[0]
            A, B, T1, T2 = res.x
            T1 = 1 / T1 / 2
            if self.T1 is not None:
                T1 = self.T1
            T2 = np.sqrt(np.abs(1 / T2))
            Ag, Cg, Wg, phig = self.guessCos(x, y)
            return A, B, T1, T2, Wg, phig

        def func_T2(self, x, para):
            return _evaluate("t2", x, para, 6)

        def errT2(self, para, x, y):
            if "func_T2" not in self.__dict__ and type(self).func_T2 is T2_Fit.func_T2:
                return _sse("t2", para, 6, x, y)
            return _sum_sq(self.func_T2(x, para), y)

        def fitT2(self, x, y):
            if _own(self, T2_Fit, "fitT2"):
                raw, x_interp, y_interp = _k.fit_t2(
                    _vec(x), _vec(y), _maybe_none(self.T1), float(self.phi), self.funcname == "gauss",
                    self.envelopemethod == "hilbert", V,
                )
                return _hops(raw), self.func_T2, x, y, x_interp, y_interp
            x_interp, y_interp = self.interpolate(x, y, num_points=2)
            d = self.space(y)
            out = _envelope_of(self, y_interp)
            A, B, T1, T2, w, phi = self.guessT2(x_interp, out, y_interp)
            T2 = _k.cap_t2(float(T2), _vec(x_interp), int(d))
            A = _k.check_amplitude(float(A), _vec(y_interp))
            p0 = (A, B, T1, T2, w, self.phi)
            mybounds = MyBounds(
                xmin=[0, -np.inf, 0, 0, 0, -np.pi], xmax=[np.inf, np.inf, 100000, 100000, 1.5 * w, np.pi]
            )
            res = bh(
                self.errT2,
                p0,
                niter=50,
                minimizer_kwargs={"method": "Nelder-Mead", "args": (x_interp, y_interp)},
                accept_test=mybounds,
            )
            return res, self.func_T2, x, y, x_interp, y_interp

    class T2Envelope_Fit(Exp_Fit, Cos_Fit):
        def __init__(self, funcname=None):
            Exp_Fit.__init__(self, funcname)

        def guessT2Envelope(self, x, y):
            if _own(self, T2Envelope_Fit, "guessT2Envelope"):
                return tuple(_k.guess_t2_envelope(_vec(x), _vec(y), self.funcname == "gauss", V))
            res, _ = self.fitExp(x, y)
            return tuple(_k.t2_envelope_from_exp(list(res.x)))

        def func_T2Envelope(self, x, para):
            return _evaluate("t2_envelope", x, para, 4)

        def errT2Envelope(self, para, x, y):
            if "func_T2Envelope" not in self.__dict__ and type(self).func_T2Envelope is T2Envelope_Fit.func_T2Envelope:
                return _sse("t2_envelope", para, 4, x, y)
            return _sum_sq(self.func_T2Envelope(x, para), y)

        def fitT2Envelope(self, x, y):
            if _own(self, T2Envelope_Fit, "fitT2Envelope"):
                raw = _k.fit_t2_envelope(_vec(x), _vec(y), self.funcname == "gauss", V)
                return _hops(raw), self.func_T2Envelope
            A, B, T1, T2 = self.guessT2Envelope(x, y)
            p0 = (A, B, T1, T2)
            mybounds = MyBounds(xmin=[0, -np.inf, 0, 0], xmax=[np.inf, np.inf, 100000, 100000])
            res = bh(
                self.errT2Envelope,
                p0,
                niter=80,
                minimizer_kwargs={"method": "Nelder-Mead", "args": (x, y)},
                accept_test=mybounds,
            )
            return res, self.func_T2Envelope

    if V == "main":
        T2_Fit.__doc__ = _T2_CLASS_DOC
        T2_Fit.fitT2.__doc__ = _FIT_T2_DOC
        T2Envelope_Fit.__doc__ = _T2ENV_CLASS_DOC
        T2Envelope_Fit.fitT2Envelope.__doc__ = _FIT_T2ENV_DOC

    class Rabi_Fit(T2_Fit):
        def __init__(self, responsetime=100, T1=20000, phi=np.pi / 2, funcname=None, envelopemethod=None):
            T2_Fit.__init__(self, responsetime, T1, phi, funcname, envelopemethod)

        def guessRabi(self, x, y_new, y):
            if _own(self, Rabi_Fit, "guessRabi"):
                return tuple(
                    _k.guess_rabi(_vec(x), _vec(y_new), _vec(y), _maybe_none(self.T1), self.funcname == "gauss", V)
                )
            res = self.fitExp(x[5:-5], y_new[5:-5])[0]
            A, B, T1 = res.x
            T1 = 1 / T1
            if self.T1 is not None:
                T1 = self.T1
            Ag, Cg, Wg, phig = self.guessCos(x, y)
            return A, B, T1, Wg, phig

        def func_Rabi(self, x, paras):
            return _evaluate("rabi", x, paras, 5)

        def errRabi(self, paras, x, y):
            if "func_Rabi" not in self.__dict__ and type(self).func_Rabi is Rabi_Fit.func_Rabi:
                return _sse("rabi", paras, 5, x, y)
            return _sum_sq(self.func_Rabi(x, paras), y)

        def fitRabi(self, x, y):
            if _own(self, Rabi_Fit, "fitRabi"):
                raw, x_interp, y_interp = _k.fit_rabi(
                    _vec(x), _vec(y), _maybe_none(self.T1), float(self.phi), self.funcname == "gauss",
                    self.envelopemethod == "hilbert", V,
                )
                return _hops(raw), self.func_Rabi, x, y, x_interp, y_interp
            x_interp, y_interp = self.interpolate(x, y, num_points=2)
            out = _envelope_of(self, y_interp)
            A, B, T1, w, phi = self.guessRabi(x_interp, out, y_interp)
            A = _k.check_amplitude(float(A), _vec(y_interp))
            B = _k.check_offset(float(B), _vec(y_interp))
            p0 = (A, B, T1, w, self.phi)
            mybounds = MyBounds(xmin=[0, -np.inf, 100, 0, 0], xmax=[np.inf, np.inf, 100000.0, 1.5 * w, 2 * np.pi])
            res = bh(
                self.errRabi,
                p0,
                niter=30,
                minimizer_kwargs={"method": "Nelder-Mead", "args": (x_interp, y_interp)},
                accept_test=mybounds,
            )
            return res, self.func_Rabi, x, y, x_interp, y_interp

    classes = {
        "MyBounds": MyBounds,
        "RowToRipe": RowToRipe,
        "Exp_Fit": Exp_Fit,
        "Cos_Fit": Cos_Fit,
        "T1_Fit": T1_Fit,
        "T2_Fit": T2_Fit,
        "T2Envelope_Fit": T2Envelope_Fit,
        "Rabi_Fit": Rabi_Fit,
    }
    if module_name is not None:
        for name, cls in classes.items():
            cls.__module__ = module_name
            cls.__qualname__ = name
            for attr in vars(cls).values():
                if callable(attr) and hasattr(attr, "__qualname__"):
                    attr.__qualname__ = f"{name}.{attr.__name__}"
    namespace = {"np": np, "Counter": Counter, "Iterable": Iterable, "ls": ls, "bh": bh}
    namespace.update(
        MyBounds=MyBounds,
        RowToRipe=RowToRipe,
        Exp_Fit=Exp_Fit,
        func_willBeused=func_willBeused,
        Cos_Fit=Cos_Fit,
        T1_Fit=T1_Fit,
        T2_Fit=T2_Fit,
        T2Envelope_Fit=T2Envelope_Fit,
        Rabi_Fit=Rabi_Fit,
    )
    return namespace

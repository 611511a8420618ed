"""Steps shared by the coherence fitters (rabi, ramsy, t1, t2, rb) and their
pipelines: record unwrapping, the per-qubit loop and the qubit record.

Each fitter class binds these functions as its methods, next to its own
single-qubit fit. A fit of the library's own model class runs as one C++ call
per qubit (fit, model on both grids, R2); a fitter whose model methods were
replaced is served through those methods instead.
"""
from collections.abc import Mapping

import numpy as np

from vantrel import _core
from vantrel._fitlib import runs_fused, uses_own_methods
from vantrel._timebound import qubit_clock

_k = _core.coherence

RESULT_KEYS = ("params_list", "fit_data_list", "r2_list", "x_dense_list", "fit_data_dense_list")


class QubitNames(list):
    """Every qubit name of a record, in the record's order; `fitted` holds the
    names of the qubits the fitter kept, aligned with its other lists."""

    def __init__(self, names, fitted):
        super().__init__(names)
        self.fitted = list(fitted)


def _image(data):
    """The record's "image" mapping; an empty one when the key is absent."""
    if isinstance(data, np.ndarray) and data.size == 1:
        data = data.reshape(-1)[0]
    if not isinstance(data, Mapping):
        what = f"array of shape {data.shape}" if isinstance(data, np.ndarray) else type(data).__name__
        raise TypeError(f"a record is a mapping with the key 'image' (or an array holding one), not {what}")
    image = data.get("image", {})
    if not isinstance(image, Mapping):
        raise TypeError(f"the record's 'image' must map qubit names to their scans, not {type(image).__name__}")
    return image


def _entries(data):
    """(all names, [(name, entry)] of the entries a fitter can read)."""
    image = _image(data)
    names = list(image)
    usable = []
    for name in names:
        entry = image[name]
        # Anything but a list or tuple of at least two items carries no scan.
        if isinstance(entry, (list, tuple)) and len(entry) >= 2:
            usable.append((name, entry))
    return names, usable


def _clip_at_zero(y):
    y = np.asarray(y, dtype=float)
    return _core.fitting.clip_below(y.ravel(), 0.0).reshape(y.shape)


def _collect(data, read):
    names, usable = _entries(data)
    x_list, amp_list, fitted = [], [], []
    for name, entry in usable:
        scan = read(entry)
        if scan is None:
            continue
        x_list.append(scan[0])
        amp_list.append(scan[1])
        fitted.append(name)
    return x_list, amp_list, QubitNames(names, fitted)


def preprocess_clipped(self, data):
    """(x_list, amp_list, q_names) with every measured value below 0 read as 0."""
    return _collect(data, lambda e: (np.asarray(e[0]), _clip_at_zero(e[1])))


def preprocess_raw(self, data):
    """(x_list, amp_list, q_names) with the measured values as uploaded."""
    return _collect(data, lambda e: (np.asarray(e[0]), np.asarray(e[1])))


def _rb_scan(entry):
    x = np.asarray(entry[0])
    values = np.asarray(entry[1])
    # The first row of the value array is the trace; a single row given as a
    # flat array is that trace.
    if values.ndim == 0:
        raise IndexError("an rb qubit's values must be a row of the trace or rows of traces, not a single number")
    trace = values if values.ndim == 1 else values[0]
    if len(x) != len(trace):
        return None
    return x, trace


def preprocess_rb(self, data):
    """(x_list, amp_list, q_names): the first row of each value array, for
    qubits whose row is as long as their scan axis."""
    return _collect(data, _rb_scan)


def fitter_run(single_fit):
    """The fitter's `run`: `single_fit` (a method name) on every kept qubit."""

    def run(self, data, single=False):
        x_list, amp_list, _ = self.preprocess(data)
        lists = tuple([] for _ in RESULT_KEYS)
        fit = getattr(self, single_fit)
        for x, amp in zip(x_list, amp_list):
            with qubit_clock():
                rec = fit(x, amp)
            lists[0].append(list(rec["params"]))
            lists[1].append(list(rec["fit_data"]))
            lists[2].append(rec["r2"])
            lists[3].append(list(rec["x_dense"]))
            lists[4].append(list(rec["fit_data_dense"]))
        return lists

    run.__name__ = "run"
    return run


def _floats(v):
    return np.asarray(v, dtype=float).ravel().tolist()


def qubit_record(params, fit_data, r2, x_dense, fit_data_dense):
    return {
        "params": _floats(params),
        "fit_data": _floats(fit_data),
        "r2": float(r2),
        "x_dense": _floats(x_dense),
        "fit_data_dense": _floats(fit_data_dense),
    }


def _vec(v):
    return np.asarray(v, dtype=float).ravel()


def score(model, params, grid, x, y):
    """The record of a fit done through replaced model methods: `model` on
    `grid`, R2 at x and the dense curve."""
    x_dense = _k.dense_axis(_vec(x))
    return qubit_record(
        params,
        model(grid, params),
        _k.r_squared(_vec(y), _vec(model(x, params))),
        x_dense,
        model(x_dense, params),
    )


def oscillation_fit(fit_name, kernel):
    """A single-qubit fit through the library's `fit_name` (fitRabi or fitT2),
    whose model is scored on the fit's interpolation grid."""

    def fit_single(self, x, amp):
        f = self.fitter
        if runs_fused(f, self._model, fit_name):
            # The library's start estimate drops 5 of the 2N resampled points
            # at each end and needs some left; say so instead of failing on
            # an empty reduction deep inside.
            if np.size(x) < 6 and np.size(x) == np.size(amp):
                raise ValueError(f"a scan needs at least 6 samples for this fit, got {np.size(x)}")
            t1 = None if f.T1 is None else float(f.T1)
            out = kernel(_vec(x), _vec(amp), t1, float(f.phi), f.funcname == "gauss",
                         f.envelopemethod == "hilbert", self._variant)
            return qubit_record(*out)
        res, model, _, _, x_interp, _ = getattr(f, fit_name)(x, amp)
        return score(model, res.x, x_interp, x, amp)

    return fit_single


def fit_t1(self, x, amp):
    f = self.fitter
    if runs_fused(f, self._model, "fitT1"):
        return qubit_record(*_k.fit_t1_qubit(_vec(x), _vec(amp), float(f.T1_limt), float(f.b_lim), self._variant))
    res, model, _ = f.fitT1(x, amp, None)
    return score(model, res.x, x, x, amp)


RB_METHODS = ("fitRB", "guess", "err", "func_rb")


def fit_rb(self, x, y):
    f = self.fitter
    if uses_own_methods(f, self._model, RB_METHODS):
        return qubit_record(*_k.fit_rb_qubit(_vec(x), _vec(y), f.fixed_offset()))
    res, model = f.fitRB(x, y)
    return score(model, res.x, x, x, y)


# ----------------------------------------------------------- pipelines

def pipeline_run(self, data, single=False, **options):
    """The fitter's five lists under their keys. Keyword options beyond
    `single` (the debug entry passes some) change nothing."""
    lists = self.fitter.run(data, single=single)
    return dict(zip(RESULT_KEYS, lists))


def pipeline_preprocess(self, data):
    return self.fitter.preprocess(data)


def rabi_fit_class(model, module):
    """`RabiFit` over the carrying package's own `Rabi_Fit` (`model`): the
    rabi and ramsy packages hold one implementation, each with its library."""

    class RabiFit:
        """Damped-cosine fit of every qubit of a record: [A, B, T1, w, phi]."""

        _model = model
        _variant = "hardened"

        def __init__(self, funcname=None, envelopemethod="hilbert"):
            self.fitter = model(funcname=funcname, envelopemethod=envelopemethod)

        preprocess = preprocess_clipped
        fit_single_rabi = oscillation_fit("fitRabi", _k.fit_rabi_qubit)
        run = fitter_run("fit_single_rabi")

    RabiFit.__module__ = module
    return RabiFit

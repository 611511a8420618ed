"""Result objects of the fitting library's optimisers."""

from __future__ import annotations


class OptimizeResult(dict):
    """A minimiser's result: a mapping whose keys are also attributes.

    The keys follow the usual optimiser conventions: ``x`` (the solution),
    ``fun`` (the objective value, or the residual array of a least-squares
    solve), ``success``, ``message``, ``nit``, ``nfev`` and the extras of each
    method (``lowest_optimization_result`` for basin hopping, ``cost``,
    ``jac``, ``grad``, ``optimality``, ``active_mask``, ``njev`` and
    ``status`` for least squares).
    """

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        inner = self.get("lowest_optimization_result")
        if isinstance(inner, dict) and not isinstance(inner, OptimizeResult):
            self["lowest_optimization_result"] = OptimizeResult(inner)

    def __getattr__(self, name):
        try:
            return self[name]
        except KeyError as exc:
            raise AttributeError(name) from exc

    def __setattr__(self, name, value):
        self[name] = value

    def __delattr__(self, name):
        try:
            del self[name]
        except KeyError as exc:
            raise AttributeError(name) from exc

    def __dir__(self):
        return list(self.keys())

    def __repr__(self):
        if not self:
            return f"{type(self).__name__}()"
        width = max(len(k) for k in self) + 1
        return "\n".join(f"{k.rjust(width)}: {v!r}" for k, v in sorted(self.items()))

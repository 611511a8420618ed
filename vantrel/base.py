from typing import Any
from abc import abstractmethod


class CallClass(object):
    """Base of the curve models: calling a model runs its ``forward``."""

    def __init__(self):
        pass

    def __call__(self, *args: Any, **kwds: Any) -> Any:
        return self.forward(*args, **kwds)

    @abstractmethod
    def forward(self, *args: Any, **kwds: Any) -> Any:
        pass

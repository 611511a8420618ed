from abc import abstractmethod
import asyncio

from vantrel import process_pipeline


class BaseAnalysis:
    """Base of every task pipeline; a pipeline overrides ``run``."""

    def __init__(self):
        super().__init__()

    def forward(self, *args, **kwargs):
        return self.run(*args, **kwargs)

    @abstractmethod
    def run(self, *args, **kwargs):
        pass

    async def async_run(self, *args, **kwargs):
        return self.run(*args, **kwargs)

    def debug(self, file_list=[], params={}, *args, **kwargs):
        from .debug_utils import get_debug_input

        uploads = get_debug_input(file_list=file_list, params=params)
        # The parameter pairs go to the pipeline as keyword arguments; as
        # elements of the upload list they would only become failed entries.
        run_func = self.async_run
        if params:
            async def run_func(data, _params=dict(params)):
                return await self.async_run(data, **_params)
        files = [u for u in uploads if not isinstance(u, tuple)]
        return asyncio.run(process_pipeline(files, run_func))

"""The analysis upload routes, one per row of ``vantrel_serving.tasks.TASKS``.

Each route decodes and analyses its uploads in the service's worker threads
(``vantrel_serving.workers``), one file after another, each file as one job,
so the event loop keeps answering other requests meanwhile. Each qubit's
analysis is bounded in time (``VANTREL_MAX_QUBIT_SECONDS``, default 60).
"""
import numpy as np
from typing import Annotated, List, Callable, Awaitable
from io import BytesIO
import functools
import importlib

from tollmere import APIRouter, UploadFile, Query
from fastapi import HTTPException
from fastapi.responses import JSONResponse
from starlette.formparsers import MultiPartParser

from vantrel import process_pipeline
from vantrel._log import line_logger
from vantrel.pipeline import deferred_decoding
from vantrel._texts import compact_json
from vantrel._timebound import bounded

from vantrel_serving.tasks import TASKS
from vantrel_serving.workers import analysis_limit, analysis_workers, qubit_time_bound


def _import_pipeline(package, name):
    """The pipeline class ``name`` of the task package ``package``.

    A package that cannot be imported stops the service at start.
    """
    return getattr(importlib.import_module(package), name)


# Each pipeline class is a module attribute under its own name (as a plain
# import would bind it), and the routes look it up here for every file.
for _task in TASKS:
    globals()[_task.pipeline] = _import_pipeline(_task.package, _task.pipeline)

logger = line_logger(__name__)

# A bad worker or time setting stops the service at start, not at the first upload.
analysis_limit()
qubit_time_bound()

# Uploaded files up to this size stay in memory while the request is read,
# instead of going through a temporary file on disk: each file is read whole
# into memory for decoding anyway, and the disk round trip (a thread hop per
# 64 KiB written, then the file read back) cost about a third of the
# server's work on a 6.5 MB, 1000-qubit record. Larger files still spool to
# disk past this size.
UPLOAD_IN_MEMORY = 8 << 20
MultiPartParser.spool_max_size = max(MultiPartParser.spool_max_size, UPLOAD_IN_MEMORY)

router = APIRouter()

from tollmere import APIRouter, Depends, Path, Query


@router.get("/{pk}", summary="Test")
async def test(pk: Annotated[int, Path(description="任务结果 ID")]):
    logger.info("Called test function")
    return "OK"


def _analyse(task, decode):
    """One file's decoding and analysis, in a worker thread, with a fresh pipeline."""
    data = decode()
    detector = globals()[task.pipeline](**task.options)
    with bounded(qubit_time_bound()):
        return detector.run(data, **task.run_options)


def _description(task):
    # Laid out as a docstring of a function in this module, which the
    # framework publishes with its indentation removed.
    return (
        f"{task.title}\n\n"
        "    Args:\n"
        "        files: 上传的.npy文件列表\n"
        f'        type: 任务类型，默认为"{task.name}"\n\n'
        "    Returns:\n"
        "        dict: 包含检测结果的字典\n"
        "    "
    )


class _Answer(JSONResponse):
    """The framework's JSON answer, its text written by the core (the same bytes)."""

    def render(self, content):
        return compact_json(content)


def _analysis_route(task):
    async def route(
        files: List[UploadFile],
        type: Annotated[str, Query(description="任务类型")] = task.name,
    ):
        workers = analysis_workers()

        async def run(data: np.ndarray) -> dict:
            # With decoding deferred, ``data`` decodes the upload when called.
            return await workers.run(_analyse, task, data)

        token = deferred_decoding.set(True)
        try:
            results = await process_pipeline(files, run)
        finally:
            deferred_decoding.reset(token)
        return {"type": type, "results": results}

    # The function carries the route's name everywhere: in the published API
    # description, in tracebacks and in the caller name the upload loop logs.
    route.__code__ = route.__code__.replace(co_name=task.name, co_qualname=task.name)
    route.__name__ = route.__qualname__ = task.name
    route.__doc__ = _description(task)

    # What the server calls: the answer is plain JSON data already (each
    # file's entry went through JSON in process_pipeline), so rendered as it
    # is, it is the framework's own answer byte for byte, without its generic
    # encoder walking every value on the event loop. Parameters, name and
    # description are the route function's.
    @functools.wraps(route)
    async def answer(files, type=task.name):
        return _Answer(await route(files=files, type=type))

    router.post(task.path)(answer)
    return route


for _task in TASKS:
    globals()[_task.name] = _analysis_route(_task)
del _task

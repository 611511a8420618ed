import numpy as np
from typing import List, Callable, Awaitable
from io import BytesIO
import contextvars
import functools
import sys

from tollmere import UploadFile

from ._loader import load_upload
from ._log import line_logger
from ._texts import escaped, json_copy, printed
from ._timebound import QubitTimeExceeded

logger = line_logger(__name__)

# Set by a server that runs each file's work in worker threads: ``run_func``
# is then handed a function without arguments that decodes the upload, in
# place of the decoded record, so that decoding and analysis of one file are
# one job off the event loop, and a file waiting for a worker holds only its
# raw bytes. A decoding failure still fails that file alone, with the same
# entry. Unset, uploads are decoded here, as library callers expect.
deferred_decoding = contextvars.ContextVar("vantrel_deferred_decoding", default=False)


def _caller_name(frame):
    caller = frame.f_back
    if caller is None:
        # What a call-stack listing with no entry for the caller raised.
        raise IndexError("list index out of range")
    return caller.f_code.co_name


async def process_pipeline(
    files: List[UploadFile], run_func: Callable[[np.ndarray], Awaitable[dict]]
) -> List[dict]:
    """通用文件处理管道"""
    # The frame object itself, not a listing of the whole stack: building one
    # reads source lines for every frame and cost most of a small request.
    caller = _caller_name(sys._getframe())
    logger.info("Called by function: " + caller)
    defer = deferred_decoding.get()
    results = []
    for file in files:
        try:
            logger.info("Processing file: " + escaped(str(file.filename)))
            content = await file.read()
            if defer:
                data = functools.partial(load_upload, BytesIO(content))
            else:
                data = load_upload(BytesIO(content))
            result = await run_func(data)
            logger.info("results:" + escaped(printed(result)))
            result = json_copy(result)
            result["status"] = "success"
            results.append(result)
            logger.info("Successfully processed file: " + escaped(str(file.filename)))
        except (Exception, QubitTimeExceeded) as exc:
            # A qubit stopped at its time bound fails its file alone; being a
            # BaseException it got past the steps that swallow any Exception.
            # The text is escaped whatever raised it: one the answer's encoding
            # refuses (a lone surrogate a message quotes) would lose every
            # file's entry.
            results.append({"status": "failed", "error": escaped(str(exc))})
    logger.info("Finished processing all files")
    return results

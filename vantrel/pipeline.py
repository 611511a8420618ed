import numpy as np
from typing import List, Callable, Awaitable
from io import BytesIO
import logging
import json
import inspect

from tollmere import UploadFile

from ._loader import load_upload

logger = logging.getLogger(__name__)
logger.setLevel(logging.INFO)
logger.propagate = False
handler = logging.StreamHandler()
formatter = logging.Formatter(
    "%(asctime)s - %(name)s - %(levelname)s - [%(funcName)s] - %(message)s"
)
handler.setFormatter(formatter)
logger.addHandler(handler)


async def process_pipeline(
    files: List[UploadFile], run_func: Callable[[np.ndarray], Awaitable[dict]]
) -> List[dict]:
    """通用文件处理管道"""
    caller = inspect.stack()[1].function
    logger.info("Called by function: " + caller)
    results = []
    for file in files:
        try:
            logger.info("Processing file: " + str(file.filename))
            content = await file.read()
            data = load_upload(BytesIO(content))
            result = await run_func(data)
            logger.info("results:" + str(result))
            text = json.dumps(
                result, ensure_ascii=False, allow_nan=False, indent=None, separators=(",", ":")
            ).encode("utf-8", "strict")
            result = json.loads(text)
            result["status"] = "success"
            results.append(result)
            logger.info("Successfully processed file: " + str(file.filename))
        except Exception as exc:
            results.append({"status": "failed", "error": str(exc)})
    logger.info("Finished processing all files")
    return results

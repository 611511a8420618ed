import numpy as np
from typing import Annotated, List, Callable, Awaitable
from io import BytesIO
import importlib
import logging

from tollmere import APIRouter, UploadFile, Query
from fastapi import HTTPException

from vantrel import process_pipeline


def _import_pipeline(package, name):
    """The pipeline class ``name`` of the task package ``package``.

    Task packages land one by one; while one is not part of the build its
    route still exists and answers each uploaded file with a failed entry
    naming the missing analysis. Any other import failure (a broken package,
    a missing class in a present package) stops the service as usual.
    """
    try:
        module = importlib.import_module(package)
    except ModuleNotFoundError as exc:
        if exc.name is None or not (package == exc.name or package.startswith(exc.name + ".")):
            raise
        return _unavailable_pipeline(package, name)
    return getattr(module, name)


def _unavailable_pipeline(package, name):
    message = f"analysis '{package}' is not available in this build"

    class Unavailable:
        def __init__(self, *args, **kwargs):
            raise NotImplementedError(message)

    Unavailable.__name__ = Unavailable.__qualname__ = name
    Unavailable.unavailable = message
    return Unavailable


SharpPeakDetectPipeline = _import_pipeline("vantrel.task.s21peak", "SharpPeakDetectPipeline")
MultiSharpPeakDetectPipeline = _import_pipeline(
    "vantrel.task.s21peakmulti", "MultiSharpPeakDetectPipeline"
)
CurveClassifyPipeline = _import_pipeline("vantrel.task.s21vflux", "CurveClassifyPipeline")
ComplexSignalClassifyPipeline = _import_pipeline(
    "vantrel.task.singleshot", "ComplexSignalClassifyPipeline"
)
FirstPeakDetectPipeline = _import_pipeline(
    "vantrel.task.rabi_cos_peak", "FirstPeakDetectPipeline"
)
SpectrumPeakPipeline = _import_pipeline("vantrel.task.spectrum", "SpectrumPeakPipeline")
RabiFitPipeline = _import_pipeline("vantrel.task.rabi", "RabiFitPipeline")
RamsyFitPipeline = _import_pipeline("vantrel.task.ramsy", "RamsyFitPipeline")
T1FitPipeline = _import_pipeline("vantrel.task.t1", "T1FitPipeline")
T2FitPipeline = _import_pipeline("vantrel.task.t2", "T2FitPipeline")
CommonPeakDetectPipeline = _import_pipeline(
    "vantrel.task.opt_pipulse", "CommonPeakDetectPipeline"
)
CommonValleyDetectPipeline = _import_pipeline(
    "vantrel.task.delta", "CommonValleyDetectPipeline"
)
Spectrum2DPipeline = _import_pipeline("vantrel.task.spectrum_2d", "Spectrum2DPipeline")
LineProcessingPipeline = _import_pipeline("vantrel.task.powershift", "LineProcessingPipeline")
DragFitPipeline = _import_pipeline("vantrel.task.drag", "DragFitPipeline")
RBFitPipeline = _import_pipeline("vantrel.task.rb", "RBFitPipeline")

logger = logging.getLogger(__name__)
handler = logging.StreamHandler()
formatter = logging.Formatter(
    "%(asctime)s - %(name)s - %(levelname)s - [%(funcName)s] - %(message)s"
)
handler.setFormatter(formatter)
logger.addHandler(handler)
logger.setLevel(logging.INFO)
logger.propagate = False

for _pipeline in (
    SharpPeakDetectPipeline, MultiSharpPeakDetectPipeline, CurveClassifyPipeline,
    ComplexSignalClassifyPipeline, FirstPeakDetectPipeline, SpectrumPeakPipeline,
    RabiFitPipeline, RamsyFitPipeline, T1FitPipeline, T2FitPipeline,
    CommonPeakDetectPipeline, CommonValleyDetectPipeline, Spectrum2DPipeline,
    LineProcessingPipeline, DragFitPipeline, RBFitPipeline,
):
    if getattr(_pipeline, "unavailable", None):
        logger.warning(_pipeline.unavailable)
del _pipeline

router = APIRouter()

# The "optpipulse" and "delta" routes run their detectors with one setting.
_PULSE_DETECTOR_SETTINGS = dict(
    algorithm="ampd",
    sigma=2,
    max_rise_points=10,
    height_threshold=0.2,
    min_prominence=0.2,
    min_denominator=0.3,
    min_peak_distance=0.05,
    cosine_weight=0.4,
    tolerance=0.05,
)

from tollmere import APIRouter, Depends, Path, Query


@router.get("/{pk}", summary="Test")
async def test(pk: Annotated[int, Path(description="任务结果 ID")]):
    logger.info("Called test function")
    return "OK"


@router.post("/s21peak")
async def s21peak(
    files: List[UploadFile],
    type: Annotated[str, Query(description="任务类型")] = "s21peak",
):
    """S21峰值检测接口

    Args:
        files: 上传的.npy文件列表
        type: 任务类型，默认为"s21peak"

    Returns:
        dict: 包含检测结果的字典
    """

    async def run(data: np.ndarray) -> dict:
        detector = SharpPeakDetectPipeline()
        results = detector.run(data, single=False)
        return results

    results = await process_pipeline(files, run)
    return {"type": type, "results": results}


@router.post("/s21peakmulti")
async def s21peakmulti(
    files: List[UploadFile],
    type: Annotated[str, Query(description="任务类型")] = "s21peakmulti",
):
    """S21峰值检测接口

    Args:
        files: 上传的.npy文件列表
        type: 任务类型，默认为"s21peakmulti"

    Returns:
        dict: 包含检测结果的字典
    """

    async def run(data: np.ndarray) -> dict:
        detector = MultiSharpPeakDetectPipeline()
        results = detector.run(data, single=False)
        return results

    results = await process_pipeline(files, run)
    return {"type": type, "results": results}


@router.post("/s21vflux")
async def s21vflux(
    files: List[UploadFile],
    type: Annotated[str, Query(description="任务类型")] = "s21vflux",
):
    """s21与flux二维曲线监测接口

    Args:
        files: 上传的.npy文件列表
        type: 任务类型，默认为"s21vflux"

    Returns:
        dict: 包含检测结果的字典
    """

    async def run(data: np.ndarray) -> dict:
        detector = CurveClassifyPipeline()
        results = detector.run(data, single=False)
        return results

    results = await process_pipeline(files, run)
    return {"type": type, "results": results}


@router.post("/singleshot")
async def singleshot(
    files: List[UploadFile],
    type: Annotated[str, Query(description="任务类型")] = "singleshot",
):
    """信号分类接口

    Args:
        files: 上传的.npy文件列表
        type: 任务类型，默认为"singleshot"

    Returns:
        dict: 包含检测结果的字典
    """

    async def run(data: np.ndarray) -> dict:
        detector = ComplexSignalClassifyPipeline()
        results = detector.run(data)
        return results

    results = await process_pipeline(files, run)
    return {"type": type, "results": results}


@router.post("/rabicospeak")
async def rabicos(
    files: List[UploadFile],
    type: Annotated[str, Query(description="任务类型")] = "rabicos",
):
    """rabi cos第一峰检测接口

    Args:
        files: 上传的.npy文件列表
        type: 任务类型，默认为"rabicos"

    Returns:
        dict: 包含检测结果的字典
    """

    async def run(data: np.ndarray) -> dict:
        detector = FirstPeakDetectPipeline()
        results = detector.run(data, single=False)
        return results

    results = await process_pipeline(files, run)
    return {"type": type, "results": results}


@router.post("/spectrum")
async def spectrum(
    files: List[UploadFile],
    type: Annotated[str, Query(description="任务类型")] = "spectrum",
):
    """spectrum一维频谱峰检测

    Args:
        files: 上传的.npy文件列表
        type: 任务类型，默认为"spectrum"

    Returns:
        dict: 包含检测结果的字典
    """

    async def run(data: np.ndarray) -> dict:
        detector = SpectrumPeakPipeline(
            algorithm="ampd", sigma=1, mph=0.05, mpd=2, threshold=0.01, edge="both"
        )
        results = detector.run(data)
        return results

    results = await process_pipeline(files, run)
    return {"type": type, "results": results}


@router.post("/rabi")
async def rabi(
    files: List[UploadFile],
    type: Annotated[str, Query(description="任务类型")] = "rabi",
):
    """rabi fit,其实是ramsy，后续逐渐废弃

    Args:
        files: 上传的.npy文件列表
        type: 任务类型，默认为"rabi"

    Returns:
        dict: 包含检测结果的字典
    """

    async def run(data: np.ndarray) -> dict:
        detector = RabiFitPipeline()
        results = detector.run(data, single=False)
        return results

    results = await process_pipeline(files, run)
    return {"type": type, "results": results}


@router.post("/ramsy")
async def ramsy(
    files: List[UploadFile],
    type: Annotated[str, Query(description="任务类型")] = "ramsy",
):
    """ramsy fit

    Args:
        files: 上传的.npy文件列表
        type: 任务类型，默认为"ramsy"

    Returns:
        dict: 包含检测结果的字典
    """

    async def run(data: np.ndarray) -> dict:
        detector = RamsyFitPipeline()
        results = detector.run(data, single=False)
        return results

    results = await process_pipeline(files, run)
    return {"type": type, "results": results}


@router.post("/t1fit")
async def t1fit(
    files: List[UploadFile],
    type: Annotated[str, Query(description="任务类型")] = "t1fit",
):
    """t1 fit

    Args:
        files: 上传的.npy文件列表
        type: 任务类型，默认为"t1fit"

    Returns:
        dict: 包含检测结果的字典
    """

    async def run(data: np.ndarray) -> dict:
        detector = T1FitPipeline()
        results = detector.run(data, single=False)
        return results

    results = await process_pipeline(files, run)
    return {"type": type, "results": results}


@router.post("/t2fit")
async def t2fit(
    files: List[UploadFile],
    type: Annotated[str, Query(description="任务类型")] = "t2fit",
):
    """t2 fit

    Args:
        files: 上传的.npy文件列表
        type: 任务类型，默认为"t2fit"

    Returns:
        dict: 包含检测结果的字典
    """

    async def run(data: np.ndarray) -> dict:
        detector = T2FitPipeline()
        results = detector.run(data, single=False)
        return results

    results = await process_pipeline(files, run)
    return {"type": type, "results": results}


@router.post("/rbfit")
async def rbfit(
    files: List[UploadFile],
    type: Annotated[str, Query(description="任务类型")] = "rbfit",
):
    """rbfit

    Args:
        files: 上传的.npy文件列表
        type: 任务类型，默认为"rbfit"

    Returns:
        dict: 包含检测结果的字典
    """

    async def run(data: np.ndarray) -> dict:
        detector = RBFitPipeline()
        results = detector.run(data, single=False)
        return results

    results = await process_pipeline(files, run)
    return {"type": type, "results": results}


@router.post("/optpipulse")
async def optpipulse(
    files: List[UploadFile],
    type: Annotated[str, Query(description="任务类型")] = "optpipulse",
):
    """Common peak detection for optimizing pi pulse

    Args:
        files: 上传的.npy文件列表
        type: 任务类型，默认为"optpipulse"

    Returns:
        dict: 包含检测结果的字典
    """

    async def run(data: np.ndarray) -> dict:
        detector = CommonPeakDetectPipeline(**_PULSE_DETECTOR_SETTINGS)
        results = detector.run(data)
        return results

    results = await process_pipeline(files, run)
    return {"type": type, "results": results}


@router.post("/delta")
async def delta(
    files: List[UploadFile],
    type: Annotated[str, Query(description="任务类型")] = "delta",
):
    """Common peak detection for optimizing pi pulse

    Args:
        files: 上传的.npy文件列表
        type: 任务类型，默认为"delta"

    Returns:
        dict: 包含检测结果的字典
    """

    async def run(data: np.ndarray) -> dict:
        detector = CommonValleyDetectPipeline(**_PULSE_DETECTOR_SETTINGS)
        results = detector.run(data)
        return results

    results = await process_pipeline(files, run)
    return {"type": type, "results": results}


@router.post("/spectrum2d")
async def spectrum2d(
    files: List[UploadFile],
    type: Annotated[str, Query(description="任务类型")] = "spectrum2d",
):
    """spectrum2d

    Args:
        files: 上传的.npy文件列表
        type: 任务类型，默认为"spectrum2d"

    Returns:
        dict: 包含检测结果的字典
    """

    async def run(data: np.ndarray) -> dict:
        detector = Spectrum2DPipeline()
        results = detector.run(data, single=False)
        return results

    results = await process_pipeline(files, run)
    return {"type": type, "results": results}


@router.post("/powershift")
async def powershift(
    files: List[UploadFile],
    type: Annotated[str, Query(description="任务类型")] = "powershift",
):
    """powershift

    Args:
        files: 上传的.npy文件列表
        type: 任务类型，默认为"powershift"

    Returns:
        dict: 包含检测结果的字典
    """

    async def run(data: np.ndarray) -> dict:
        detector = LineProcessingPipeline(kernel_size=7, sigma=1.5, min_line_length=3)
        results = detector.run(data)
        return results

    results = await process_pipeline(files, run)
    return {"type": type, "results": results}


@router.post("/drag")
async def drag(
    files: List[UploadFile],
    type: Annotated[str, Query(description="任务类型")] = "drag",
):
    """drag

    Args:
        files: 上传的.npy文件列表
        type: 任务类型，默认为"drag"

    Returns:
        dict: 包含检测结果的字典
    """

    async def run(data: np.ndarray) -> dict:
        detector = DragFitPipeline()
        results = detector.run(data, single=False)
        return results

    results = await process_pipeline(files, run)
    return {"type": type, "results": results}

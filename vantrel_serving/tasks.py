"""The analysis tasks the service publishes, one row per upload route.

The routes of ``vantrel_serving.api.qubit.vantv2`` are built from this table
and the HTTP tests go through it, so a task is added in one place.
"""
from dataclasses import dataclass, field
from types import MappingProxyType


def _frozen(**options):
    return MappingProxyType(options)


@dataclass(frozen=True)
class Task:
    path: str  # below the router's mount prefix
    name: str  # the route function's name and the default of its "type"
    package: str
    pipeline: str  # class name in ``package`` (and in the route module)
    title: str  # first line of the route's description
    options: MappingProxyType = field(default_factory=_frozen)  # constructor keywords, in order
    run_options: MappingProxyType = field(default_factory=_frozen)  # keywords of ``run`` after the record


_SINGLE = _frozen(single=False)

# The "optpipulse" and "delta" routes run their detectors with one setting.
_PULSE_DETECTOR_SETTINGS = _frozen(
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

TASKS = (
    Task("/s21peak", "s21peak", "vantrel.task.s21peak", "SharpPeakDetectPipeline",
         "S21峰值检测接口", run_options=_SINGLE),
    Task("/s21peakmulti", "s21peakmulti", "vantrel.task.s21peakmulti", "MultiSharpPeakDetectPipeline",
         "S21峰值检测接口", run_options=_SINGLE),
    Task("/s21vflux", "s21vflux", "vantrel.task.s21vflux", "CurveClassifyPipeline",
         "s21与flux二维曲线监测接口", run_options=_SINGLE),
    Task("/singleshot", "singleshot", "vantrel.task.singleshot", "ComplexSignalClassifyPipeline",
         "信号分类接口"),
    Task("/rabicospeak", "rabicos", "vantrel.task.rabi_cos_peak", "FirstPeakDetectPipeline",
         "rabi cos第一峰检测接口", run_options=_SINGLE),
    Task("/spectrum", "spectrum", "vantrel.task.spectrum", "SpectrumPeakPipeline",
         "spectrum一维频谱峰检测",
         options=_frozen(algorithm="ampd", sigma=1, mph=0.05, mpd=2, threshold=0.01, edge="both")),
    Task("/rabi", "rabi", "vantrel.task.rabi", "RabiFitPipeline",
         "rabi fit,其实是ramsy，后续逐渐废弃", run_options=_SINGLE),
    Task("/ramsy", "ramsy", "vantrel.task.ramsy", "RamsyFitPipeline", "ramsy fit", run_options=_SINGLE),
    Task("/t1fit", "t1fit", "vantrel.task.t1", "T1FitPipeline", "t1 fit", run_options=_SINGLE),
    Task("/t2fit", "t2fit", "vantrel.task.t2", "T2FitPipeline", "t2 fit", run_options=_SINGLE),
    Task("/rbfit", "rbfit", "vantrel.task.rb", "RBFitPipeline", "rbfit", run_options=_SINGLE),
    Task("/optpipulse", "optpipulse", "vantrel.task.opt_pipulse", "CommonPeakDetectPipeline",
         "Common peak detection for optimizing pi pulse", options=_PULSE_DETECTOR_SETTINGS),
    Task("/delta", "delta", "vantrel.task.delta", "CommonValleyDetectPipeline",
         "Common peak detection for optimizing pi pulse", options=_PULSE_DETECTOR_SETTINGS),
    Task("/spectrum2d", "spectrum2d", "vantrel.task.spectrum_2d", "Spectrum2DPipeline",
         "spectrum2d", run_options=_SINGLE),
    Task("/powershift", "powershift", "vantrel.task.powershift", "LineProcessingPipeline",
         "powershift", options=_frozen(kernel_size=7, sigma=1.5, min_line_length=3)),
    Task("/drag", "drag", "vantrel.task.drag", "DragFitPipeline", "drag", run_options=_SINGLE),
)

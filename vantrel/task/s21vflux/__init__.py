from .pipeline import CurveClassifyPipeline

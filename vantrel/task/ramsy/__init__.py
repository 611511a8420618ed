from .pipeline import RamsyFitPipeline

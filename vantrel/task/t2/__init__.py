from .pipeline import T2FitPipeline

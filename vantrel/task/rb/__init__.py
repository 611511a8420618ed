from .pipeline import RBFitPipeline

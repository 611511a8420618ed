from .pipeline import Spectrum2DPipeline

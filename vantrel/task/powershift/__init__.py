from .pipeline import LineProcessingPipeline

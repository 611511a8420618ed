from .pipeline import process_pipeline
from ._timebound import QubitTimeExceeded
